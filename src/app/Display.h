#pragma once

// Whether the windows of the tool can be opened: the window system would otherwise end the
// process with an abort as soon as the first window is created.
namespace cli {

// True when the window system's platform can be reached: for the X11 platform (the default), a
// connection to the X server that DISPLAY names; other platforms, chosen through
// QT_QPA_PLATFORM, are left to the window system.
bool displayAvailable();

}  // namespace cli
