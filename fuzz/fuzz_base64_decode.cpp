// base64_decode on any text: never reads past the text, gives at most 3 bytes for every 4
// characters (2 more for a trailing group), and what it gives survives an encode and decode.
#include "FuzzInput.h"
#include "base64.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    const std::string text = fuzzinput::text(data, size);
    const std::vector<unsigned char> bytes = base64_decode(text);
    fuzzinput::require(bytes.size() <= text.size() / 4 * 3 + 2);

    const std::string encoded = base64_encode(bytes.data(), static_cast<unsigned int>(bytes.size()));
    fuzzinput::require(base64_decode(encoded) == bytes);
    return 0;
}
