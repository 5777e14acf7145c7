#pragma once
// Names the calling thread: the operating system gets the name cut to its 15-byte
// limit (never inside a UTF-8 sequence), and log records get the full name. Every thread
// the engine starts names itself first thing, so naming also gives the thread its own
// alternate signal stack (base/concurrency/signal_stack.hpp): a stack overflow on any of
// them still reaches the crash handler.

#include <string>
#include <string_view>

namespace tavo::base {

void name_current_thread(std::string_view name);

// The longest prefix of `name` that fits the OS limit of 15 bytes.
std::string os_thread_name_for(std::string_view name);

// The calling thread's name as the OS reports it.
std::string current_os_thread_name();

}  // namespace tavo::base
