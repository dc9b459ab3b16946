// The README's pictures (docs/), made from the figures lensquire-batch writes (scripts/docs-pictures.sh):
//   DocsPicture shrink FIGURE.png OUTPUT.png WIDTH       the figure scaled down to WIDTH pixels across
//   DocsPicture compare EXPECTED.png ACTUAL.png LEVELS   same size, and no channel of any pixel more
//                                                        than LEVELS grey levels apart
// Status 0 when done (or alike), 1 when the pictures differ, 2 for a bad command line or a picture
// that cannot be read or written.
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A whole number from lo to hi, or -1.
int wholeNumber(char const* text, int lo, int hi) {
    char* end = nullptr;
    long const value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < lo || value > hi) return -1;
    return static_cast<int>(value);
}

cv::Mat readPicture(char const* tool, std::string const& path) {
    cv::Mat picture = cv::imread(path, cv::IMREAD_COLOR);
    if (picture.empty()) std::fprintf(stderr, "%s: cannot read the picture '%s'\n", tool, path.c_str());
    return picture;
}

int shrink(char const* tool, std::string const& input, std::string const& output, int width) {
    cv::Mat const figure = readPicture(tool, input);
    if (figure.empty()) return 2;
    if (width > figure.cols) {
        std::fprintf(stderr, "%s: '%s' is %d pixels wide, narrower than %d\n", tool, input.c_str(), figure.cols, width);
        return 2;
    }
    int const height = std::max(1, static_cast<int>(std::lround(double(figure.rows) * width / figure.cols)));
    cv::Mat small;
    cv::resize(figure, small, cv::Size(width, height), 0, 0, cv::INTER_AREA);
    std::vector<int> const options{cv::IMWRITE_PNG_COMPRESSION, 9};
    bool written = false;
    try {
        written = cv::imwrite(output, small, options);
    } catch (cv::Exception const& error) {
        std::fprintf(stderr, "%s: %s\n", tool, error.what());
    }
    if (!written) {
        std::fprintf(stderr, "%s: cannot write '%s'\n", tool, output.c_str());
        return 2;
    }
    return 0;
}

int compare(char const* tool, std::string const& expectedPath, std::string const& actualPath, int levels) {
    cv::Mat const expected = readPicture(tool, expectedPath);
    cv::Mat const actual = readPicture(tool, actualPath);
    if (expected.empty() || actual.empty()) return 2;
    if (expected.size() != actual.size()) {
        std::fprintf(stderr, "%s: '%s' is %d x %d, '%s' is %d x %d\n", tool, actualPath.c_str(), actual.cols,
                     actual.rows, expectedPath.c_str(), expected.cols, expected.rows);
        return 1;
    }
    cv::Mat difference;
    cv::absdiff(expected, actual, difference);
    cv::Mat largest;  // per pixel, the largest difference of its channels
    cv::Mat const oneChannel = difference.reshape(1, int(difference.total()));
    cv::reduce(oneChannel, largest, 1, cv::REDUCE_MAX);
    double most = 0;
    cv::minMaxLoc(largest, nullptr, &most);
    if (most > levels) {
        int const beyond = cv::countNonZero(largest > levels);
        std::fprintf(stderr, "%s: '%s' differs from '%s': %d of %zu pixels by more than %d levels, at most %d\n", tool,
                     actualPath.c_str(), expectedPath.c_str(), beyond, largest.total(), levels, int(most));
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    char const* tool = argv[0];
    std::string const mode = argc > 1 ? argv[1] : "";
    if (argc == 5 && mode == "shrink") {
        int const width = wholeNumber(argv[4], 16, 4096);
        if (width > 0) return shrink(tool, argv[2], argv[3], width);
    } else if (argc == 5 && mode == "compare") {
        int const levels = wholeNumber(argv[4], 0, 255);
        if (levels >= 0) return compare(tool, argv[2], argv[3], levels);
    }
    std::fprintf(stderr,
                 "usage: %s shrink FIGURE.png OUTPUT.png WIDTH (16 to 4096)\n"
                 "       %s compare EXPECTED.png ACTUAL.png LEVELS (0 to 255)\n",
                 tool, tool);
    return 2;
}
