// The decoders' index rule; their error kinds are the core's (trevok/errors.h).
#pragma once

#include <cstdint>

#include "trevok/errors.h"

namespace trevok::decode {

using trevok::IndexError;
using trevok::ZeroDivisionError;

// Index k into an axis of n entries with Python's rule: negative k counts from the end;
// anything outside [-n, n) is an IndexError.
int64_t py_index(int64_t k, int64_t n, int axis);

}  // namespace trevok::decode
