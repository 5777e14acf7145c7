#pragma once
// Transactions on one connection. A block runs inside a new transaction, or inside a
// savepoint when the connection is already in one; its success commits (or releases the
// savepoint), its failure rolls back and returns the block's error unchanged.

#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>

#include "base/error.hpp"
#include "db/sqlite.hpp"
#include "query/sql.hpp"

namespace tavo::query {

enum class TransactionKind {
    Deferred,   // BEGIN
    Immediate,  // BEGIN IMMEDIATE: takes the write lock at once
};

// The open transaction or savepoint of one block; the functions below drive it.
class TransactionScope {
  public:
    static base::Result<TransactionScope> begin(db::Connection& conn, TransactionKind kind);
    // Commits or releases the savepoint; on failure the work is rolled back.
    base::Result<void> commit();
    // Rolls the block's work back; errors of the rollback itself are logged.
    void rollback();

  private:
    TransactionScope(db::Connection& conn, bool savepoint) : conn_(&conn), savepoint_(savepoint) {}
    db::Connection* conn_;
    bool savepoint_;
};

template <typename F>
auto with_transaction_kind(db::Connection& conn, TransactionKind kind, F&& block)
    -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    auto scope = TransactionScope::begin(conn, kind);
    if (!scope.ok()) return R(std::move(scope).error());
    R result = block();
    if (!result.ok()) {
        scope->rollback();
        return result;
    }
    auto committed = scope->commit();
    if (!committed.ok()) return R(std::move(committed).error());
    return result;
}

// BEGIN (or a savepoint): for batches of single-row writes.
template <typename F>
auto with_transaction(db::Connection& conn, F&& block) {
    return with_transaction_kind(conn, TransactionKind::Deferred, std::forward<F>(block));
}

// BEGIN IMMEDIATE (or a savepoint): for writes that must stand or fall together.
template <typename F>
auto with_immediate_transaction(db::Connection& conn, F&& block) {
    return with_transaction_kind(conn, TransactionKind::Immediate, std::forward<F>(block));
}

// The statement `build` makes of each row, run one after the other inside one transaction
// (a savepoint inside an open one); the first failure rolls the batch back. Returns the
// rows the statements changed.
template <typename T, typename Build>
base::Result<std::int64_t> write_rows(db::Connection& conn, std::span<const T> rows,
                                      Build&& build) {
    return with_transaction(conn, [&]() -> base::Result<std::int64_t> {
        std::int64_t total = 0;
        for (const T& row : rows) {
            TAVO_TRY(const std::int64_t inserted, execute(conn, build(row)));
            total += inserted;
        }
        return total;
    });
}

}  // namespace tavo::query
