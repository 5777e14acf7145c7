/*
 * Hands errors to one process-wide reporter, after the home directory in each of their messages is
 * shortened to "~". The reporter sits behind a mutex, and with none set, errors are dropped.
 */
#include "db/report_error.hpp"

#include <cstdlib>
#include <mutex>
#include <string>

namespace tavo::db {

namespace {
std::mutex& reporter_mutex() {
    static std::mutex mu;
    return mu;
}
// Access only with reporter_mutex() held.
ErrorReporter& reporter() {
    static ErrorReporter r;
    return r;
}
}  // namespace

void set_error_reporter(ErrorReporter r) {
    std::lock_guard lock(reporter_mutex());
    reporter() = std::move(r);
}

void report_error(const base::Error& error) {
    // Called on a copy outside the lock, so a reporter may itself report or replace the reporter
    // without deadlock.
    ErrorReporter r;
    {
        std::lock_guard lock(reporter_mutex());
        r = reporter();
    }
    if (r) r(redact_home(error));
}

std::string redact_home(std::string text) {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return text;
    std::string prefix(home);
    while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
    // An empty prefix would match without advancing `pos`, and the loop would not end.
    if (prefix.size() <= 1 || prefix.front() != '/') return text;
    std::string::size_type pos = 0;
    while ((pos = text.find(prefix, pos)) != std::string::npos) {
        const auto end = pos + prefix.size();
        // Whole components only: with HOME=/home/u, "/home/u/a.db" becomes "~/a.db" but
        // "/home/user" stays.
        if (end == text.size() || text[end] == '/') {
            // One '~' by count, not as a literal: some compilers at -O2 misread the literal's copy
            // as overlapping (-Wrestrict, GCC bug 105329).
            text.replace(pos, prefix.size(), 1, '~');
            pos += 1;
        } else {
            pos = end;
        }
    }
    return text;
}

base::Error redact_home(const base::Error& error) {
    const auto messages = error.messages();  // outermost first, never empty
    // Rebuilt from the innermost message outwards, since context() wraps what is there.
    base::Error out(redact_home(messages.back()));
    for (auto it = messages.rbegin() + 1; it != messages.rend(); ++it)
        out = std::move(out).context(redact_home(*it));
    if (const auto status = error.status()) out.with_status(*status);
    return out;
}

}  // namespace tavo::db
