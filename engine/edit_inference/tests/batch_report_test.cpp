/*
 * Checks how a batch's failures become crash reports and log warnings, and how flagged slider
 * predictions are replaced with values from other photos of the batch. The BatchErrors fixture
 * installs a recording crash-report client and a log capture, so a test calls report_batch_errors
 * and then reads back what was sent and logged. The repair tests build photos with tones() and
 * pass them through repaired(), which calls replace_flagged_edit_params on a copy and returns the
 * changed batch. They need no image or model.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "base/log.hpp"
#include "engine/edit_inference/batch_errors.hpp"
#include "engine/edit_inference/repair.hpp"
#include "engine/sentry_util/sentry_util.hpp"

namespace tavo::engine::edit_inference {
namespace {

using base::log::Level;
using ml::EditInferenceOutput;

// Keeps the message list of each captured error in place of sending it. A wrapped error shows up
// as several strings in one report, a bare one as a single string, and the tests tell the two
// apart that way.
class RecordingClient final : public sentry_util::CrashReportClient {
  public:
    bool enabled() const override { return true; }
    base::Uuid capture_error(const base::Error& chain) override {
        std::lock_guard lock(mu_);
        reports_.push_back(chain.messages());
        return base::Uuid::new_v4();
    }
    std::vector<std::vector<std::string>> reports() const {
        std::lock_guard lock(mu_);
        return reports_;
    }

  private:
    // Mutable so that the const reports() can take the lock too.
    mutable std::mutex mu_;
    std::vector<std::vector<std::string>> reports_;
};

class BatchErrors : public ::testing::Test {
  protected:
    // client_ is declared before previous_, so it already holds the recording client when this
    // initialiser passes it on. With the two members swapped, it would be read before its
    // construction. The destructor puts the former client back, so later tests do not report into
    // this one.
    BatchErrors() : previous_(sentry_util::set_crash_report_client(client_)) {}
    ~BatchErrors() override { sentry_util::set_crash_report_client(previous_); }
    // Only messages at Warn level, in the order captured; lines of other levels do not disturb the
    // exact comparisons below.
    std::vector<std::string> warnings() {
        std::vector<std::string> out;
        for (const auto& r : capture_->records())
            if (r.level == Level::Warn) out.push_back(r.message);
        return out;
    }
    std::shared_ptr<RecordingClient> client_ = std::make_shared<RecordingClient>();
    std::shared_ptr<sentry_util::CrashReportClient> previous_;
    base::log::ScopedCapture capture_;
};

BatchOutcome failed(std::optional<std::string> file, std::string error) {
    return {std::move(file), std::move(error)};
}

TEST_F(BatchErrors, NothingForASuccessfulBatch) {
    const std::vector<BatchOutcome> outcomes = {{"/a.CR3", std::nullopt}, {"/b.CR3", std::nullopt}};
    report_batch_errors(outcomes);
    EXPECT_TRUE(client_->reports().empty());
    EXPECT_TRUE(warnings().empty());
}

TEST_F(BatchErrors, OneFailureIsReportedWithItsBareMessage) {
    const std::vector<BatchOutcome> outcomes = {
        {"/a.CR3", std::nullopt}, failed("/b.CR3", "Failed to open file with libraw")};
    report_batch_errors(outcomes);
    // A failure that occurs once goes out with one message: no file count, no "Batch processing
    // failed" prefix and no warning in the log.
    EXPECT_EQ(client_->reports(),
              (std::vector<std::vector<std::string>>{{"Failed to open file with libraw"}}));
    EXPECT_TRUE(warnings().empty());
}

TEST_F(BatchErrors, RepeatedFailureIsOneReportWithExamples) {
    std::vector<BatchOutcome> outcomes;
    // Seven equal failures exceed both example limits: the report names the first five paths and
    // the warning the first three, while both give the full count of 7. The successful photo added
    // afterwards is in neither.
    for (int i = 1; i <= 7; ++i)
        outcomes.push_back(failed(fmt::format("/shoot/IMG_{}.CR3", i), "model missing"));
    outcomes.push_back({"/shoot/ok.CR3", std::nullopt});
    report_batch_errors(outcomes);
    EXPECT_EQ(client_->reports(),
              (std::vector<std::vector<std::string>>{
                  {"\tAffected 7 files. First few: [\"/shoot/IMG_1.CR3\", \"/shoot/IMG_2.CR3\", "
                   "\"/shoot/IMG_3.CR3\", \"/shoot/IMG_4.CR3\", \"/shoot/IMG_5.CR3\"]",
                   "Batch processing failed: model missing"}}));
    EXPECT_EQ(warnings(), (std::vector<std::string>{
                              "Deduplicated batch error: 'model missing' affected 7 files. First "
                              "few: [\"/shoot/IMG_1.CR3\", \"/shoot/IMG_2.CR3\", "
                              "\"/shoot/IMG_3.CR3\"]"}));
}

TEST_F(BatchErrors, LetterCaseSeparatesGroupsAndPathlessFailuresCount) {
    // "Disk gone" occurs four times, three of them without a path, so the report counts 4 files
    // but lists one. The lower-case "disk gone" is a group of one and is therefore sent bare,
    // which also explains why two reports come with a single warning.
    const std::vector<BatchOutcome> outcomes = {
        failed(std::nullopt, "Disk gone"), failed("/v/x \"1\".CR3", "Disk gone"),
        failed(std::nullopt, "Disk gone"), failed(std::nullopt, "Disk gone"),
        failed("/v/y.CR3", "disk gone")};
    report_batch_errors(outcomes);
    const auto reports = client_->reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0],
              (std::vector<std::string>{"\tAffected 4 files. First few: [\"/v/x \\\"1\\\".CR3\"]",
                                        "Batch processing failed: Disk gone"}));
    EXPECT_EQ(reports[1], (std::vector<std::string>{"disk gone"}));
    EXPECT_EQ(warnings().size(), 1u);
}

TEST(PathListText, QuotesAndEscapes) {
    const std::vector<std::string> paths = {"/a", "b\\c", "tab\there", "q\"uote"};
    // The expected text is a raw string: the real tab of the input comes out as a backslash and a
    // t, and the backslash and the quote each gain a backslash.
    EXPECT_EQ(path_list_text(paths), R"(["/a", "b\\c", "tab\there", "q\"uote"])");
    EXPECT_EQ(path_list_text({}), "[]");
}

// --- repairing flagged predictions -------------------------------------------------------

EditInferenceOutput tones(float exposure, std::int64_t temp, std::int64_t tint,
                          std::int64_t contrast, std::int64_t highlights, std::int64_t shadows,
                          std::int64_t whites, std::int64_t blacks) {
    // Designated initialisers have to follow the struct's declaration order, so temperature and
    // tint precede exposure here although exposure is the first parameter.
    return {.color_temp = temp,
            .tint = tint,
            .exposure = exposure,
            .contrast = contrast,
            .highlights = highlights,
            .shadows = shadows,
            .whites = whites,
            .blacks = blacks};
}

// Works on its own copy of the batch, so callers can compare with the original. The pointers in
// refs go into that copy, which must not grow or shrink while they are in use.
std::vector<EditInferenceOutput> repaired(std::vector<EditInferenceOutput> batch,
                                          const FlaggedValueLists& lists = {}) {
    std::vector<EditInferenceOutput*> refs;
    for (auto& b : batch) refs.push_back(&b);
    replace_flagged_edit_params(refs, lists);
    return batch;
}

TEST(ReplaceFlaggedEditParams, FloorValuesTakeTheClosestDonorsValues) {
    // Contrast, highlights and shadows all sit at -100, which flags the photo. The donor `near` is
    // 0.1 away in exposure and `far` 1.5, so `near` wins although its temperature differs by 4000
    // and it comes last in the batch.
    const auto flagged = tones(0.5F, 5000, 0, -100, -100, -100, 10, 10);
    const auto far = tones(2.0F, 5000, 0, 1, 2, 3, 4, 5);
    const auto near = tones(0.6F, 9000, 9, 11, 12, 13, 14, 15);
    const auto out = repaired({far, flagged, near});
    EXPECT_EQ(out[0], far);
    EXPECT_EQ(out[2], near);
    // Only the three floored values change; exposure, temperature and tint never do.
    EXPECT_EQ(out[1], tones(0.5F, 5000, 0, 11, 12, 13, 10, 10));

    // Two values at the floor are not suspect on their own.
    const auto two = tones(0.5F, 5000, 0, -100, -100, 7, 10, 10);
    EXPECT_EQ(repaired({far, two, near})[1], two);
}

TEST(ReplaceFlaggedEditParams, TiesFallToTemperatureThenTintThenBatchOrder) {
    FlaggedValueLists lists;
    lists.blacks = {-77};
    const auto photo = tones(1.0F, 5000, 10, 0, 0, 0, 0, -77);
    struct Case {
        std::string name;
        std::vector<EditInferenceOutput> donors;
        std::int64_t blacks;
    };
    // Measured from the photo at exposure 1.0, 5000 and tint 10: the first case compares exposure
    // gaps of 0.5 and 0.1. The second ties at 0.5 and compares temperature gaps of 1000 and 100.
    // The third ties on both and compares tint gaps of 20 and 2. The last ties on all three. Gaps
    // of 0.5 are exact in binary, so those ties are real.
    const std::vector<Case> cases = {
        {"closer exposure",
         {tones(1.5F, 5000, 10, 0, 0, 0, 0, 1), tones(1.1F, 9000, 90, 0, 0, 0, 0, 2)},
         2},
        {"then temperature",
         {tones(1.5F, 4000, 10, 0, 0, 0, 0, 1), tones(0.5F, 5100, 90, 0, 0, 0, 0, 2)},
         2},
        {"then tint",
         {tones(1.5F, 5100, 30, 0, 0, 0, 0, 1), tones(0.5F, 4900, 12, 0, 0, 0, 0, 2)},
         2},
        {"then the first",
         {tones(1.5F, 5100, 12, 0, 0, 0, 0, 1), tones(0.5F, 4900, 8, 0, 0, 0, 0, 2)},
         1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto batch = k.donors;
        // The photo goes between its two donors, hence index 1 in the checks below.
        batch.insert(batch.begin() + 1, photo);
        const auto out = repaired(batch, lists);
        EXPECT_EQ(out[1].blacks, k.blacks);
        EXPECT_EQ(out[1].whites, 0);
    }
}

TEST(ReplaceFlaggedEditParams, NoDonorOrNoFlagLeavesTheBatchAlone) {
    FlaggedValueLists lists;
    lists.whites = {5};
    lists.contrast = {7};
    // Each photo is flagged through a different slider, contrast 7 and whites 5. Neither may
    // donate, not even the sliders that are fine in it, so both keep their values.
    const std::vector<EditInferenceOutput> all_flagged = {tones(0, 5000, 0, 7, 0, 0, 0, 0),
                                                          tones(1, 5000, 0, 0, 0, 0, 5, 0)};
    EXPECT_EQ(repaired(all_flagged, lists), all_flagged);
    const std::vector<EditInferenceOutput> clean = {tones(0, 5000, 0, 1, 2, 3, 4, 5),
                                                    tones(1, 5000, 0, -100, -100, 0, 0, 0)};
    EXPECT_EQ(repaired(clean), clean);
    // A NaN exposure finds no donor.
    const std::vector<EditInferenceOutput> nan = {tones(std::nanf(""), 5000, 0, 7, 0, 0, 0, 0),
                                                  tones(1, 5000, 0, 1, 0, 0, 0, 0)};
    // The second photo is unflagged and has contrast 1, so the 7 stays because of the NaN and not
    // for want of a candidate.
    EXPECT_EQ(repaired(nan, lists)[0].contrast, 7);
}

TEST(ReplaceFlaggedEditParams, RepairedPhotosNeverDonate) {
    FlaggedValueLists lists;
    lists.shadows = {99};
    // The second photo is repaired from the first; the third is flagged too and must get
    // the first photo's value even though the repaired second one is closer.
    const auto out = repaired({tones(0, 5000, 0, 0, 0, 1, 0, 0), tones(5, 5000, 0, 0, 0, 99, 0, 0),
                               tones(5, 5000, 0, 0, 0, 99, 0, 0)},
                              lists);
    EXPECT_EQ(out[1].shadows, 1);
    EXPECT_EQ(out[2].shadows, 1);
}

}  // namespace
}  // namespace tavo::engine::edit_inference
