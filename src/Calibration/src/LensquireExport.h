#pragma once

// Marks what the shared library exports: it is built with hidden symbols by default, so that only
// the public classes, the facade functions and the Java bridge's functions are its interface.
#define LENSQUIRE_EXPORT __attribute__((visibility("default")))
