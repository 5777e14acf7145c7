#include "query/transaction.hpp"

#include "base/log.hpp"

namespace tavo::query {
namespace {

constexpr const char* kTarget = "tavo_ai_db";

// Savepoints of nested blocks share one name: SQLite matches RELEASE and ROLLBACK TO with
// the innermost savepoint of that name.
constexpr const char* kSavepoint = "tavo_savepoint";

bool in_transaction(db::Connection& conn) { return sqlite3_get_autocommit(conn.handle()) == 0; }

}  // namespace

base::Result<TransactionScope> TransactionScope::begin(db::Connection& conn, TransactionKind kind) {
    if (in_transaction(conn)) {
        TAVO_TRY_VOID(conn.exec(std::string("SAVEPOINT ") + kSavepoint));
        return TransactionScope(conn, true);
    }
    TAVO_TRY_VOID(conn.exec(kind == TransactionKind::Immediate ? "BEGIN IMMEDIATE" : "BEGIN"));
    return TransactionScope(conn, false);
}

base::Result<void> TransactionScope::commit() {
    if (savepoint_) {
        auto released = conn_->exec(std::string("RELEASE SAVEPOINT ") + kSavepoint);
        if (!released.ok()) rollback();
        return released;
    }
    auto committed = conn_->exec("COMMIT");
    if (!committed.ok()) rollback();
    return committed;
}

void TransactionScope::rollback() {
    base::Result<void> r;
    if (savepoint_) {
        r = conn_->exec(std::string("ROLLBACK TO SAVEPOINT ") + kSavepoint +
                        "; RELEASE SAVEPOINT " + kSavepoint);
    } else if (in_transaction(*conn_)) {
        // SQLite may have ended the transaction itself (after a full disk, say).
        r = conn_->exec("ROLLBACK");
    }
    if (!r.ok()) TAVO_ERROR(kTarget, "Failed to roll back a transaction: {}", r.error().chain());
}

}  // namespace tavo::query
