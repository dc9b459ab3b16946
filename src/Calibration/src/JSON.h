#pragma once

#include "LensquireExport.h"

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
class LENSQUIRE_EXPORT JSON {
public:
    static const std::string VERSION;

    // Lifecycle: a new document is null; the first add or read by key makes it an object.
    JSON();
    ~JSON();

    // Writers: each replaces whatever is stored under the key.
    void addBool(std::string const& key, bool const& value);
    void addInt(std::string const& key, int const& value);
    void addDouble(std::string const& key, double const& value);
    void addString(std::string const& key, std::string const& value);
    void addMat(std::string const& key, cv::Mat const& mat);

    // Whether the document holds an entry under the key (one that is not null); nothing is inserted.
    bool contains(std::string const& key) const;

    // Readers: an absent key is inserted as null, so reading it raises the library's type error.
    bool readBool(std::string const& key);
    int readInt(std::string const& key);
    double readDouble(std::string const& key);
    std::string readString(std::string const& key);
    // readMat refuses, with an error line and an empty matrix, an entry with fewer values than
    // elements and one without values to read (a depth above 6) of more than 64 MiB, both before
    // anything is allocated.
    cv::Mat readMat(std::string const& key);
    // readMat of an entry exactly as addMat writes it: a size that is not negative, "depth" that of
    // "type", and rows x cols x channels values. Any other entry is refused with an error line and an
    // empty matrix; wrong kinds raise as in readMat.
    cv::Mat readStoredMat(std::string const& key);

    // Text form: 4-space indent, UTF-8 unescaped, no final newline. A parse failure leaves the
    // document as it was.
    std::string toJson() const;
    void fromJson(std::string const& text);

    // Files: false when the file cannot be opened (nothing logged, the document unchanged on load),
    // and for save also when writing or closing fails; a file the failed save created is removed.
    bool save(std::string const& path) const;
    bool load(std::string const& path);

private:
    nlohmann::json document;  // std::map objects: keys stay in byte order
};
