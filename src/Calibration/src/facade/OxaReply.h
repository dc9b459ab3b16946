#pragma once

#include <string>

// The JSON replies of the facade's operations ending in _Oxa: "id" the identifier the caller
// passed, "op" the operation, "c" "success" or "error", "it" a text for a person, "ii" the status
// and "ni" the snapshot count. Pretty-printed with a 4-space indent, keys in byte order.
namespace OxaReply {

// The reply to an identifier that is not registered: "c" "error", "it" "ID not found.".
std::string unknownIdentifier(int id, std::string const& operation);

// The reply of an operation on a registered calibrator.
std::string outcome(int id, std::string const& operation, bool success, std::string const& text, int status,
                    int snapshotCount);

}  // namespace OxaReply
