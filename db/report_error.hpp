#pragma once
// The hand-off of errors the engine carries on after to the crash-report client.
// Until that client is installed, reported errors go nowhere. Every message of a reported
// chain has the user's home folder replaced by "~" before it leaves this module.

#include <functional>

#include "base/error.hpp"

namespace tavo::db {

using ErrorReporter = std::function<void(const base::Error&)>;

// Installs the crash-report client's receiver (an empty function removes it).
void set_error_reporter(ErrorReporter reporter);

// Hands `error`, with its cause chain (home folder redacted), to the installed receiver.
void report_error(const base::Error& error);

// Replaces the user's home folder at the start of a path with "~", so that reports
// leaving the machine do not carry the user name.
std::string redact_home(std::string text);
// The same for every message of a chain; the HTTP status of the outer error is kept.
base::Error redact_home(const base::Error& error);

}  // namespace tavo::db
