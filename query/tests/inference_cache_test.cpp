// How the outcome of a cache write is reported: a photo deleted meanwhile is a debug line,
// any other failure a warning, success nothing.

#include "query/inference_cache.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "db/error_kind.hpp"

namespace tavo::query::inference_cache {
namespace {

using base::log::Level;

base::Uuid id() {
    base::Uuid::Bytes b{};
    b[0] = 0xab;
    b[15] = 0x01;
    return base::Uuid(b);
}

TEST(ReportWriteTest, LogsFailuresByKind) {
    const std::string hex = "ab000000000000000000000000000001";
    const auto foreign_key = [] {
        return base::Error(std::string(db::kForeignKeyViolation))
            .with_kind(db::SqliteResultCode{db::kForeignKeyViolationCode});
    };
    {
        base::log::ScopedCapture capture;
        report_write(base::Result<void>(), id(), "asset_gaze");
        EXPECT_TRUE(capture->records().empty());
    }
    for (const auto& error : {foreign_key(), foreign_key().context("statement failed")}) {
        SCOPED_TRACE(error.chain());
        base::log::ScopedCapture capture;
        report_write(error, id(), "asset_pose");
        EXPECT_TRUE(capture->contains(
            Level::Debug, "asset_pose write skipped: asset " + hex + " no longer exists"));
        EXPECT_EQ(capture->count(Level::Warn), 0u);
    }
    {
        base::log::ScopedCapture capture;
        const auto busy = base::Error("database is locked")
                              .with_kind(db::SqliteResultCode{5})
                              .context("REPLACE failed");
        report_write(busy, id(), "asset_foreground_mask+sharpness");
        EXPECT_TRUE(capture->contains(
            Level::Warn, "Failed to persist asset_foreground_mask+sharpness for " + hex +
                             ": REPLACE failed: database is locked. Result still used for this "
                             "scene; will re-infer on next visit."));
        ASSERT_EQ(capture->records().size(), 1u);
        EXPECT_EQ(capture->records()[0].target, kTarget);
    }
}

}  // namespace
}  // namespace tavo::query::inference_cache
