/*
 * Builds the JSON texts of the _Oxa replies: both kinds start from the same identifier and
 * operation, then add their result.
 */
#include "facade/OxaReply.h"

#include "JSON.h"

namespace OxaReply {

namespace {

JSON started(int id, std::string const& operation) {
    JSON reply;
    reply.addInt("id", id);
    reply.addString("op", operation);
    return reply;
}

}  // namespace

std::string unknownIdentifier(int id, std::string const& operation) {
    JSON reply = started(id, operation);
    // No "ii" or "ni" goes with this error: without a calibrator there is no status or count to
    // read.
    reply.addString("c", "error");
    reply.addString("it", "ID not found.");
    return reply.toJson();
}

std::string outcome(int id, std::string const& operation, bool success, std::string const& text, int status,
                    int snapshotCount) {
    JSON reply = started(id, operation);
    reply.addString("c", success ? "success" : "error");
    reply.addString("it", text);
    // Added on failure too: an undetected pattern gives "c" "error" and still reports status and
    // count.
    reply.addInt("ii", status);
    reply.addInt("ni", snapshotCount);
    return reply.toJson();
}

}  // namespace OxaReply
