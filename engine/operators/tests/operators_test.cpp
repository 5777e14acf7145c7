/*
 * Checks how the operators are put together. The bundle tests start from a complete builder and
 * empty slots in it, so that building either names the missing operator or hands over the very
 * same objects. The other tests cover a projects operator whose cover folder cannot be made, and
 * an edit operator that needs settings and can be installed in its slot once. Helpers supply the
 * inputs: a shared scratch folder for files, and a database in a folder of its own for each edit
 * test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/log.hpp"
#include "base/tests/temp_dir.hpp"
#include "engine/analytics/analytics.hpp"
#include "engine/operators/edit_operator.hpp"
#include "engine/operators/lightroom_plugin.hpp"
#include "engine/operators/operator_bundle.hpp"
#include "engine/tests/edit_operator_fixture.hpp"

namespace tavo::engine::operators {
namespace {

// Folders of this test binary's own, removed when it exits.
const ::tavo::base::testing::TempDir& scratch() {
    // Built on the first call and shared by the callers after it, so tests that use it must pick
    // different file names.
    static const ::tavo::base::testing::TempDir dir("operators");
    return dir;
}

// The operators get null databases and scanners because the bundle tests look at pointers and
// error messages and call nothing that would use them.
OperatorBundleBuilder full_builder() {
    OperatorBundleBuilder b;
    b.project = std::shared_ptr<ProjectsOperator>(
        new ProjectsOperator(nullptr, nullptr, scratch().file("covers-bundle"), nullptr,
                             base::mpsc::unbounded<base::Uuid>().first));
    b.assets = std::make_shared<AssetsOperator>(
        nullptr, nullptr, nullptr, base::mpsc::unbounded<scan::scanner::AssetsRequest>().first);
    b.faces = std::make_shared<FacesOperator>(nullptr);
    b.ingest = std::make_shared<IngestOperator>(nullptr, nullptr);
    b.people = std::make_shared<PeopleOperator>(nullptr);
    return b;
}

TEST(OperatorBundle, FirstEmptySlotInOrderIsReported) {
    struct Case {
        void (*clear)(OperatorBundleBuilder&);
        const char* message;
    };
    // The slots are checked in the order project, assets, faces, ingest, people. Emptying the
    // whole builder therefore reports the project, and the case without faces and people reports
    // faces.
    const std::vector<Case> cases = {
        {[](OperatorBundleBuilder& b) { b = {}; }, "Project Operator not set for Operator bundle"},
        {[](OperatorBundleBuilder& b) { b.assets.reset(); },
         "Assets Operator not set for Operator bundle"},
        {[](OperatorBundleBuilder& b) {
             b.faces.reset();
             b.people.reset();
         },
         "Faces Operator not set for Operator bundle"},
        {[](OperatorBundleBuilder& b) { b.ingest.reset(); },
         "Ingest Operator not set for Operator bundle"},
        {[](OperatorBundleBuilder& b) { b.people.reset(); },
         "People Operator not set for Operator bundle"},
    };
    for (const auto& c : cases) {
        // A fresh builder for each case, since build() consumes the one it is given.
        auto b = full_builder();
        c.clear(b);
        auto built = OperatorBundle::build(std::move(b));
        ASSERT_FALSE(built.ok());
        EXPECT_EQ(built.error().message(), c.message);
    }
}

TEST(OperatorBundle, MovesTheSameOperatorsOver) {
    auto b = full_builder();
    // The raw pointers are taken before the move; afterwards b no longer holds the operators.
    auto* project = b.project.get();
    auto* people = b.people.get();
    auto built = OperatorBundle::build(std::move(b));
    ASSERT_TRUE(built.ok());
    EXPECT_EQ(built->project.get(), project);
    EXPECT_EQ(built->people.get(), people);
    const OperatorBundle copy = *built;  // a route group's reference
    EXPECT_EQ(copy.assets.get(), built->assets.get());
}

TEST(ProjectsOperator, CoverCacheOnlyWhenItsFolderCanBeMade) {
    // A plain file stands where a parent folder would be needed, so making "covers" below it fails
    // whatever rights the test runs with.
    const std::string file = scratch().file("not-a-folder");
    {
        std::ofstream(file) << "x";
    }
    // Has to exist before the operator does, as the warning is logged during construction.
    base::log::ScopedCapture capture;
    ProjectsOperator without(nullptr, nullptr, file + "/covers", nullptr, {});
    EXPECT_EQ(without.cover_cache(), nullptr);
    EXPECT_TRUE(capture->contains(
        base::log::Level::Warn,
        "Failed to create project cover cache, project cover images will not be cached!"));
    ProjectsOperator with(nullptr, nullptr, scratch().file("covers-ok"), nullptr, {});
    ASSERT_NE(with.cover_cache(), nullptr);
    // An upper bound is as much as can be checked here: the real target depends on the free space
    // of the machine's disk.
    EXPECT_LE(with.cover_cache()->target_bytes(), kProjectCoverCacheLimit);
}

// A database of the test's own in a folder of its own: the files the pool keeps beside it
// (its log, its backup, the embeddings database) go with the folder when the test ends.
struct TestDbFile {
    // dir must stay declared before path, because members are initialised in declaration order and
    // path is derived from dir.
    explicit TestDbFile(const std::string& name) : dir(name), path(dir.file("data.db")) {}
    ::tavo::base::testing::TempDir dir;
    std::string path;
};

::tavo::db::ConnectionPool test_pool(const TestDbFile& file) {
    auto pool = ::tavo::db::build_db_pool(file.path);
    EXPECT_TRUE(pool.ok()) << pool.error().chain();
    return std::move(*pool);
}

EditOperatorInputs edit_inputs(::tavo::db::ConnectionPool pool) {
    // Static so that the executor stored in the inputs stays valid for as long as an operator may
    // hold it. Nothing here runs this context.
    static boost::asio::io_context runtime;
    EditOperatorInputs in;
    in.notifier = sse::SseNotifier::create(base::StopToken{});
    in.scanner = engine::testing::idle_scanner();
    in.settings = std::make_shared<scan::EditEnvironment>();
    in.ml_pool = runtime.get_executor();
    in.lightroom_plugin = LightroomPlugin::create();
    in.pool = std::move(pool);
    in.analytics = std::make_shared<analytics::AnalyticsSender>();
    return in;
}

TEST(EditModelLoaderSlot, WrittenOnce) {
    auto slot = std::make_shared<scan::EditModelLoaderSlot>();
    const TestDbFile file("edit-slot");
    auto pool = test_pool(file);
    auto first = EditOperator::create(edit_inputs(pool));
    auto second = EditOperator::create(edit_inputs(pool));
    ASSERT_TRUE(first.ok() && second.ok());
    // The first install wins. The second returns false and leaves the slot as it was, which the
    // pointer comparison confirms.
    EXPECT_TRUE(slot->install(*first));
    EXPECT_FALSE(slot->install(*second));
    EXPECT_EQ(slot->get().get(), first->get());
}

TEST(EditOperator, NeedsItsSettings) {
    const TestDbFile file("edit-settings");
    auto inputs = edit_inputs(test_pool(file));
    // The other inputs are as in the test above, where creation succeeds, so the failure comes
    // from the settings.
    inputs.settings = nullptr;
    EXPECT_FALSE(EditOperator::create(std::move(inputs)).ok());
}

}  // namespace
}  // namespace tavo::engine::operators
