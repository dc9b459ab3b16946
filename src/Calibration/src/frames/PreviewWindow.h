#pragma once

#include <opencv2/core.hpp>

// The window "Preview", shared by every calibrator of the process, drawn on a window thread of
// its own. The window system's events belong to the one thread that first used it, and a frame
// shown from any other thread waits until that thread handles events: a reader or a pushing
// thread drawing into a window that its caller created would wait for good while the caller
// waits for it to end. So every window call goes to the window thread, which also keeps the
// window responsive between frames.
namespace PreviewWindow {

// Both return once the window thread has done it, or after at most a few seconds with a warning.
// Without a display (no DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM) nothing is created: an error
// line says so, since the window system would end the process instead.
void create();
void destroy();

// Shows a copy of the picture in the window as soon as the window thread gets to it; a newer
// picture replaces one not yet shown. Never waits for the window. Between a destroy and the next
// create pictures are dropped, so a frame processed while the window went cannot bring it back.
void show(cv::Mat const& picture);

}  // namespace PreviewWindow
