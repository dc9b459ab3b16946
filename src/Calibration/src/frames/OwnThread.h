#pragma once

// The library object a thread of the library works for (a calibrator for its reader, a frame grabber
// for its thread), so that a call made on that thread, from a listener, can tell that it must not
// wait for the thread it runs on.
namespace OwnThread {

void mark(void const* owner);  // for the rest of the calling thread's life; null clears it
void const* owner();           // null on a thread that is not the library's

}  // namespace OwnThread
