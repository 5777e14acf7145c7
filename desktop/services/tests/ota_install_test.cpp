/*
 * Installs packages from a local HTTP server over an installation labelled "old" and checks files,
 * events, relaunch and exit status. The tests put the manifest straight into the state, so neither
 * the check nor the signature is involved. install_update then downloads into a working folder
 * beside the installation, verifies, unpacks and swaps the folders. A failure must leave the old
 * files in place and the working folder gone, except when the old installation cannot be moved
 * back. The last test calls the archive listing check directly.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <random>

#include <fmt/format.h>

#include "desktop/engine/engine_child.hpp"
#include "desktop/services/app_bundle.hpp"
#include "desktop/services/ota_commands.hpp"
#include "desktop/services/ota_installer.hpp"
#include "desktop/services/tests/ota_fixtures.hpp"
#include "desktop/services/tests/update_test_server.hpp"
#include "desktop/tests/fake_app.hpp"
#include "desktop/tests/fixtures.hpp"

namespace tavo::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::HttpAnswer;
using testing::PackageEntry;
using testing::TempDir;
using testing::UpdateTestServer;

// Every test starts from a fresh "old" installation with its own server and state. offer() sets
// the manifest and the served bytes together; a test that wants a faulty transfer changes `answer`
// after that call.
class OtaInstall : public ::testing::Test {
  protected:
    OtaInstall()
        : server([this](const testing::SeenHttpRequest& req) {
              // Both package addresses give the same answer, so what counts is the package that
              // offer() put into the manifest.
              if (req.target == "/v2/raw/updates/full.tar.gz" ||
                  req.target == "/v2/raw/updates/thin.tar.gz")
                  return answer;
              return HttpAnswer{404};
          }) {
        root = dir.path() / "apps" / "tavo-raw";
        testing::make_installation(root, "old");
        settings.service_base_url = server.base_url();
        settings.executable = root / "bin" / "tavo-raw";
        // Keeps the path instead of starting the program, so tests can see whether and with what a
        // relaunch was asked for.
        settings.relaunch = [this](const fs::path& exe) { relaunched.push_back(exe); };
        // With no interval, progress is not held back and a short download still reports its
        // steps.
        settings.progress_interval = std::chrono::milliseconds(0);
        base = update_base_url(server.base_url());
    }
    // A finished install quits the application; the other tests of this process go on.
    ~OtaInstall() override { APP_QUITTING.store(false); }

    // A verified manifest with one package served as `bytes`.
    void offer(const std::string& bytes, bool thin, std::optional<std::uint64_t> size = {},
               std::string sha = {}) {
        // `size` and `sha` change only what the manifest promises, while `bytes` is what gets
        // served. Left out, both are computed from `bytes`, so the promise is true by default.
        OtaManifest m;
        m.version = "2.3.0";
        // A thin package is chosen only when this digest equals that of the installed engine, so
        // it is computed from the installation; a full package gets one that does not match.
        m.engine_sha256 = thin ? *engine_fingerprint(root) : std::string(64, 'c');
        OtaPackage p{base + (thin ? "thin.tar.gz" : "full.tar.gz"),
                     sha.empty() ? testing::sha256_hex(bytes) : sha, size.value_or(bytes.size())};
        if (thin) {
            m.app_package = p;
        } else {
            m.full_package = p;
        }
        // Replaces the whole manifest, so a package from an earlier offer cannot remain beside the
        // new one.
        state.manifest = m;
        answer = HttpAnswer{200, bytes};
    }
    std::string install_error() {
        auto r = install_update(*app, state, settings);
        EXPECT_FALSE(r.ok());
        return r.ok() ? std::string() : r.error().message();
    }
    // The working folders beside the installation.
    std::vector<std::string> work_folders() {
        // The installation itself also lies in this folder and is filtered out by the prefix.
        std::vector<std::string> out;
        for (const std::string& name : testing::list_names(root.parent_path()))
            if (name.starts_with(".tavo-raw-ota-")) out.push_back(name);
        return out;
    }
    std::vector<std::string> phases() {
        // Keeps the order in which the events were sent, so a test can look at the last steps by
        // position.
        std::vector<std::string> out;
        for (const auto& [name, payload] : app->events())
            if (name == "tavo:ota:progress") out.push_back(payload["phase"].get<std::string>());
        return out;
    }

    TempDir dir{"ota-install"};
    fs::path root;
    // Declared before the server, whose handler reads it, and so destroyed after it.
    HttpAnswer answer{404};
    UpdateTestServer server;
    OtaSettings settings;
    OtaState state;
    std::string base;
    std::shared_ptr<testing::FakeApp> app = std::make_shared<testing::FakeApp>();
    std::vector<fs::path> relaunched;
};

TEST_F(OtaInstall, AFullPackageReplacesTheInstallationAndQuits) {
    const std::string package = testing::make_package(testing::installation_entries("new", false));
    // The manifest's digest is given in upper case to show that the comparison ignores case.
    std::string upper = testing::sha256_hex(package);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    offer(package, false, {}, upper);

    auto r = install_update(*app, state, settings);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(testing::read_file(root / "share/tavo-raw/bundle.json"), "{\"label\":\"new\"}");
    EXPECT_EQ(testing::read_file(root / "lib/tavo-raw/revera-engine/tavo-revera-engine"),
              "engine new");
    // The link must arrive as a link with its own text, not as a copy of its target.
    EXPECT_EQ(fs::read_symlink(root / "share/tavo-raw/current"), "bundle.json");
    EXPECT_NE(fs::status(root / "bin/tavo-raw").permissions() & fs::perms::owner_exec,
              fs::perms::none);
    EXPECT_EQ(relaunched, std::vector<fs::path>{root / "bin" / "tavo-raw"});
    EXPECT_EQ(app->exit_status(), 0);
    EXPECT_TRUE(app_quitting());
    // The flag is released after a success too, although the application is about to quit.
    EXPECT_FALSE(state.installing);
    // The previous installation is kept in the working folder.
    const auto work = work_folders();
    ASSERT_EQ(work.size(), 1u);
    EXPECT_EQ(testing::read_file(root.parent_path() / work[0] /
                                 "previous.app/share/tavo-raw/bundle.json"),
              "{\"label\":\"old\"}");

    const auto events = app->events();
    // The least possible is one event for each phase: downloading, verifying and installing. How
    // many downloading events come in between depends on how the data arrives.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().second,
              json({{"phase", "downloading"}, {"downloaded", 0}, {"total", package.size()}}));
    const auto p = phases();
    // Indexing from the end keeps this independent of the number of downloading events.
    EXPECT_EQ(p[p.size() - 2], "verifying");
    EXPECT_EQ(
        events.back().second,
        json({{"phase", "installing"}, {"downloaded", package.size()}, {"total", package.size()}}));
}

TEST_F(OtaInstall, AThinPackageGetsTheRunningEngine) {
    // The package holds no engine files, so "engine old" beside the "new" bundle below proves that
    // they were taken from the installation being replaced.
    offer(testing::make_package(testing::installation_entries("new", true)), true);
    auto r = install_update(*app, state, settings);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(testing::read_file(root / "share/tavo-raw/bundle.json"), "{\"label\":\"new\"}");
    EXPECT_EQ(testing::read_file(root / "lib/tavo-raw/revera-engine/tavo-revera-engine"),
              "engine old");
    EXPECT_EQ(testing::read_file(root / "lib/tavo-raw/revera-engine/libonnxruntime.so.1"),
              "runtime old");
    // The execute bit has to come along with the engine file, or the new installation could not
    // start it.
    EXPECT_NE(fs::status(root / "lib/tavo-raw/revera-engine/tavo-revera-engine").permissions() &
                  fs::perms::owner_exec,
              fs::perms::none);
}

// Each step fixes the previous obstacle and sets up the next, so the messages belong to one cause
// each. No step may reach the download.
TEST_F(OtaInstall, RefusalsBeforeAnythingChanges) {
    EXPECT_EQ(install_error(), "Vui lòng kiểm tra bản cập nhật trước khi cài đặt.");
    EXPECT_FALSE(state.installing);

    const std::string package = testing::make_package(testing::installation_entries("new", false));
    offer(package, false);
    // Equal to the running version. The install compares the versions again and does not rely on
    // the check having done so.
    state.manifest->version = "2.2.0";
    EXPECT_EQ(install_error(), "Ứng dụng đã ở phiên bản mới nhất.");

    offer(package, false);
    // No "bin" folder and no marker here, so this executable belongs to no installation.
    settings.executable = dir.path() / "tavo-raw";
    EXPECT_EQ(install_error(), "Cập nhật OTA chỉ chạy trên bản Tavo Raw đã cài đặt.");
    settings.executable = root / "bin" / "tavo-raw";

    state.manifest->full_package.reset();
    // offer() gave the manifest an engine digest that does not match this installation, so the
    // thin package cannot be used.
    state.manifest->app_package = OtaPackage{base + "thin.tar.gz", std::string(64, 'a'), 1};
    EXPECT_EQ(install_error(), "Không tìm thấy gói cập nhật tương thích cho máy này.");

    // Another install runs: this one ends at once and leaves that one's flag set.
    offer(package, false);
    state.installing = true;
    EXPECT_EQ(install_error(), "Đang cài đặt bản cập nhật, vui lòng chờ.");
    EXPECT_TRUE(state.installing);
    // Cleared by hand, because the refused call rightly did not touch a flag that it had not set.
    state.installing = false;

    EXPECT_TRUE(work_folders().empty());
    // No request was sent in any of these steps, so the refusals come before the network is used.
    EXPECT_TRUE(server.seen().empty());
    EXPECT_FALSE(app->exit_status());
}

TEST_F(OtaInstall, DownloadFaultsRemoveTheWorkingFolderAndKeepTheInstallation) {
    const std::string package = testing::make_package(testing::installation_entries("new", false));
    // `arrange` runs just before its install, because the cases share the fixture's manifest and
    // answer.
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string error;
    };
    // In the first two cases the digest is that of the served bytes, so only the length is wrong.
    // Too many bytes are reported as such, while a download that ends one byte short gets the same
    // message as a wrong digest. In the last case size and digest are both right, and the fault
    // shows only when the archive is read.
    const std::vector<Case> cases = {
        {"one byte more", [&] { offer(package + "x", false, package.size()); },
         "Gói tải về vượt quá kích thước khai báo"},
        {"one byte less",
         [&] { offer(package.substr(0, package.size() - 1), false, package.size()); },
         "Mã kiểm tra SHA-256 gói cập nhật không khớp"},
        {"other digest", [&] { offer(package, false, {}, std::string(64, 'e')); },
         "Mã kiểm tra SHA-256 gói cập nhật không khớp"},
        {"status",
         [&] {
             offer(package, false);
             // Set after offer(), which replaces the whole answer with a 200.
             answer.status = 500;
         },
         "Tải gói cập nhật lỗi HTTP 500"},
        {"broken off",
         [&] {
             offer(package, false);
             answer.cut_after = 10;
         },
         "Mất kết nối khi tải: "},
        {"not an archive", [&] { offer(std::string(300, 'z'), false); },
         "Gói nén cập nhật bị hỏng"},
    };
    for (const Case& c : cases) {
        c.arrange();
        const std::string error = install_error();
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.what << ": " << error;
        // The working folder must be gone and the flag released after each case, since the next
        // case installs over the same root.
        EXPECT_TRUE(work_folders().empty()) << c.what;
        EXPECT_EQ(testing::read_file(root / "share/tavo-raw/bundle.json"), "{\"label\":\"old\"}");
        EXPECT_FALSE(state.installing);
    }
    EXPECT_FALSE(app->exit_status());
    EXPECT_TRUE(relaunched.empty());
}

TEST_F(OtaInstall, HostileArchivesAreRefusedBeforeUnpacking) {
    // Adds the bad entries to the end of a complete package. The rest of the archive is valid, so
    // the refusal must come from the added entry.
    auto entries = [](std::vector<PackageEntry> extra) {
        auto out = testing::installation_entries("new", false);
        out.insert(out.end(), extra.begin(), extra.end());
        return out;
    };
    struct Case {
        std::vector<PackageEntry> entries;
        std::string error;
    };
    // Link targets count from the folder of the link: for tavo-raw/out, the first ".." of
    // "../../x" reaches the folder above the root and the second goes one further. An absolute
    // target and a hard link to "../x" leave the root as well. An archive without entries has its
    // own message.
    const std::vector<Case> cases = {
        {entries({{"tavo-raw/../escaped", "x"}}),
         "archive contains parent traversal: tavo-raw/../escaped"},
        {entries({{"/tmp/escaped", "x"}}), "archive contains absolute path: /tmp/escaped"},
        {entries({{"other/x", "x"}}), "archive contains unexpected root entry: other/x"},
        {entries({{"tavo-raw/out", "", PackageEntry::Symlink, "../../x"}}),
         "archive contains a link leaving its root: tavo-raw/out"},
        {entries({{"tavo-raw/abs", "", PackageEntry::Symlink, "/etc"}}),
         "archive contains a link leaving its root: tavo-raw/abs"},
        {entries({{"tavo-raw/hard", "", PackageEntry::Hardlink, "../x"}}),
         "archive contains a link leaving its root: tavo-raw/hard"},
        {{}, "archive is empty"},
    };
    for (const Case& c : cases) {
        offer(testing::make_package(c.entries), false);
        EXPECT_EQ(install_error(), c.error);
        EXPECT_TRUE(work_folders().empty());
        // This is where "../escaped" would land if it were unpacked beside the installation.
        EXPECT_FALSE(fs::exists(dir.path() / "apps" / "escaped"));
        EXPECT_EQ(testing::read_file(root / "share/tavo-raw/bundle.json"), "{\"label\":\"old\"}");
    }
    // A link inside the root is fine, and so is a package without the layout refused
    // after unpacking.
    auto no_program = testing::installation_entries("new", false);
    // The second entry is bin/tavo-raw; this depends on the order in installation_entries.
    no_program.erase(no_program.begin() + 1);
    offer(testing::make_package(no_program), false);
    EXPECT_EQ(install_error(), "Chữ ký bản cập nhật không hợp lệ");
    EXPECT_TRUE(work_folders().empty());
}

TEST_F(OtaInstall, AChainOfLinksLeavingTheRootIsRefused) {
    // Each link's text stays inside the root, but "d1" is the root itself, so "d1/.." is the
    // folder above it; a thin package's engine folder reached through the chain would have
    // received the running engine's files outside the new installation.
    struct Case {
        const char* what;
        std::vector<PackageEntry> links;
        std::string error;
    };
    // Judged by its text alone, "d1/.." goes one step down and one up and ends at the root, so the
    // links must be followed to see where it leads. In the second case the target does not exist,
    // so the check cannot depend on finding it.
    const std::vector<Case> cases = {
        {"two links",
         {{"tavo-raw/d1", "", PackageEntry::Symlink, "."},
          {"tavo-raw/d2", "", PackageEntry::Symlink, "d1/.."}},
         "archive contains a link leaving its root: tavo-raw/d2"},
        {"a link to nothing yet, through the chain",
         {{"tavo-raw/d1", "", PackageEntry::Symlink, "."},
          {"tavo-raw/lib", "", PackageEntry::Symlink, "d1/../outside"}},
         "archive contains a link leaving its root: tavo-raw/lib"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto entries = testing::installation_entries("new", true);
        // The engine folder's parents come from the links, not from the package.
        std::erase_if(entries, [](const PackageEntry& e) {
            return e.name.find("tavo-raw/lib") != std::string::npos;
        });
        entries.insert(entries.end(), c.links.begin(), c.links.end());
        offer(testing::make_package(entries), true);
        EXPECT_EQ(install_error(), c.error);
        EXPECT_TRUE(work_folders().empty());
        EXPECT_EQ(testing::read_file(root / "share/tavo-raw/bundle.json"), "{\"label\":\"old\"}");
        EXPECT_FALSE(app->exit_status());
    }
    // Links that stay inside, followed through each other, are kept.
    auto entries = testing::installation_entries("new", false);
    entries.push_back({"tavo-raw/d1", "", PackageEntry::Symlink, "."});
    // d1 is the root, so the path goes to share, back to the root and to share again. d2 therefore
    // means root/share, and d2/tavo-raw/bundle.json is the real bundle.json.
    entries.push_back({"tavo-raw/d2", "", PackageEntry::Symlink, "d1/share/../share"});
    offer(testing::make_package(entries), false);
    auto r = install_update(*app, state, settings);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(testing::read_file(root / "d2/tavo-raw/bundle.json"), "{\"label\":\"new\"}");
}

TEST_F(OtaInstall, AFailedSwapPutsThePreviousInstallationBack) {
    offer(testing::make_package(testing::installation_entries("new", false)), false);
    int moves = 0;
    // Stands in for the rename and returns 0 or an errno value. The first move takes the old
    // installation aside, the second brings the new one in and fails here, and the third is real
    // again and puts the old one back.
    settings.rename_folder = [&moves](const fs::path& from, const fs::path& to) {
        ++moves;
        if (moves == 2) return EXDEV;  // the new installation cannot be moved into place
        return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    };
    EXPECT_EQ(install_error().rfind("Không thể hoàn tất cài đặt: ", 0), 0u);
    EXPECT_EQ(testing::read_file(root / "share/tavo-raw/bundle.json"), "{\"label\":\"old\"}");
    EXPECT_TRUE(work_folders().empty());

    // When even the way back fails, the previous installation's only copy stays.
    moves = 0;
    settings.rename_folder = [&moves](const fs::path& from, const fs::path& to) {
        ++moves;
        // From the second move on everything fails, so the old installation stays where the first
        // move put it.
        if (moves >= 2) return EXDEV;
        return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    };
    const std::string error = install_error();
    // The message must say where the old copy is, because its usual place is now empty.
    EXPECT_NE(error.find("Bản cài đặt cũ được giữ tại"), std::string::npos) << error;
    const auto work = work_folders();
    // The one failure after which the working folder must not be removed: it holds the previous
    // installation.
    ASSERT_EQ(work.size(), 1u);
    EXPECT_EQ(testing::read_file(root.parent_path() / work[0] /
                                 "previous.app/share/tavo-raw/bundle.json"),
              "{\"label\":\"old\"}");
    EXPECT_FALSE(app->exit_status());
}

TEST_F(OtaInstall, DownloadProgressIsThrottled) {
    auto timed = std::make_shared<testing::FakeApp>();
    app = timed;
    settings.progress_interval = std::chrono::milliseconds(120);
    auto entries = testing::installation_entries("new", false);
    std::string noise;
    // The fixed seed gives the same bytes on every run.
    std::mt19937 random(7);  // bytes gzip cannot shrink
    for (int i = 0; i < 300000; ++i) noise.push_back(static_cast<char>(random() & 0xff));
    entries.emplace_back("./tavo-raw/share/tavo-raw/data.bin", noise);
    offer(testing::make_package(entries), false);
    // Set after offer(), which resets the answer. 300000 bytes in pieces of 4096 make about 73
    // pieces; with 8 ms between them the download lasts over half a second, long enough for
    // several reports 120 ms apart.
    answer.chunk = 4096;
    answer.pause = std::chrono::milliseconds(8);
    ASSERT_TRUE(install_update(*app, state, settings).ok());

    const auto events = timed->events();
    const auto times = timed->event_times();
    ASSERT_EQ(events.size(), times.size());
    EXPECT_EQ(events.front().second["downloaded"], 0);
    std::optional<std::chrono::steady_clock::time_point> last;
    int downloading = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        // Only the gaps between downloading events are throttled; the later phases may follow at
        // once.
        if (events[i].second["phase"] != "downloading") continue;
        ++downloading;
        // Less a margin for the recorder's own thread being late on a busy machine; an
        // unthrottled download would send one every 8 ms.
        if (last) EXPECT_GE(times[i] - *last, std::chrono::milliseconds(100));
        last = times[i];
    }
    // Makes sure that gaps were measured at all; with a single event the loop would compare
    // nothing.
    EXPECT_GE(downloading, 3);
}

TEST(OtaListing, EntriesMustStayInOneRoot) {
    // An empty message means that the listing is accepted. "./" in front, CRLF line ends and blank
    // lines are allowed, and ".." is refused even where it would stay inside the root. The root
    // name must match as a whole, so "tavo-rawx" fails. With several bad lines the first one is
    // reported: "/abs" and not "..".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"./tavo-raw/bin/tavo-raw\n", ""},
        {"tavo-raw\ntavo-raw/x\r\n\n  \n", ""},
        {"tavo-raw/../x\n", "archive contains parent traversal: tavo-raw/../x"},
        {"./tavo-raw/a/..\n", "archive contains parent traversal: ./tavo-raw/a/.."},
        {"/etc/x\n", "archive contains absolute path: /etc/x"},
        {"\\x\n", "archive contains absolute path: \\x"},
        {"./\n", "archive contains unexpected root entry: ./"},
        {"Other.app/\n", "archive contains unexpected root entry: Other.app/"},
        {"tavo-rawx/y\n", "archive contains unexpected root entry: tavo-rawx/y"},
        {"tavo-raw/ok\n/abs\n..\n", "archive contains absolute path: /abs"},
        {"\n \n\r\n", "archive is empty"},
    };
    for (const auto& [listing, error] : cases) {
        auto r = validate_update_archive_listing(listing);
        EXPECT_EQ(r.ok() ? std::string() : r.error().message(), error) << listing;
    }
}

}  // namespace
}  // namespace tavo::desktop
