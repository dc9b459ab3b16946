#include "JSON.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

#include "Log.h"

#include <sys/stat.h>

const std::string JSON::VERSION = "1.0.2";

namespace {

constexpr int TYPE_MASK = 0xFFF;  // depth and channel count of the matrix flags
constexpr int DEPTH_MASK = 7;
constexpr unsigned MAX_DEPTH = CV_64F;  // depths above it have no encoding of their values

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// ---- Writing a matrix ----

// The element values in memory order; a matrix with row padding contributes cols * channels
// values of each row.
template <typename T>
nlohmann::json matValues(cv::Mat const& mat) {
    bool const continuous = mat.isContinuous();
    int const rows = continuous ? 1 : mat.rows;
    const size_t perRow = (continuous ? mat.total() : static_cast<size_t>(mat.cols)) * mat.channels();
    std::vector<T> values;
    values.reserve(rows * perRow);
    for (int r = 0; r < rows; ++r) {
        const T* row = mat.ptr<T>(r);
        values.insert(values.end(), row, row + perRow);
    }
    return values;  // 8/16-bit unsigned become unsigned JSON integers, float widens exactly
}

nlohmann::json matData(cv::Mat const& mat, int depth) {
    switch (depth) {
        case CV_8U: return matValues<uint8_t>(mat);
        case CV_8S: return matValues<int8_t>(mat);
        case CV_16U: return matValues<uint16_t>(mat);
        case CV_16S: return matValues<int16_t>(mat);
        case CV_32S: return matValues<int32_t>(mat);
        case CV_32F: return matValues<float>(mat);
        default: return matValues<double>(mat);
    }
}

// ---- Reading a matrix ----

// A floating value for an integer element: truncated toward zero and clamped to the element's
// range, where a plain cast would be undefined. Parsed text holds no NaN.
template <typename T>
T truncateToRange(double value) {
    constexpr double low = std::numeric_limits<T>::min();
    constexpr double high = std::numeric_limits<T>::max();
    if (value <= low) return std::numeric_limits<T>::min();
    if (value >= high) return std::numeric_limits<T>::max();
    return static_cast<T>(value);
}

template <typename T>
T toElement(nlohmann::json const& value) {
    if (value.is_number_integer()) return value.get<T>();  // signed or unsigned: the library's cast
    double const number = value.get<double>();             // non-numbers raise the type error
    if constexpr (std::is_integral_v<T>) {
        return truncateToRange<T>(number);
    } else {
        return static_cast<T>(number);
    }
}

// Copies the values of "data" into the matrix from its first byte, as far as the matrix reaches.
template <typename T>
void copyValues(nlohmann::json const& data, cv::Mat& mat) {
    auto const& items = data.get_ref<nlohmann::json::array_t const&>();  // non-arrays raise the type error
    std::vector<T> values;
    values.reserve(items.size());
    for (auto const& item : items) values.push_back(toElement<T>(item));

    const size_t bytes = std::min(values.size() * sizeof(T), mat.total() * mat.elemSize());
    if (bytes > 0) std::memcpy(mat.data, values.data(), bytes);
}

void copyData(nlohmann::json const& data, unsigned depth, cv::Mat& mat) {
    switch (depth) {
        case CV_8U: return copyValues<uint8_t>(data, mat);
        case CV_8S: return copyValues<int8_t>(data, mat);
        case CV_16U: return copyValues<uint16_t>(data, mat);
        case CV_16S: return copyValues<int16_t>(data, mat);
        case CV_32S: return copyValues<int32_t>(data, mat);
        case CV_32F: return copyValues<float>(data, mat);
        default: return copyValues<double>(data, mat);
    }
}

// Every entry addMat writes holds rows x cols x channels values. One that holds fewer is refused
// before its matrix is allocated: a few bytes of text could otherwise commit gigabytes. Negative
// sizes are left to the allocation, which raises.
bool holdsTooFewValues(nlohmann::json const& data, int rows, int cols, int type) {
    if (rows < 0 || cols < 0) return false;
    auto const& items = data.get_ref<nlohmann::json::array_t const&>();  // non-arrays raise the type error
    const uint64_t needed = static_cast<uint64_t>(rows) * static_cast<uint64_t>(cols) * CV_MAT_CN(type);
    return items.size() < needed;
}

// An entry whose values are not read (a depth above 6) gives a zero-filled matrix of its size
// alone, so nothing in the text bounds it; one larger than this is refused before allocation.
constexpr uint64_t MAX_BYTES_WITHOUT_VALUES = uint64_t{1} << 26;

bool tooLargeWithoutValues(int rows, int cols, int type) {
    if (rows < 0 || cols < 0) return false;
    const uint64_t bytes = static_cast<uint64_t>(rows) * static_cast<uint64_t>(cols) * CV_ELEM_SIZE(type);
    return bytes > MAX_BYTES_WITHOUT_VALUES;
}

// The int conversion of readInt: a floating value is truncated toward zero as the library does,
// and clamped to the int range where the library's cast would be undefined.
int toInt(nlohmann::json const& value) {
    if (value.is_number_float()) return truncateToRange<int>(value.get<double>());
    return value.get<int>();
}

}  // namespace

JSON::JSON() = default;

JSON::~JSON() = default;

void JSON::addBool(std::string const& key, bool const& value) { document[key] = value; }

void JSON::addInt(std::string const& key, int const& value) { document[key] = value; }

void JSON::addDouble(std::string const& key, double const& value) { document[key] = value; }

void JSON::addString(std::string const& key, std::string const& value) { document[key] = value; }

void JSON::addMat(std::string const& key, cv::Mat const& mat) {
    if (mat.channels() > 1) Log::error("ERROR: Only one channel matrices are supported so far.");

    int const depth = mat.flags & DEPTH_MASK;
    nlohmann::json entry = {{"rows", mat.rows}, {"cols", mat.cols}, {"type", mat.flags & TYPE_MASK}, {"depth", depth}};
    if (static_cast<unsigned>(depth) > MAX_DEPTH) {
        Log::error("ERROR: '%d' not supported depth.", depth);
    } else {
        entry["data"] = matData(mat, depth);
    }
    document[key] = std::move(entry);  // a whole new entry: nothing of an older value survives
}

bool JSON::readBool(std::string const& key) { return document[key].get<bool>(); }

int JSON::readInt(std::string const& key) { return toInt(document[key]); }

double JSON::readDouble(std::string const& key) { return document[key].get<double>(); }

std::string JSON::readString(std::string const& key) { return document[key].get<std::string>(); }

bool JSON::contains(std::string const& key) const {
    if (!document.is_object()) return false;
    auto const found = document.find(key);
    return found != document.end() && !found->is_null();
}

cv::Mat JSON::readMat(std::string const& key) {
    nlohmann::json& entry = document[key];
    int const rows = toInt(entry["rows"]);
    int const cols = toInt(entry["cols"]);
    int const type = toInt(entry["type"]) & TYPE_MASK;
    unsigned const depth = static_cast<unsigned>(toInt(entry["depth"]));
    if (depth <= MAX_DEPTH && holdsTooFewValues(entry["data"], rows, cols, type)) {
        Log::error("ERROR: The matrix '%s' holds fewer values than its %d x %d elements need.", key.c_str(), rows,
                   cols);
        return cv::Mat();
    }
    if (depth > MAX_DEPTH && tooLargeWithoutValues(rows, cols, type)) {
        Log::error("ERROR: The matrix '%s' of %d x %d elements has no values to read and is too large to allocate.",
                   key.c_str(), rows, cols);
        return cv::Mat();
    }

    // Zero-filled, so bytes that "data" cannot give (a depth narrower than the type) read as 0.
    // memset rather than Mat::zeros: it works for every depth the type may name.
    cv::Mat mat(rows, cols, type);
    if (!mat.empty()) std::memset(mat.data, 0, mat.total() * mat.elemSize());
    if (depth > MAX_DEPTH) return mat;

    // The element type follows "depth", the allocation "type"; they can disagree in text that
    // addMat did not write, so only the bytes both have are copied.
    copyData(entry["data"], depth, mat);
    return mat;
}

cv::Mat JSON::readStoredMat(std::string const& key) {
    nlohmann::json& entry = document[key];
    int const rows = toInt(entry["rows"]);
    int const cols = toInt(entry["cols"]);
    int const type = toInt(entry["type"]) & TYPE_MASK;
    int const depth = toInt(entry["depth"]);
    auto const& items = entry["data"].get_ref<nlohmann::json::array_t const&>();  // non-arrays raise the type error
    if (rows < 0 || cols < 0) {
        Log::error("ERROR: The matrix '%s' has the negative size %d x %d.", key.c_str(), rows, cols);
        return cv::Mat();
    }
    if (depth != CV_MAT_DEPTH(type)) {
        Log::error("ERROR: The matrix '%s' has the depth %d, not the depth %d of its type %d.", key.c_str(), depth,
                   CV_MAT_DEPTH(type), type);
        return cv::Mat();
    }
    const uint64_t needed = static_cast<uint64_t>(rows) * static_cast<uint64_t>(cols) * CV_MAT_CN(type);
    if (items.size() != needed) {
        Log::error("ERROR: The matrix '%s' holds %llu values, not the %llu its %d x %d elements need.", key.c_str(),
                   static_cast<unsigned long long>(items.size()), static_cast<unsigned long long>(needed), rows, cols);
        return cv::Mat();
    }
    return readMat(key);
}

std::string JSON::toJson() const { return document.dump(4, ' ', false); }

void JSON::fromJson(std::string const& text) {
    nlohmann::json parsed = nlohmann::json::parse(text);  // throws before the document is touched
    document = std::move(parsed);
}

// A write or close that fails (a full disk, a size limit) is a failed save; a file the save
// created is then removed, so no partial document is left behind. A file that was there before
// (or a device such as /dev/full) is not removed.
bool JSON::save(std::string const& path) const {
    struct stat before {};
    bool const existed = ::stat(path.c_str(), &before) == 0;
    File file(std::fopen(path.c_str(), "w"));
    if (!file) return false;
    // Serializing after the open: invalid UTF-8 raises here, and the file is closed, left empty.
    const std::string text = toJson();
    bool const written = std::fwrite(text.data(), 1, text.size(), file.get()) == text.size();
    bool const closed = std::fclose(file.release()) == 0;
    if (written && closed) return true;
    if (!existed) std::remove(path.c_str());
    return false;
}

bool JSON::load(std::string const& path) {
    std::string content;
    {
        const File file(std::fopen(path.c_str(), "r"));
        if (!file) return false;
        char buffer[4096];
        size_t count;
        while ((count = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) content.append(buffer, count);
    }
    fromJson(content);
    return true;
}
