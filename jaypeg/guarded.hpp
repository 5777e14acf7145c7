#pragma once
// Guarded libjpeg calls (internal to the codec). Every libjpeg call that can raise an
// error runs under jaypeg_guard; a library error becomes a FatalError value.

#include <cstdio>
#include <memory>
#include <optional>
#include <type_traits>

#include <jpeglib.h>

#include "jaypeg/errors.hpp"
#include "jaypeg/guard.h"

namespace tavo::jaypeg::detail {

// The calling thread's innermost jump buffer (null when no guard is active).
void** jump_target_slot();
// Takes the failure recorded by the last error exit on this thread, leaving the slot empty.
std::optional<FatalError> take_last_error();
// Whether a failure is waiting in this thread's slot (for tests of the slot's hygiene).
bool has_last_error();

// An error manager with the library's standard routines and our error exit. Heap
// allocated so that its address stays fixed while a codec object points to it.
std::unique_ptr<jpeg_error_mgr> make_error_manager();

// Runs `op` (a callable that makes exactly one libjpeg call on `cinfo`) under a guard.
// The callable must be trivially destructible and create nothing with a destructor:
// a library error jumps straight out of it. On failure the object is aborted (idle,
// reusable) and the recorded failure is returned.
template <typename Op>
std::optional<FatalError> guarded(j_common_ptr cinfo, Op& op) {
    static_assert(std::is_trivially_destructible_v<Op>);
    void (*trampoline)(void*) = [](void* data) { (*static_cast<Op*>(data))(); };
    if (jaypeg_guard(jump_target_slot(), trampoline, &op) == 0) return std::nullopt;
    jpeg_abort(cinfo);
    if (auto failure = take_last_error()) return failure;
    return FatalError{"libjpeg aborted without a message", 0};
}

}  // namespace tavo::jaypeg::detail
