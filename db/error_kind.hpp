#pragma once
// The kinds of database errors that callers react to. Every error raised from SQLite
// carries the extended result code SQLite gave for it, beside its message.

#include <string_view>

#include "base/error.hpp"

namespace tavo::db {

// SQLite's extended result code of a failed call (SQLITE_CONSTRAINT_FOREIGNKEY, ...).
struct SqliteResultCode {
    int extended = 0;
};

// SQLITE_CONSTRAINT_FOREIGNKEY: a broken foreign key, whether the statement itself or the
// commit of a deferred check found it.
inline constexpr int kForeignKeyViolationCode = 787;
// The message SQLite gives with it.
inline constexpr std::string_view kForeignKeyViolation = "FOREIGN KEY constraint failed";

// The code of `error` itself (not of its causes), when SQLite raised it.
inline const SqliteResultCode* sqlite_result_code(const base::Error& error) {
    return error.kind<SqliteResultCode>();
}

// Whether `error` itself (not its causes) reports a broken foreign key.
inline bool is_foreign_key_violation(const base::Error& error) {
    const SqliteResultCode* code = sqlite_result_code(error);
    return code != nullptr && code->extended == kForeignKeyViolationCode;
}

}  // namespace tavo::db
