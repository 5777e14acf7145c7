/*
 * Checks how StageQueues sorts photos by the stage bits of their status. insert files a photo
 * under the first stage it lacks, build does so for a whole list, and take hands a photo out and
 * removes it. The last test pins the two completeness checks that work on the status alone.
 */
#include "engine/scan/project/stage_queues.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "engine/scan/project/tests/project_fixtures.hpp"

namespace tavo::engine::scan::project {
namespace {

using data::AssetStatus;
using testing::photo;
using testing::uid;

// At most one of the three flags is true per case. METADATAREAD with FACES_ASSESSED still goes to
// subjects, because that is the first gap, and an upload bit does not change the choice.
TEST(StageQueuesTest, EachPhotoGoesToItsFirstMissingStageAndCompleteOnesAreRefused) {
    struct Case {
        AssetStatus status;
        bool metadata, subjects, faces;
    };
    const std::vector<Case> cases = {
        {AssetStatus::UNDEFINED, true, false, false},
        {AssetStatus::FACES_ASSESSED, true, false, false},  // metadata first, whatever else
        {AssetStatus::METADATAREAD, false, true, false},
        {AssetStatus::METADATAREAD | AssetStatus::FACES_ASSESSED, false, true, false},
        {AssetStatus::METADATA_AND_FACES_FOUND, false, false, true},
        {AssetStatus::METADATA_AND_FACES_FOUND | AssetStatus::ML_UPLOADED, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status.debug());
        StageQueues queues;
        ASSERT_TRUE(queues.insert(photo(1, c.status)).ok());
        EXPECT_EQ(queues.needs_metadata(uid(1)), c.metadata);
        EXPECT_EQ(queues.needs_subjects(uid(1)), c.subjects);
        EXPECT_EQ(queues.needs_face_assessment(uid(1)), c.faces);
        EXPECT_EQ(queues.size(), 1u);
    }

    StageQueues queues;
    // The number in the message, 2147483655, is 0x80000007: the top bit beside the three low ones.
    // All stage bits are set, so no queue fits and the photo is refused.
    auto refused = queues.insert(photo(7, AssetStatus::COMPLETED_WITH_ERROR));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(),
              "asset /shoot/IMG_0007 (07070707070707070707070707070707) is in an unexpected "
              "state 'status:2147483655'");
    EXPECT_FALSE(queues.insert(photo(8, AssetStatus::COMPLETE)).ok());
    EXPECT_TRUE(queues.empty());
}

TEST(StageQueuesTest, BuildSkipsCompletePhotosAndAReinsertedPhotoMovesQueues) {
    const std::vector<data::AssetGroup> groups = {photo(1), photo(2, AssetStatus::COMPLETE),
                                                  photo(3, AssetStatus::COMPLETED_WITH_ERROR),
                                                  photo(4, AssetStatus::METADATAREAD)};
    // Photos 1 and 4 remain: build drops the complete ones and carries on, where insert returns an
    // error.
    auto queues = StageQueues::build(groups);
    EXPECT_EQ(queues.size(), 2u);
    EXPECT_FALSE(queues.holds(uid(2)));
    EXPECT_FALSE(queues.holds(uid(3)));

    // A photo is in one queue only: the newer status wins.
    ASSERT_TRUE(queues.insert(photo(1, AssetStatus::METADATA_AND_FACES_FOUND)).ok());
    EXPECT_FALSE(queues.needs_metadata(uid(1)));
    EXPECT_TRUE(queues.needs_face_assessment(uid(1)));
    EXPECT_EQ(queues.size(), 2u);

    auto taken = queues.take(uid(1));
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->asset.status, AssetStatus::METADATA_AND_FACES_FOUND);
    // The first take removed the photo, so a second finds nothing, just like a call for an id that
    // was never queued.
    EXPECT_FALSE(queues.take(uid(1)).has_value());
    EXPECT_FALSE(queues.take(uid(9)).has_value());
    EXPECT_TRUE(queues.take(uid(4)).has_value());
    EXPECT_TRUE(queues.empty());
}

TEST(StageQueuesTest, CompletenessTestsTellStageBitsFromAnExactCompletion) {
    // The error bit spoils an exact completion; the upload bits do not.
    EXPECT_TRUE(has_all_stage_bits(AssetStatus::COMPLETED_WITH_ERROR));
    EXPECT_FALSE(is_exactly_complete(AssetStatus::COMPLETED_WITH_ERROR));
    EXPECT_TRUE(is_exactly_complete(AssetStatus::COMPLETE | AssetStatus::ML_UPLOADED |
                                    AssetStatus::CLOUD_UPLOADED));
    EXPECT_FALSE(has_all_stage_bits(AssetStatus::ASSESSED));
}

}  // namespace
}  // namespace tavo::engine::scan::project
