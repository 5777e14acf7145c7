/*
 * Runs the update check against a local HTTP server and compares the resulting JSON, messages and
 * stored state with fixed expectations. A fixture test first sets what the server answers, usually
 * by signing a manifest with the test's own key, then calls check_for_update with settings and a
 * state that it can inspect afterwards. The command tests take the same path through a FakeApp,
 * where the state lives in the application and the settings are process-wide. Manifest
 * verification, version and key parsing, the engine fingerprint and the installation finder are
 * also called directly, without a request.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "desktop/engine/engine_child.hpp"
#include "desktop/services/app_bundle.hpp"
#include "desktop/services/ota_commands.hpp"
#include "desktop/services/release_trust_keys.hpp"
#include "desktop/services/tests/ota_fixtures.hpp"
#include "desktop/services/tests/update_test_server.hpp"
#include "desktop/tests/fake_app.hpp"
#include "desktop/tests/fixtures.hpp"

namespace tavo::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using testing::HttpAnswer;
using testing::TempDir;
using testing::UpdateTestServer;

// The server hands out `answer` at this path alone. A check that asked elsewhere would get 404,
// which reads as "no update" and not as an error.
constexpr const char* kManifestPath = "/v2/raw/updates/linux-x86_64/latest.json";

// Gives each test its own server, key pair, folder and state, so nothing carries over from one
// test to the next. Without a call to install() the configured executable lies outside an
// installation, and without serve() the manifest request ends in 404.
class OtaCheck : public ::testing::Test {
  protected:
    OtaCheck()
        : server([this](const testing::SeenHttpRequest& req) {
              // Both answers are read when the request arrives, so a test can change them between
              // two checks on the same server.
              if (req.target == "/v2/raw/updates/full.tar.gz") return package;
              if (req.target != kManifestPath) return HttpAnswer{404};
              return answer;
          }) {
        // The settings name this server and the public half of `key`; a manifest signed by another
        // key would fail verification.
        settings.service_base_url = server.base_url();
        settings.release_key_text = key.public_hex();
        // Nothing is created at this path and it is in no bin folder, so a newer manifest is
        // reported as "not_bundled" until install() replaces it.
        settings.executable = dir.path() / "outside" / "tavo-raw";
        // Package URLs have to lie below this base to pass verification, which is why the
        // manifests are built from the server's own address.
        base = update_base_url(server.base_url());
    }

    // Serves a manifest signed by the test key.
    void serve(const ordered_json& payload) {
        // The signature covers the exact bytes of payload.dump(). They travel as base64 text
        // inside the outer object, so formatting that object cannot change what was signed.
        answer = HttpAnswer{200, key.sign(payload.dump()).dump()};
    }
    // The message is streamed only when the expectation fails, so error() is not read on a
    // success. After a failure the caller gets a null value, and its comparisons fail instead of
    // reading a missing result.
    ordered_json check_ok() {
        auto r = check_for_update(state, settings);
        EXPECT_TRUE(r.ok()) << r.error().message();
        return r.ok() ? *r : ordered_json();
    }
    // The mirror of check_ok: an unexpected success is recorded and gives an empty string, which
    // then also fails the caller's comparison with a message.
    std::string check_error() {
        auto r = check_for_update(state, settings);
        EXPECT_FALSE(r.ok()) << r->dump();
        return r.ok() ? std::string() : r.error().message();
    }
    // An installation in a writable folder, run from its own executable.
    fs::path install(bool with_runtime = true) {
        // The installation gets the parent folder "apps" to itself, because working folders are
        // placed beside the root and tests list that parent by name.
        const fs::path root = dir.path() / "apps" / "tavo-raw";
        testing::make_installation(root, "old", with_runtime);
        // From here on the check finds an installation, so it can match the engine fingerprint and
        // allow installing.
        settings.executable = root / "bin" / "tavo-raw";
        return root;
    }

    TempDir dir{"ota-check"};
    testing::TestReleaseKey key;
    // The default 404 stands for a service that has published nothing.
    HttpAnswer answer{404};
    HttpAnswer package{404};
    // Declared after the answers its handler reads: members are destroyed in reverse order, so the
    // server goes first and cannot reach an answer that is already gone.
    UpdateTestServer server;
    OtaSettings settings;
    OtaState state;
    std::string base;
};

TEST_F(OtaCheck, NoManifestPublishedIsNoUpdateAndLeavesTheStateAlone) {
    // An empty manifest is put in place so that "left alone" can be told from "cleared"; with no
    // manifest at the start both would look the same.
    state.manifest = OtaManifest{};
    // ordered_json keeps its members as a sequence, so comparing with this object fixes the order
    // of the keys as well as their values.
    const ordered_json expected = {
        {"currentVersion", "2.2.0"}, {"available", false},  {"version", nullptr},
        {"pubDate", nullptr},        {"notes", nullptr},    {"downloadSize", nullptr},
        {"packageKind", nullptr},    {"canInstall", false}, {"installBlockReason", nullptr}};
    EXPECT_EQ(check_ok(), expected);
    EXPECT_TRUE(state.manifest.has_value());
    // One request so far. The count is taken again at the end and must still be one, which proves
    // that the two later checks sent nothing.
    ASSERT_EQ(server.seen().size(), 1u);
    EXPECT_EQ(server.seen()[0].method, "GET");

    // A build without a service or a release key asks nobody and has nothing newer.
    OtaSettings none;
    auto r = check_for_update(state, none);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, expected);
    // The service address is still set here, so the missing key alone is enough to stop the
    // request.
    settings.release_key_text.clear();
    EXPECT_EQ(check_ok(), expected);
    EXPECT_EQ(server.seen().size(), 1u);
}

// The command reads the process-wide settings, and this test sets none. It therefore relies on
// other tests putting back what they change.
TEST_F(OtaCheck, TheCommandAnswersNoUpdateForABuildWithoutService) {
    auto app = std::make_shared<testing::FakeApp>();
    app->states().manage(std::make_shared<OtaState>());
    const auto reply = testing::call(app, "ota_check_update");
    ASSERT_TRUE(reply && reply->outcome.ok()) << (reply ? reply->text() : "");
    EXPECT_EQ((*reply->outcome)["available"], false);
    EXPECT_EQ((*reply->outcome)["currentVersion"], "2.2.0");
    // The check stored no manifest in the managed state, so the install command has nothing to
    // work on and answers that a check must come first.
    const auto install = testing::call(app, "ota_install_update");
    EXPECT_EQ(install->text(), "Vui lòng kiểm tra bản cập nhật trước khi cài đặt.");
}

// Follows one update through both commands: the check verifies the manifest and stores it in the
// managed OtaState, then the install reads it from there, downloads the package and swaps the
// folders.
TEST_F(OtaCheck, TheCommandsCheckThenInstallAsTheFrontEndCallsThem) {
    const fs::path root = install();
    const std::string bytes = testing::make_package(testing::installation_entries("new", false));
    package = HttpAnswer{200, bytes};
    auto payload = testing::manifest_payload("2.4.1", base, std::string(64, 'c'));
    // manifest_payload fills in a made-up digest and size. This package is really downloaded, so
    // the true values must be set before serve() signs the payload; a later change would break the
    // signature.
    payload["fullPackage"]["sha256"] = testing::sha256_hex(bytes);
    payload["fullPackage"]["size"] = bytes.size();
    serve(payload);
    std::vector<fs::path> relaunched;
    // Records the path instead of starting a program, so the test can count the relaunches.
    settings.relaunch = [&relaunched](const fs::path& exe) { relaunched.push_back(exe); };
    // The settings are shared by the whole process. They are put back straight after the last
    // command and before the next ASSERT, because a failing ASSERT leaves the test at once and
    // would skip the restore.
    const OtaSettings before = ota_settings();
    set_ota_settings(settings);

    auto app = std::make_shared<testing::FakeApp>();
    // Both commands must find the same OtaState, since the manifest passes from the check to the
    // install only through it.
    app->states().manage(std::make_shared<OtaState>());
    const auto checked = testing::call(app, "ota_check_update");
    ASSERT_TRUE(checked && checked->outcome.ok()) << (checked ? checked->text() : "");
    EXPECT_EQ((*checked->outcome)["canInstall"], true);
    EXPECT_EQ((*checked->outcome)["packageKind"], "full");
    const auto installed = testing::call(app, "ota_install_update");
    set_ota_settings(before);
    ASSERT_TRUE(installed && installed->outcome.ok()) << (installed ? installed->text() : "");
    // A successful install answers with JSON null; the result shows in the files, the relaunch and
    // the exit status.
    EXPECT_EQ(*installed->outcome, nullptr);
    EXPECT_EQ(testing::read_file(root / "share/tavo-raw/bundle.json"), "{\"label\":\"new\"}");
    EXPECT_EQ(relaunched.size(), 1u);
    EXPECT_EQ(app->exit_status(), 0);
    // The finished install set this process-wide flag. It is cleared so that later tests do not
    // run in an application that counts as quitting.
    APP_QUITTING.store(false);
}

// Goes through failures of the service, the response body and the connection. The manifest stored
// at the start must outlive the faulty answers, so an earlier good check is not lost to a bad one.
TEST_F(OtaCheck, ServiceFailuresAreErrorsThatLeaveTheStateAlone) {
    state.manifest = OtaManifest{};
    answer = HttpAnswer{503, "busy"};
    EXPECT_EQ(check_error(), "UPDATE_HTTP_503");
    // Both known fields are empty, yet the error concerns the shape: the outer object is checked
    // strictly, unknown keys included, before a signature is looked at.
    answer = HttpAnswer{200, "{\"payload\":\"\",\"signature\":\"\",\"extra\":1}"};
    // rfind with position 0 can match only at the very start, so this is a prefix test. The rest
    // of the message is left open.
    EXPECT_EQ(check_error().rfind("Malformed manifest: ", 0), 0u);
    // A repeated key is refused by name, so neither of the two values can silently win.
    answer = HttpAnswer{200, "{\"payload\":\"\",\"payload\":\"\"}"};
    EXPECT_NE(check_error().find("duplicate field `payload`"), std::string::npos);
    answer = HttpAnswer{200, "<html>"};
    EXPECT_EQ(check_error().rfind("Malformed manifest: ", 0), 0u);
    // A body that breaks off is an error, never a shorter manifest.
    answer = HttpAnswer{200, std::string(100, ' ')};
    // The answer announces 200 bytes but carries 100, so the body ends before its declared length.
    answer.declared_length = 200;
    EXPECT_FALSE(check_error().empty());
    EXPECT_TRUE(state.manifest.has_value());

    // The address is taken from the settings at each check, so changing it redirects the next one.
    // Both addresses must give the same error code, with details after it.
    settings.service_base_url = "http://127.0.0.1:1";
    EXPECT_EQ(check_error().rfind("UPDATE_UNREACHABLE: ", 0), 0u);
    settings.service_base_url = "http://updates.example.com";
    EXPECT_EQ(check_error().rfind("UPDATE_UNREACHABLE: ", 0), 0u);
}

// Tests the limit from both sides: 65536 bytes (64 * 1024) are accepted and 65537 are refused.
TEST_F(OtaCheck, TheBodyLimitIs64KiB) {
    const std::string signed_text =
        key.sign(testing::manifest_payload("2.3.0", base, std::string(64, 'c')).dump()).dump();
    // Blanks after a JSON value are legal, so the padding changes the length but not the manifest
    // or its signature. The signed text must be shorter than 65536 bytes, as the unsigned
    // subtraction would otherwise wrap to a huge count.
    answer = HttpAnswer{200, signed_text + std::string(65536 - signed_text.size(), ' ')};
    EXPECT_EQ(check_ok()["available"], true);
    answer.body += " ";
    EXPECT_EQ(check_error(), "Manifest exceeds 64 KB limit");
}

TEST_F(OtaCheck, NewerManifestOutsideAnInstallationIsNotBundled) {
    // 2.10.0 is newer than the running 2.2.0 only when the parts are compared as numbers, since 10
    // > 2; as text "2.10.0" sorts before "2.2.0". The leading "v" is accepted and kept in the
    // reported version.
    serve(testing::manifest_payload("v2.10.0", base, std::string(64, 'c')));
    const ordered_json expected = {{"currentVersion", "2.2.0"},
                                   {"available", true},
                                   {"version", "v2.10.0"},
                                   {"pubDate", "2026-12-01T00:00:00Z"},
                                   {"notes", "Ghi chú"},
                                   {"downloadSize", 900},
                                   {"packageKind", "full"},
                                   {"canInstall", false},
                                   {"installBlockReason", "not_bundled"}};
    EXPECT_EQ(check_ok(), expected);
    // The manifest is stored although this copy cannot install it; the block is only reported in
    // the answer.
    ASSERT_TRUE(state.manifest);
    EXPECT_EQ(state.manifest->version, "v2.10.0");

    // The same version as the running one is not newer, and forgets the stored manifest.
    serve(testing::manifest_payload("2.2.0", base, std::string(64, 'c')));
    // The package is still chosen and reported for an equal version, but with nothing to install
    // there is no block reason either.
    const ordered_json same = check_ok();
    EXPECT_EQ(same["available"], false);
    EXPECT_EQ(same["installBlockReason"], nullptr);
    EXPECT_EQ(same["packageKind"], "full");
    EXPECT_FALSE(state.manifest);
}

// Keeps one installation and changes only the manifest, so the choice between thin, full and no
// package depends on the engine digest and on which packages are offered.
TEST_F(OtaCheck, PackageChoiceFollowsTheRunningEngine) {
    const fs::path root = install();
    const auto fingerprint = engine_fingerprint(root);
    ASSERT_TRUE(fingerprint);
    std::string upper = *fingerprint;
    // Upper-case digits show that the digests are compared without regard to case. The cast to
    // unsigned char is needed because toupper is undefined for negative char values.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    // Working folders of earlier installs go; this process's own and a live one's stay.
    const fs::path apps = root.parent_path();
    // The first number in the folder name is a process id. This folder is the one that must be
    // missing from the list below, even though it holds a previous installation.
    testing::write_file(apps / ".tavo-raw-ota-4194304-17/previous.app/bin/tavo-raw", "old");
    testing::write_file(apps / fmt::format(".tavo-raw-ota-{}-17/update.tar.gz", ::getpid()), "x");
    testing::write_file(apps / ".tavo-raw-ota-1-17/update.tar.gz", "x");  // init runs
    testing::write_file(apps / "other/keep", "x");

    serve(testing::manifest_payload("2.3.0", base, upper));
    ordered_json r = check_ok();
    // Listed after check_ok, because the check itself does the clearing. "other" has no
    // working-folder prefix and is left alone.
    EXPECT_EQ(testing::list_names(apps),
              (std::vector<std::string>{".tavo-raw-ota-1-17",
                                        fmt::format(".tavo-raw-ota-{}-17", ::getpid()), "other",
                                        "tavo-raw"}));
    // The engine digest matches the installed engine, so the package without an engine is enough:
    // 150 is the size of appPackage, where fullPackage has 900.
    EXPECT_EQ(r["packageKind"], "thin");
    EXPECT_EQ(r["downloadSize"], 150);
    EXPECT_EQ(r["canInstall"], true);
    EXPECT_EQ(r["installBlockReason"], nullptr);

    // Another engine: the full package.
    serve(testing::manifest_payload("2.3.0", base, std::string(64, 'c')));
    EXPECT_EQ(check_ok()["packageKind"], "full");

    // Only a thin package for another engine: nothing fits.
    auto only_thin = testing::manifest_payload("2.3.0", base, std::string(64, 'c'));
    // With fullPackage gone and a foreign engine digest, neither package can be used. Kind and
    // size become null and the block reason says why.
    only_thin.erase("fullPackage");
    serve(only_thin);
    r = check_ok();
    EXPECT_EQ(r["packageKind"], nullptr);
    EXPECT_EQ(r["downloadSize"], nullptr);
    EXPECT_EQ(r["canInstall"], false);
    EXPECT_EQ(r["installBlockReason"], "no_compatible_package");
}

TEST_F(OtaCheck, AMissingEngineFileGivesNoFingerprint) {
    // Installs without libonnxruntime.so.1, one of the three files that the fingerprint needs.
    const fs::path root = install(false);
    EXPECT_FALSE(engine_fingerprint(root));
    OtaManifest m;
    m.engine_sha256 = std::string(64, 'c');
    m.app_package = OtaPackage{"a", std::string(64, 'a'), 1};
    // Without a fingerprint nothing can be compared with engine_sha256, so a thin package is never
    // chosen on a guess. A full package brings its own engine and is chosen even when there is no
    // installation at all.
    EXPECT_FALSE(select_ota_package(m, root));
    m.full_package = OtaPackage{"f", std::string(64, 'b'), 2};
    EXPECT_EQ(select_ota_package(m, root)->first, "full");
    EXPECT_EQ(select_ota_package(m, std::nullopt)->first, "full");
}

// Rebuilds the fingerprint by hand: the SHA-256 of name, zero byte and content for three files in
// a fixed order. The input begins with "tavo-revera-engine", a zero byte and "engine old". A
// change in the order or the separator would give another digest, and thin packages would no
// longer match.
TEST_F(OtaCheck, FingerprintCoversNamesAndContents) {
    const fs::path root = install();
    const std::string engine = "engine old", runtime = "runtime old", manifest = "{}";
    std::string fed;
    for (const auto& [name, content] :
         {std::pair<std::string, std::string>{"tavo-revera-engine", engine},
          {"libonnxruntime.so.1", runtime},
          {"manifest.json", manifest}}) {
        fed += name;
        // The zero byte marks where a name ends, so moving characters between name and content
        // changes the digest. It is pushed as a char because appending the literal "\0" would add
        // nothing.
        fed.push_back('\0');
        fed += content;
    }
    EXPECT_EQ(engine_fingerprint(root), testing::sha256_hex(fed));
}

// Each case spoils one thing in a valid payload and signs it afterwards. The signature therefore
// holds, and the refusal must come from the check of the contents.
TEST_F(OtaCheck, VerificationRefusesEveryFault) {
    // `change` edits the valid payload before signing. `error` is compared as a prefix, which lets
    // the fractional size leave out the JSON library's own wording.
    struct Case {
        const char* what;
        std::function<void(ordered_json&)> change;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"extra key", [](ordered_json& m) { m["extra"] = 1; },
         "invalid manifest JSON: unknown field `extra`"},
        {"format", [](ordered_json& m) { m["format"] = "v2"; }, "unsupported manifest format: v2"},
        {"product", [](ordered_json& m) { m["product"] = "other"; }, "wrong product: other"},
        {"version", [](ordered_json& m) { m["version"] = "2.3"; }, "invalid version: 2.3"},
        {"target", [](ordered_json& m) { m["target"] = "darwin-aarch64"; },
         "manifest target darwin-aarch64 does not match linux-x86_64"},
        {"engine", [](ordered_json& m) { m["engineSha256"] = "abc"; },
         "invalid engineSha256 in manifest"},
        {"no package",
         [](ordered_json& m) {
             // Uses both ways of being absent, a missing key and an explicit null; they count the
             // same.
             m.erase("appPackage");
             m["fullPackage"] = nullptr;
         },
         "manifest has no downloadable package"},
        {"host", [](ordered_json& m) { m["appPackage"]["url"] = "https://evil.example/x.tar.gz"; },
         "appPackage: untrusted download URL"},
        {"query", [this](ordered_json& m) { m["appPackage"]["url"] = base + "x.tar.gz?sig=1"; },
         "appPackage: invalid download URL characters"},
        {"dots", [this](ordered_json& m) { m["fullPackage"]["url"] = base + "../x.tar.gz"; },
         "fullPackage: invalid download URL characters"},
        {"sha", [](ordered_json& m) { m["fullPackage"]["sha256"] = std::string(63, 'a'); },
         "fullPackage: invalid sha256"},
        {"size 0", [](ordered_json& m) { m["appPackage"]["size"] = 0; },
         "appPackage: invalid package size"},
        {"size over", [](ordered_json& m) { m["appPackage"]["size"] = 4294967297ULL; },
         "appPackage: invalid package size"},
        {"size fraction", [](ordered_json& m) { m["appPackage"]["size"] = 1.5; },
         "invalid manifest JSON: "},
        {"package key", [](ordered_json& m) { m["appPackage"]["mirror"] = "x"; },
         "invalid manifest JSON: `appPackage`: unknown field `mirror`"},
    };
    for (const Case& c : cases) {
        ordered_json m = testing::manifest_payload("2.3.0", base, std::string(64, 'c'));
        c.change(m);
        const auto s = key.sign(m.dump());
        auto r =
            verify_ota_manifest(s["payload"].get<std::string>(), s["signature"].get<std::string>(),
                                key.public_key.data(), kUpdateTarget, base);
        // Ends the whole test at the first case that verifies, since the next line reads an error
        // that would not exist.
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u)
            << c.what << ": " << r.error().message();
    }

    ordered_json m = testing::manifest_payload("2.3.0", base, std::string(64, 'C'));
    // The size limit is inclusive: 4294967296 (2^32) passes here, while 4294967297 is refused in
    // the table above. The same payload shows that an upper-case engine digest and a null
    // fullPackage are accepted as long as appPackage is present.
    m["appPackage"]["size"] = 4294967296ULL;
    m["fullPackage"] = nullptr;
    const std::string payload = m.dump();
    const auto s = key.sign(payload);
    const auto verify = [&](const std::string& p, const std::string& sig) {
        auto r = verify_ota_manifest(p, sig, key.public_key.data(), kUpdateTarget, base);
        return r.ok() ? std::string("ok") : r.error().message();
    };
    EXPECT_EQ(verify(s["payload"], s["signature"]), "ok");

    std::string tampered = payload;
    // Turns 2.3.0 into 9.3.0. The payload stays valid JSON with a valid version, so nothing but
    // the signature can give the change away.
    tampered[tampered.find("2.3.0")] = '9';
    EXPECT_EQ(verify(testing::base64(tampered), s["signature"]),
              "manifest signature verification failed");
    // Even a payload that is not JSON fails on its signature first.
    EXPECT_EQ(verify(testing::base64("not json"), s["signature"]),
              "manifest signature verification failed");
    // "@" is outside the base64 alphabet. Each part is spoiled in turn to show that the message
    // names the right one.
    EXPECT_EQ(verify("@@@", s["signature"]), "invalid payload base64");
    EXPECT_EQ(verify(s["payload"], "@@@"), "invalid signature base64");
    // An Ed25519 signature has 64 bytes. One byte less or more is refused for its length, with a
    // message of its own.
    EXPECT_EQ(verify(s["payload"], testing::base64(std::string(63, 'x'))),
              "invalid signature length");
    EXPECT_EQ(verify(s["payload"], testing::base64(std::string(65, 'x'))),
              "invalid signature length");
    // A well-formed signature of the same payload, but made with another key.
    const testing::TestReleaseKey other;
    EXPECT_EQ(verify(s["payload"], other.sign(payload)["signature"]),
              "manifest signature verification failed");
}

TEST(OtaVersions, TriplesParseAndCompare) {
    // The parser trims blanks around the text and accepts one lower-case "v" and a plus sign
    // before a number. It wants exactly three parts. The last two cases sit at the edge of 64
    // bits: the largest value parses, and one more gives no version instead of wrapping round.
    const std::vector<std::pair<std::string, std::optional<VersionTriple>>> cases = {
        {"2.3.0", VersionTriple{2, 3, 0}},
        {"v2.3.0", VersionTriple{2, 3, 0}},
        {" +1.+2.3 \n", VersionTriple{1, 2, 3}},
        {"2.3", std::nullopt},
        {"2.3.0.1", std::nullopt},
        {"1..2", std::nullopt},
        {"V2.3.0", std::nullopt},
        {"1.2.x", std::nullopt},
        {"1.2.-3", std::nullopt},
        {"", std::nullopt},
        {"18446744073709551615.0.0", VersionTriple{UINT64_MAX, 0, 0}},
        {"18446744073709551616.0.0", std::nullopt},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(parse_version_triple(text), expected) << text;
    // The second part decides, 10 against 9, so the larger last part of 1.9.9 does not count.
    EXPECT_GT(*parse_version_triple("1.10.0"), *parse_version_triple("1.9.9"));
    EXPECT_EQ(*parse_version_triple("v2.3.0"), *parse_version_triple("2.3.0"));
}

// The faulty inputs each pass the checks before theirs: "abcd" fails on length, 62 zeros and "zz"
// have the right length but bad digits, and 64 zeros are good hex but no usable key. Blanks and a
// line break around a key are ignored.
TEST(OtaReleaseKey, ParsesOnlyAValidPoint) {
    const testing::TestReleaseKey key;
    auto parsed = parse_release_trust_key(" " + key.public_hex() + "\n");
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(*parsed, key.public_key);
    EXPECT_EQ(parse_release_trust_key("abcd").error().message(),
              "release-public-key.hex must be 32-byte hex: expected 64 hex characters");
    EXPECT_EQ(parse_release_trust_key(std::string(62, '0') + "zz").error().message(),
              "release-public-key.hex must be 32-byte hex: invalid hex byte");
    // All zeros is a point of small order, never a key.
    EXPECT_EQ(parse_release_trust_key(std::string(64, '0')).error().message(),
              "release-public-key.hex must be a valid Ed25519 public key");
    // This build names no key.
    ASSERT_TRUE(release_trust_key().ok());
    EXPECT_FALSE(*release_trust_key());
}

// The root is found two levels above the executable, and only when the folder between is "bin" and
// the marker exists. Each refusal below lacks one of these conditions.
TEST(AppBundle, FindsTheInstallationOfTheRealExecutable) {
    TempDir dir{"bundle"};
    const fs::path root = dir.path() / "opt" / "tavo-raw";
    testing::make_installation(root, "x");
    EXPECT_EQ(find_app_bundle(root / "bin" / "tavo-raw"), root);
    // Through a link: the real location's installation.
    fs::create_directories(dir.path() / "links");
    // The link's own folder is not "bin", so the search succeeds only if the link is resolved
    // first.
    fs::create_symlink(root / "bin" / "tavo-raw", dir.path() / "links" / "tavo-raw");
    EXPECT_EQ(find_app_bundle(dir.path() / "links" / "tavo-raw"), root);
    // Not in a bin folder, or no marker: no installation.
    testing::write_file(dir.path() / "build" / "tavo-raw", "x");
    EXPECT_FALSE(find_app_bundle(dir.path() / "build" / "tavo-raw"));
    testing::write_file(dir.path() / "plain" / "bin" / "tavo-raw", "x");
    EXPECT_FALSE(find_app_bundle(dir.path() / "plain" / "bin" / "tavo-raw"));
    // A path that does not exist gives no installation and throws nothing.
    EXPECT_FALSE(find_app_bundle(dir.path() / "missing" / "bin" / "tavo-raw"));
    // The test binary itself is no installation.
    EXPECT_FALSE(find_app_bundle());
}

TEST(AppBundle, ProbeNeedsAWritableParentAndLeavesNothingBehind) {
    TempDir dir{"probe"};
    const fs::path root = dir.path() / "apps" / "tavo-raw";
    testing::make_installation(root, "x");
    // An empty result means that nothing stands in the way; otherwise the probe returns the block
    // reason.
    EXPECT_EQ(probe_install_location(root), std::nullopt);
    EXPECT_EQ(testing::list_names(dir.path() / "apps"), std::vector<std::string>{"tavo-raw"});
    // A parent that is a file cannot take anything (as root, permission bits would not
    // stop the probe).
    testing::write_file(dir.path() / "file", "x");
    EXPECT_EQ(probe_install_location(dir.path() / "file" / "tavo-raw"), "read_only_volume");
    // "/" is its own parent_path, so there is no folder beside it to work in; it gets the same
    // reason.
    EXPECT_EQ(probe_install_location("/"), "read_only_volume");
}

}  // namespace
}  // namespace tavo::desktop
