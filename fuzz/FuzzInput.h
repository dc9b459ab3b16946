#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// What the fuzz targets share: the input as text or as pieces, and a check that stops the run.
namespace fuzzinput {

inline std::string text(uint8_t const* data, size_t size) {
    return std::string(reinterpret_cast<char const*>(data), size);
}

// The pieces between separators; a separator at the end gives a last empty piece, as an empty
// argument on a command line would.
inline std::vector<std::string> pieces(uint8_t const* data, size_t size, char separator) {
    std::vector<std::string> parts(1);
    for (size_t i = 0; i < size; ++i) {
        if (static_cast<char>(data[i]) == separator) {
            parts.emplace_back();
        } else {
            parts.back() += static_cast<char>(data[i]);
        }
    }
    return parts;
}

// A broken promise of the code under test: stops the run so the fuzzer keeps the input.
inline void require(bool holds) {
    if (!holds) __builtin_trap();
}

}  // namespace fuzzinput
