#pragma once
// Non-local exits for libjpeg's error handler. These live in C so that the frames
// between setjmp and longjmp never include a C++ frame with live destructors: the
// operation run under a guard is a single libjpeg call whose arguments and result cell
// the caller owns outside the guarded frame.

#include <stdio.h>  // jpeglib.h needs FILE

#include <jpeglib.h>

#ifdef __cplusplus
extern "C" {
#endif

// Runs operation(data) with a fresh jump point stored in *slot, restoring the slot's
// previous content on both ways out (guards nest). Returns 0 when the operation
// returned normally, 1 when jaypeg_longjmp landed on this guard.
int jaypeg_guard(void** slot, void (*operation)(void*), void* data);

// Jumps to the jump buffer that jaypeg_guard stored; never returns.
void jaypeg_longjmp(void* jump_buffer);

// The error_exit routine of every codec object's error manager: records the library's
// message for the calling thread and jumps to the innermost guard, or aborts the process
// when no guard is active (the library must never continue after a fatal error).
void jaypeg_guarded_error_exit(j_common_ptr cinfo);

// Implemented on the C++ side: stores the failure of `cinfo` in the thread's last-error
// slot and returns the thread's innermost jump buffer, or NULL when no guard is active.
void* jaypeg_record_failure(j_common_ptr cinfo);

#ifdef __cplusplus
}
#endif
