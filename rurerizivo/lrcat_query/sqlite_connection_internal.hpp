#pragma once
// What the reader's own modules need of a connection beyond its public face: the SQLite
// handle, for registering functions and reading statement details.

#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <sqlite3.h>

#include "rurerizivo/lrcat_query/sqlite_connection.hpp"

namespace tavo::rurerizivo::lrcat_query {

struct LrcatConnection::Impl {
    std::string path;
    sqlite3* db = nullptr;
    // Prepared statements kept for reuse, by SQL text. A statement is taken out while it runs,
    // so a row mapper that runs the same text again gets one of its own.
    std::unordered_map<std::string, std::vector<sqlite3_stmt*>> cached;

    // A connection on a file someone else wrote runs every statement under a guard: when it
    // started, so that a statement the file makes run for ever is ended.
    bool guarded = false;
    bool log_statements = false;
    std::chrono::steady_clock::time_point statement_started{};
    std::chrono::steady_clock::time_point busy_started{};
    // Why the file is not a catalog of the editor, when its schema says so: every statement
    // on the connection then fails with it.
    std::optional<std::string> refused;

    ~Impl();
};

inline sqlite3* raw_handle(const LrcatConnection& connection) { return connection.impl().db; }

// The statement-logging hook of the typed catalog connection (a sqlite3_trace_v2 callback):
// a statement that starts is logged at debug level as "lrcat query: {}" with its SQL text and
// bound values; every other event is ignored.
int log_lrcat_query(unsigned event, void* context, void* statement, void* sql);

}  // namespace tavo::rurerizivo::lrcat_query
