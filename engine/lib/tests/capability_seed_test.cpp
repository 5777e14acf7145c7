/*
 * Seeds capabilities twice over a temporary directory, first empty and then holding one model
 * file, and checks that the file's arrival switches on people_filter and is reported as a single
 * change.
 */
#include "engine/lib/capability_seed.hpp"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "engine/lib/startup_jobs.hpp"

namespace tavo::engine::lib {
namespace {
namespace fs = std::filesystem;

TEST(CapabilitySeed, ModelFilesOnDiskMakeTheirCapabilitiesAvailable) {
    // The process id keeps parallel runs apart, and the removal below clears leftovers from an
    // aborted run that had the same id.
    const fs::path dir = fs::temp_directory_path() / ("tavo-seed-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    ModelSearchRoots roots;
    roots.user_data_dir = dir / "user";
    roots.binary_dir = dir / "missing";  // an absent root only hides its models
    fs::create_directories(roots.user_data_dir);

    capabilities::Capabilities caps(capabilities::PlatformInfo{},
                                    capabilities::PlatformRequirements::MetByBuild);
    seed_capabilities(caps, roots);
    EXPECT_FALSE(caps.has("people_filter"));

    // The unnamed stream closes at the end of this statement, so the file is complete before the
    // second seeding.
    std::ofstream(roots.user_data_dir / "face_embedding_v2_b.nml") << "x";
    const auto changes = seed_capabilities(caps, roots);
    EXPECT_TRUE(caps.has("people_filter"));
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].name, "people_filter");
    EXPECT_EQ(present_capability_models(model_dirs_from(roots)),
              std::vector<std::string>{"face_embedding_v2"});
    fs::remove_all(dir);
}

}  // namespace
}  // namespace tavo::engine::lib
