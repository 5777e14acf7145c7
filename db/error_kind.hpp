#pragma once
// The kinds of database errors that callers react to, told from the errors' own texts:
// the errors carry SQLite's message and nothing else.

#include <string_view>

#include "base/error.hpp"

namespace tavo::db {

// SQLite words every broken foreign key this way (SQLITE_CONSTRAINT_FOREIGNKEY), whether
// the statement itself or the commit of a deferred check found it.
inline constexpr std::string_view kForeignKeyViolation = "FOREIGN KEY constraint failed";

// Whether `error` itself (not its causes) reports a broken foreign key.
inline bool is_foreign_key_violation(const base::Error& error) {
    return error.message() == kForeignKeyViolation;
}

}  // namespace tavo::db
