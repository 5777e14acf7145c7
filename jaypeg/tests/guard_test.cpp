// The guard turns every libjpeg error exit into an error value on the failing thread.

#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <jerror.h>

#include "jaypeg/decompressor.hpp"
#include "jaypeg/guarded.hpp"
#include "jaypeg/tests/jpeg_fixtures.hpp"

namespace tavo::jaypeg {
namespace {

// A valid start of image followed by a frame header with an impossible length.
const std::vector<std::uint8_t> kBogusLength = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x02, 0x08, 0x00};
// Two start-of-image markers in a row.
const std::vector<std::uint8_t> kTwoSoi = {0xFF, 0xD8, 0xFF, 0xD8, 0x00, 0x00};

// Uses EXPECT because the ASSERT macros cannot return a value. When a check fails it returns a
// default FatalError, so the caller's comparison fails too instead of reading through a null
// pointer.
FatalError expect_fatal(Decompressor& d, const std::vector<std::uint8_t>& bytes) {
    auto r = d.read_header(bytes);
    EXPECT_FALSE(r.ok());
    if (r.ok()) return {};
    EXPECT_EQ(r.error().kind(), DecompressError::Kind::Fatal);
    EXPECT_NE(r.error().fatal_error(), nullptr);
    return r.error().fatal_error() ? *r.error().fatal_error() : FatalError{};
}

TEST(GuardTest, LibraryErrorBecomesFatalWithMessageAndCodeAndLeavesSlotsEmpty) {
    Decompressor d;
    const FatalError failure = expect_fatal(d, kBogusLength);
    EXPECT_EQ(failure.message, "Bogus marker length");
    EXPECT_EQ(failure.code, JERR_BAD_LENGTH);
    // The failed call must have taken its error record and cleared the jump target. A leftover
    // record could be mistaken for a later failure's, and a leftover target would point into a
    // stack frame that has ended.
    EXPECT_FALSE(detail::has_last_error());
    EXPECT_EQ(*detail::jump_target_slot(), nullptr);

    DecompressError shown = DecompressError::fatal(failure);
    EXPECT_EQ(shown.to_string(), "Fatal: Bogus marker length");
    // The number is built from the library's own constant, so the expected text follows the header
    // in use.
    EXPECT_EQ(shown.debug(), "Fatal(FatalError { message: \"Bogus marker length\", code: " +
                                 std::to_string(JERR_BAD_LENGTH) + " })");

    // The aborted object is idle and usable again.
    const auto jpeg = testing::libjpeg_encode(testing::gradient_rgb(16, 8), 16, 8, 3);
    auto size = d.read_header(jpeg);
    ASSERT_TRUE(size.ok());
    EXPECT_EQ(*size, (Dimensions{16, 8}));
    // A second, different failure after a success must report its own message and not the first
    // one again.
    EXPECT_EQ(expect_fatal(d, kTwoSoi).message, "Invalid JPEG file structure: two SOI markers");
}

TEST(GuardTest, NestedGuardsRestoreTheOuterJumpPoint) {
    // Results go through this struct because the body leaves by a jump and its own locals are
    // lost.
    struct Probe {
        void* outer = nullptr;
        void* after_inner = nullptr;
        bool inner_failed = false;
        jpeg_error_mgr* err = nullptr;
    } probe;
    jpeg_error_mgr err;
    jpeg_std_error(&err);
    err.error_exit = jaypeg_guarded_error_exit;
    probe.err = &err;

    // The guard takes a plain function pointer, so the lambda captures nothing and reaches its
    // state through the void pointer.
    auto body = [](void* data) {
        auto* p = static_cast<Probe*>(data);
        p->outer = *detail::jump_target_slot();
        {
            // The inner block ends the decompressor and its result before the error exit below: a
            // jump out of the body would skip their destructors.
            Decompressor d;
            auto r = d.read_header(kBogusLength);
            p->inner_failed = !r.ok();
        }
        p->after_inner = *detail::jump_target_slot();
        // An error exit now lands on the outer guard.
        jpeg_common_struct common{};
        // Sets up by hand what the library does before it calls the error exit: an error manager
        // with the message code filled in.
        common.err = p->err;
        p->err->msg_code = JERR_BAD_LENGTH;
        jaypeg_guarded_error_exit(&common);
    };
    // The return value 1 reports that the body ended through the error exit; the call at its end
    // does not return.
    const int outcome = jaypeg_guard(detail::jump_target_slot(), body, &probe);
    EXPECT_EQ(outcome, 1);
    EXPECT_TRUE(probe.inner_failed);
    EXPECT_NE(probe.outer, nullptr);
    // The inner guard must put back the outer target. If it only cleared the slot, this would be
    // null and the last error exit would have nowhere to land.
    EXPECT_EQ(probe.after_inner, probe.outer);
    EXPECT_EQ(*detail::jump_target_slot(), nullptr);
    // Calling the guard directly leaves the error record in place, so the test takes it, which
    // also keeps it from showing up in a later test on this thread.
    auto recorded = detail::take_last_error();
    ASSERT_TRUE(recorded.has_value());
    EXPECT_EQ(recorded->message, "Bogus marker length");
}

TEST(GuardTest, FailuresOnTwoThreadsKeepTheirOwnMessages) {
    constexpr int kRounds = 200;
    // Both threads wait here at the start of each round, so their failures happen at nearly the
    // same time. They must run the same number of rounds, or one would wait forever.
    std::barrier sync(2);
    std::vector<std::string> seen_a, seen_b;
    auto worker = [&](const std::vector<std::uint8_t>& bytes, std::vector<std::string>& seen) {
        // With one decompressor per thread, a mixed-up message could only come from state kept
        // outside the objects.
        Decompressor d;
        for (int i = 0; i < kRounds; ++i) {
            sync.arrive_and_wait();
            auto r = d.read_header(bytes);
            seen.push_back(r.ok() ? "ok" : r.error().to_string());
        }
    };
    // std::thread copies its arguments, so the wrappers are needed for the worker to fill the
    // vectors declared here. They are read only after both joins.
    std::thread a(worker, std::cref(kBogusLength), std::ref(seen_a));
    std::thread b(worker, std::cref(kTwoSoi), std::ref(seen_b));
    a.join();
    b.join();
    ASSERT_EQ(seen_a.size(), static_cast<std::size_t>(kRounds));
    ASSERT_EQ(seen_b.size(), static_cast<std::size_t>(kRounds));
    for (int i = 0; i < kRounds; ++i) {
        EXPECT_EQ(seen_a[i], "Fatal: Bogus marker length");
        EXPECT_EQ(seen_b[i], "Fatal: Invalid JPEG file structure: two SOI markers");
    }
}

TEST(GuardDeathTest, ErrorExitWithoutAGuardAbortsTheProcess) {
    // Runs the death test in a freshly started process instead of a bare fork, which is unreliable
    // once a program has used threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    jpeg_error_mgr err;
    jpeg_std_error(&err);
    err.msg_code = JERR_BAD_LENGTH;
    jpeg_common_struct common{};
    common.err = &err;
    // No guard is active on this thread, so the error exit has no target to jump to and must end
    // the process; that happens in the child.
    EXPECT_DEATH(jaypeg_guarded_error_exit(&common), "");
}

TEST(ErrorTextTest, DisplayTextsAreExact) {
    using K = DecompressError::Kind;
    // Kinds without data convert to an error by themselves; the two that carry data, the marker
    // bytes and the library's message and code, go through their own functions.
    const std::vector<std::pair<DecompressError, std::string>> cases = {
        {K::InvalidHeader, "Failed to parse header from JPEG data"},
        {K::StartFail, "Failed to start JPEG decompressor"},
        {K::StopFail, "Failed to stop JPEG decompressor"},
        {K::InvalidCrop, "Crop area outside image bounds"},
        {K::InvalidColorSpace, "Could not set output color space to RGB"},
        {K::EmptyJpegData, "Empty JPEG image"},
        {DecompressError::invalid_soi(0x89, 0x50), "Invalid JPEG SOI marker: Some([137, 80])"},
        {K::TruncatedJpegData, "Truncated JPEG file"},
        {DecompressError::fatal({"Not a JPEG file: starts with 0x89 0x50", 55}),
         "Fatal: Not a JPEG file: starts with 0x89 0x50"},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(error.to_string(), text);
        EXPECT_EQ(error.to_error().chain(), text);
        // The error value travels with the text, so that callers can tell its kind and
        // libjpeg's message code from any depth of an error chain.
        const auto wrapped = error.to_error().context("Failed to decode preview");
        const auto* kind = wrapped.find_kind<DecompressError>();
        ASSERT_NE(kind, nullptr) << text;
        EXPECT_EQ(kind->kind(), error.kind());
        // Here -1 means no library error is attached, so one comparison checks both that the
        // attachment survived the wrapping and that its code did.
        EXPECT_EQ(kind->fatal_error() ? kind->fatal_error()->code : -1,
                  error.fatal_error() ? error.fatal_error()->code : -1);
    }
    EXPECT_EQ(CompressError(CompressError::Kind::InvalidQuality).to_string(),
              "Invalid quality value, must be in the range 0..100");
    EXPECT_EQ(CompressError::fatal({"Empty JPEG image (DNL not supported)", 42}).to_string(),
              "Fatal: Empty JPEG image (DNL not supported)");
    // A kind without data prints as its bare name, unlike the fatal form with its fields.
    EXPECT_EQ(DecompressError(K::StartFail).debug(), "StartFail");
}

}  // namespace
}  // namespace tavo::jaypeg
