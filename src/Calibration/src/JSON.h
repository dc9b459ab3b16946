#pragma once

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <string>

// The document behind every result file, pose-model file and structured reply: typed values
// under string keys, matrices as matrix entries, a fixed text form and whole-file save and load.
//
// A matrix entry is an object {"cols", "data", "depth", "rows", "type"}: "type" is the OpenCV
// type code, "depth" its low 3 bits, "data" the element values in memory order (channels
// interleaved). Members always serialize in byte order of their keys.
//
// Errors of the JSON library (a read of the wrong kind, a parse error, invalid UTF-8 on
// serialization) and of OpenCV propagate to the caller unchanged.
class JSON {
  public:
    static const std::string VERSION;

    // Lifecycle: a new document is null; the first add or read by key makes it an object.
    JSON();
    ~JSON();

    // Writers: each replaces whatever is stored under the key.
    void addBool(const std::string& key, const bool& value);
    void addInt(const std::string& key, const int& value);
    void addDouble(const std::string& key, const double& value);
    void addString(const std::string& key, const std::string& value);
    void addMat(const std::string& key, const cv::Mat& mat);

    // Readers: an absent key is inserted as null, so reading it raises the library's type error.
    bool readBool(const std::string& key);
    int readInt(const std::string& key);
    double readDouble(const std::string& key);
    std::string readString(const std::string& key);
    // readMat refuses, with an error line and an empty matrix, an entry with fewer values than
    // elements and one without values to read (a depth above 6) of more than 64 MiB, both before
    // anything is allocated.
    cv::Mat readMat(const std::string& key);
    // readMat of an entry exactly as addMat writes it: a size that is not negative, "depth" that of
    // "type", and rows x cols x channels values. Any other entry is refused with an error line and an
    // empty matrix; wrong kinds raise as in readMat.
    cv::Mat readStoredMat(const std::string& key);

    // Text form: 4-space indent, UTF-8 unescaped, no final newline. A parse failure leaves the
    // document as it was.
    std::string toJson() const;
    void fromJson(const std::string& text);

    // Files: false when the file cannot be opened (nothing logged, the document unchanged on load),
    // and for save also when writing or closing fails; a file the failed save created is removed.
    bool save(const std::string& path) const;
    bool load(const std::string& path);

  private:
    nlohmann::json document;  // std::map objects: keys stay in byte order
};
