#include "JpegQuality.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace testsupport {

namespace {

using Table = std::array<int, 64>;

// The luminance table of the JPEG standard's annex K, row by row.
constexpr Table STANDARD_LUMINANCE = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                      14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                      18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                      49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};

// Row-by-row position of each entry as a file stores them (zigzag order).
constexpr Table ZIGZAG = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                          41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                          30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

Table scaledTable(int quality) {
    int const scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
    Table table{};
    for (size_t k = 0; k < table.size(); ++k) {
        table[k] = std::clamp((STANDARD_LUMINANCE[ZIGZAG[k]] * scale + 50) / 100, 1, 255);
    }
    return table;
}

// Walks the marker segments up to the start of the scan, looking for table 0 of a DQT segment.
bool luminanceTable(std::vector<unsigned char> const& jpeg, Table& table) {
    size_t at = 2;  // after the start-of-image marker
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF) {
        int const marker = jpeg[at + 1];
        const size_t length = static_cast<size_t>(jpeg[at + 2]) << 8 | jpeg[at + 3];
        const size_t end = at + 2 + length;
        if (marker == 0xDA || end > jpeg.size()) return false;
        for (size_t p = at + 4; marker == 0xDB && p < end;) {
            bool const sixteenBit = (jpeg[p] >> 4) != 0;
            int const id = jpeg[p] & 0x0F;
            ++p;
            if (!sixteenBit && id == 0 && p + 64 <= end) {
                std::copy(jpeg.begin() + static_cast<std::ptrdiff_t>(p),
                          jpeg.begin() + static_cast<std::ptrdiff_t>(p + 64), table.begin());
                return true;
            }
            p += sixteenBit ? 128 : 64;
        }
        at = end;
    }
    return false;
}

}  // namespace

int jpegQuality(std::vector<unsigned char> const& jpeg) {
    Table table{};
    if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8 || !luminanceTable(jpeg, table)) return -1;
    for (int quality = 1; quality <= 100; ++quality) {
        if (scaledTable(quality) == table) return quality;
    }
    return -1;
}

}  // namespace testsupport
