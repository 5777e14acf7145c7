/*
 * Checks against a real database that a block's writes last on success and are undone on failure,
 * both in a transaction of its own and in a savepoint. The fixture seeds one unrated asset, whose
 * rating shows which writes survived, while StatementLog shows the SQL issued around a block. The
 * last test sets two connections of one database against each other for the write lock.
 */
#include "query/transaction.hpp"

#include <gtest/gtest.h>

#include "query/sql.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::query {
namespace {

using testing::StatementLog;
using testing::TestDb;

// There is no WHERE clause, so the returned count is the number of assets, 1 with this fixture.
Result<std::int64_t> rate_all(db::Connection& conn, int rating) {
    Sql sql("UPDATE `assets` SET `rating` = ");
    sql.bind(std::int32_t{rating});
    return execute(conn, sql);
}

class TransactionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        db.project(1);
        db.asset(10, 1);
    }
    // -1 stands for a rating that is still NULL.
    std::int64_t rating() { return db.integer("SELECT IFNULL(rating, -1) FROM assets"); }
    bool in_transaction() { return sqlite3_get_autocommit(db.conn().handle()) == 0; }

    TestDb db;
};

TEST_F(TransactionTest, KindsBeginAsAskedAndCommitTheirWork) {
    for (const auto& [kind, begin] : {std::pair{TransactionKind::Immediate, "BEGIN IMMEDIATE"},
                                      std::pair{TransactionKind::Deferred, "BEGIN"}}) {
        StatementLog log(*db.conn());
        auto r = with_transaction_kind(*db.conn(), kind, [&] { return rate_all(*db.conn(), 4); });
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(*r, 1);
        // The three are the opening statement, the UPDATE and the COMMIT.
        ASSERT_EQ(log.statements().size(), 3u);
        EXPECT_EQ(log.statements()[0], begin);
        EXPECT_EQ(log.statements()[2], "COMMIT");
        EXPECT_FALSE(in_transaction());
        EXPECT_EQ(rating(), 4);
    }
}

TEST_F(TransactionTest, AFailureRollsBackAndReturnsTheBlockError) {
    auto r = with_immediate_transaction(*db.conn(), [&]() -> Result<void> {
        // The write succeeds first, so the rollback has something to undo.
        TAVO_TRY_VOID(rate_all(*db.conn(), 5));
        return base::Error("the block failed");
    });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().chain(), "the block failed");
    EXPECT_FALSE(in_transaction());
    EXPECT_EQ(rating(), -1);
}

TEST_F(TransactionTest, InsideAnOpenTransactionABlockIsASavepoint) {
    db.exec("BEGIN");
    ASSERT_TRUE(rate_all(*db.conn(), 1).ok());
    {
        StatementLog log(*db.conn());
        auto ok = with_immediate_transaction(*db.conn(), [&] { return rate_all(*db.conn(), 2); });
        ASSERT_TRUE(ok.ok());
        ASSERT_FALSE(log.statements().empty());
        EXPECT_EQ(log.statements().front().rfind("SAVEPOINT", 0), 0u);
        EXPECT_EQ(log.statements().back().rfind("RELEASE SAVEPOINT", 0), 0u);
        EXPECT_TRUE(log.starting_with("BEGIN").empty());
    }
    EXPECT_TRUE(in_transaction());

    // A failing nested block undoes only its own work; the outer transaction stays open.
    auto failed = with_transaction(*db.conn(), [&]() -> Result<void> {
        TAVO_TRY_VOID(rate_all(*db.conn(), 3));
        return base::Error("nested failure");
    });
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(in_transaction());
    // The rating went 1, 2, 3 and is back at 2: releasing the first savepoint kept its work within
    // the outer transaction, and only the failed block's 3 was undone.
    EXPECT_EQ(rating(), 2);
    db.exec("COMMIT");
    EXPECT_EQ(rating(), 2);
}

TEST_F(TransactionTest, ImmediateTransactionsWaitForTheWriteLockAndFailWhenItStaysTaken) {
    db::DbPoolOptions options = TestDb::small_pool();
    // Shortens the wait for the lock from small_pool()'s five seconds, as the first attempt below
    // must run into the timeout.
    options.busy_timeout = std::chrono::milliseconds(50);
    TestDb other(options);
    auto second = other.pool().get();
    ASSERT_TRUE(second.ok());
    // The connection held by `other` takes the write lock, so `second` fails at its own BEGIN
    // IMMEDIATE, before its block runs.
    other.exec("BEGIN IMMEDIATE");
    auto r = with_immediate_transaction(**second, [] { return Result<void>(); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "database is locked");
    other.exec("ROLLBACK");
    EXPECT_TRUE(with_immediate_transaction(**second, [] { return Result<void>(); }).ok());
}

}  // namespace
}  // namespace tavo::query
