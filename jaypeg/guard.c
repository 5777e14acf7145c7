/*
 * Turns a longjmp out of a library call into a return value, using a per-call jump buffer reached
 * through the caller's slot.
 */
#include "jaypeg/guard.h"

#include <setjmp.h>
#include <stdlib.h>

int jaypeg_guard(void** slot, void (*operation)(void*), void* data) {
    void* volatile kept = *slot;
    jmp_buf buffer;
    *slot = &buffer;
    if (setjmp(buffer) != 0) {
        *slot = kept;
        /* The buffer dies with this frame, so the slot must already be restored here. */
        return 1;
    }
    operation(data);
    *slot = kept;
    return 0;
}

void jaypeg_longjmp(void* jump_buffer) { longjmp(*(jmp_buf*)jump_buffer, 1); }

void jaypeg_guarded_error_exit(j_common_ptr cinfo) {
    void* target = jaypeg_record_failure(cinfo);
    if (target == NULL) abort();
    jaypeg_longjmp(target);
}
