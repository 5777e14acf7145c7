// Sorting manifest components into resolved and to-be-downloaded, with the fingerprint
// shortcut.

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "ml/model_delivery/verifier.hpp"
#include "ml/tests/delivery_fixtures.hpp"

namespace tavo::ml::model_delivery {
namespace {

namespace fs = std::filesystem;
using testing::component_for;
using testing::write_file;

TEST(DigestTest, HexAndComparison) {
    struct Case {
        std::string input;
        std::string hex;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    };
    for (const auto& c : cases) EXPECT_EQ(testing::sha256_hex(c.input), c.hex);
    // Fed in pieces that straddle the block size, the digest is the same as in one go.
    const std::string large(200'000, 'a');
    Sha256 split;
    split.update(large.data(), 70'001);
    split.update(large.data() + 70'001, large.size() - 70'001);
    EXPECT_EQ(hex_digest(split.finish()), testing::sha256_hex(large));

    EXPECT_TRUE(digest_matches("ab0f", "AB0F"));
    EXPECT_TRUE(digest_matches("ab0f", "ab0f"));
    EXPECT_FALSE(digest_matches("ab0f", "ab0f "));
    EXPECT_FALSE(digest_matches("ab0f", "ab0e"));
    EXPECT_FALSE(digest_matches("", "a"));
}

class VerifierTest : public testing::TempDirTest {
  protected:
    ModelDirs dirs() const {
        ModelDirs d;
        d.user_data_dir = dir_ / "user";
        d.binary_dir = dir_ / "bin";
        return d;
    }
    fs::path user_file(std::string_view id) const {
        return dir_ / "user" / (std::string(id) + "_b.nml");
    }
};

TEST_F(VerifierTest, SortsComponentsAndRecordsFingerprints) {
    const std::string gaze = "gaze model bytes";
    const std::string pose = "pose model bytes";
    write_file(user_file("gaze"), gaze);
    write_file(user_file("pose_estimation"), "damaged!");            // wrong size
    write_file(user_file("body_detection"), "same size but wrong");  // wrong digest
    auto body = component_for("body_detection", "same size but rong");
    body.size = 19;
    auto upper = component_for("gaze", gaze);
    for (char& c : upper.sha256) c = static_cast<char>(std::toupper(c));
    const std::vector<Component> components = {
        upper,
        component_for("pose_estimation", pose),
        body,
        component_for("face_embedding_v2", "absent"),
        component_for("no_such_model", "x"),
    };

    base::log::ScopedCapture capture(base::log::Level::Debug);
    const auto r = verify_all(components, dirs(), dir_ / "user", {});
    ASSERT_EQ(r.outcomes.size(), 4u);  // the unknown component has no outcome
    EXPECT_EQ(r.outcomes[0], VerifyOutcome(Resolved{"gaze", user_file("gaze")}));
    for (std::size_t i = 1; i < 4; ++i) {
        const auto* needed = std::get_if<NeedsDownload>(&r.outcomes[i]);
        ASSERT_NE(needed, nullptr) << i;
        EXPECT_EQ(needed->download.id, components[i].id);
        EXPECT_EQ(needed->download.sha256, components[i].sha256);
        EXPECT_EQ(needed->download.path, components[i].path);
        EXPECT_EQ(needed->download.size, components[i].size);
        EXPECT_EQ(needed->download.destination, user_file(components[i].id));
    }
    ASSERT_EQ(r.cache.size(), 1u);
    EXPECT_EQ(r.cache.at("gaze").size, gaze.size());
    EXPECT_EQ(r.cache.at("gaze").sha256, testing::sha256_hex(gaze));

    EXPECT_TRUE(capture->contains(
        base::log::Level::Warn,
        "Manifest references unknown component no_such_model — skipping (no AiModel registered)"));
    EXPECT_TRUE(capture->contains(base::log::Level::Warn,
                                  "Component pose_estimation present at " +
                                      user_file("pose_estimation").string() +
                                      " but failed verification — will redownload"));
    EXPECT_TRUE(capture->contains(base::log::Level::Warn, "Component body_detection present at"));
    EXPECT_TRUE(capture->contains(base::log::Level::Debug,
                                  "Component face_embedding_v2 not present — will download"));
    EXPECT_TRUE(capture->contains(base::log::Level::Debug, "Component gaze resolved at "));
}

TEST_F(VerifierTest, UnreadableFileIsQueued) {
    fs::create_directories(user_file("gaze"));  // a folder is not found as a model file
    const auto component = component_for("gaze", "bytes");
    auto r = verify_all({component}, dirs(), dir_ / "user", {});
    ASSERT_EQ(r.outcomes.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<NeedsDownload>(r.outcomes[0]));

    // A file that can be found but not read: a FIFO with nobody writing would block, so
    // a dangling-after-resolve case is simulated by a file without read permission only
    // where permissions hold (not as root).
    if (::geteuid() != 0) {
        fs::remove(user_file("gaze"));
        write_file(user_file("gaze"), "bytes");
        fs::permissions(user_file("gaze"), fs::perms::none);
        base::log::ScopedCapture capture(base::log::Level::Warn);
        r = verify_all({component}, dirs(), dir_ / "user", {});
        EXPECT_TRUE(std::holds_alternative<NeedsDownload>(r.outcomes[0]));
        EXPECT_TRUE(capture->contains(base::log::Level::Warn, "verification failed at"));
        fs::permissions(user_file("gaze"), fs::perms::owner_all);
    }
}

TEST_F(VerifierTest, FingerprintShortcutSkipsHashingOnlyForTheSameFileAndManifest) {
    const std::string bytes = "model";
    write_file(user_file("gaze"), bytes);
    const auto component = component_for("gaze", bytes);
    const auto first = verify_all({component}, dirs(), dir_ / "user", {});
    ASSERT_EQ(first.cache.size(), 1u);

    // Same size, same time, different bytes: the shortcut trusts the fingerprint.
    write_file(user_file("gaze"), "MODEL");
    const auto fp = first.cache.at("gaze");
    const auto ns = fp.mtime.time_since_epoch().count();
    const struct timespec times[2] = {
        {0, UTIME_OMIT},
        {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)}};
    ASSERT_EQ(::utimensat(AT_FDCWD, user_file("gaze").c_str(), times, 0), 0);
    auto again = verify_all({component}, dirs(), dir_ / "user", first.cache);
    EXPECT_TRUE(std::holds_alternative<Resolved>(again.outcomes[0]));
    EXPECT_EQ(again.cache, first.cache);

    // A manifest that now asks for other bytes under the same id is not satisfied by the
    // old fingerprint: the file is hashed and found wrong.
    const auto updated = component_for("gaze", "new model");
    auto renewed = verify_all({updated}, dirs(), dir_ / "user", first.cache);
    EXPECT_TRUE(std::holds_alternative<NeedsDownload>(renewed.outcomes[0]));
    EXPECT_TRUE(renewed.cache.empty());

    // Touching the file (new time) makes it hashed again: the changed bytes fail.
    const struct timespec later[2] = {{0, UTIME_OMIT}, {1'800'000'000, 5}};
    ASSERT_EQ(::utimensat(AT_FDCWD, user_file("gaze").c_str(), later, 0), 0);
    auto touched = verify_all({component}, dirs(), dir_ / "user", first.cache);
    EXPECT_TRUE(std::holds_alternative<NeedsDownload>(touched.outcomes[0]));

    // Restored bytes with a new time: hashed, intact, fingerprint refreshed.
    write_file(user_file("gaze"), bytes);
    ASSERT_EQ(::utimensat(AT_FDCWD, user_file("gaze").c_str(), later, 0), 0);
    auto refreshed = verify_all({component}, dirs(), dir_ / "user", first.cache);
    EXPECT_TRUE(std::holds_alternative<Resolved>(refreshed.outcomes[0]));
    EXPECT_EQ(refreshed.cache.at("gaze").mtime.time_since_epoch().count(),
              1'800'000'000'000'000'005);
}

TEST_F(VerifierTest, BundledModelsAreNeverQueuedForDownload) {
    // `eyes` ships with the engine: present in the binary folder it resolves there,
    // missing it cannot be repaired by a download into the userData folder.
    const std::string bytes = "eyes";
    auto r = verify_all({component_for("eyes", bytes)}, dirs(), dir_ / "user", {});
    ASSERT_EQ(r.outcomes.size(), 1u);
    const auto* skipped = std::get_if<NotDeliverable>(&r.outcomes[0]);
    ASSERT_NE(skipped, nullptr);
    EXPECT_EQ(skipped->id, "eyes");

    write_file(dir_ / "bin" / "eyes_b.nml", bytes);
    r = verify_all({component_for("eyes", bytes)}, dirs(), dir_ / "user", {});
    EXPECT_EQ(r.outcomes[0], VerifyOutcome(Resolved{"eyes", dir_ / "bin" / "eyes_b.nml"}));
}

}  // namespace
}  // namespace tavo::ml::model_delivery
