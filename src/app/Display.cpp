/*
 * Decides whether windows can be opened from two environment variables and, for X11, a trial
 * connection to the X server.
 */
#include "Display.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace cli {

bool displayAvailable() {
    char const* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform != nullptr && *platform != '\0' && std::string(platform).rfind("xcb", 0) != 0) return true;
    char const* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') return false;
    // xcb_connect returns a connection object even when it fails, and that object must be
    // disconnected too.
    const std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection(xcb_connect(nullptr, nullptr),
                                                                                  &xcb_disconnect);
    return xcb_connection_has_error(connection.get()) == 0;
}

}  // namespace cli
