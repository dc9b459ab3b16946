/*
 * Keeps one owner pointer per thread, so marking and asking need no lock.
 */
#include "frames/OwnThread.h"

namespace OwnThread {

namespace {

thread_local void const* currentOwner = nullptr;

}  // namespace

void mark(void const* owner) { currentOwner = owner; }

void const* owner() { return currentOwner; }

}  // namespace OwnThread
