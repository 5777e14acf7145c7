// Reading config.yml as one YAML mapping, and rewriting it safely.

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/config_file.hpp"
#include "config/tests/temp_dir.hpp"
#include "config/yaml_support.hpp"

namespace tavo::config {
namespace {

using testing::entry_count;
using testing::read_text;
using testing::TempDir;

// Runs load_config_file, write_config_file and update_config_file on real files in a fresh TempDir
// and checks both the returned result and what is left on disk. Loading gives a mapping, or an
// error whose message starts with "config YAML error: " or "config I/O error: ". Updating loads
// the file, hands its root to a callback that changes it through set_section, and writes the
// outcome back. When the load, the callback or the check of the new content fails, the old bytes
// have to be there still. Several cases also count the folder's entries, where one too many means
// a temporary file was left behind.
TEST(LoadConfigFile, MissingFileIsAnEmptyMapping) {
    TempDir dir;
    const auto root = load_config_file(dir / "config.yml");
    ASSERT_TRUE(root.ok());
    EXPECT_TRUE(root->IsMap());
    EXPECT_EQ(root->size(), 0u);
}

// A list, a text, a number or a null at the root loads as an empty map, so callers can look up a
// section without asking for the root's type. "---\n" holds one null document and belongs here;
// the empty text in YamlErrors holds no document at all and is an error.
TEST(LoadConfigFile, TopLevelThatIsNoMappingIsEmpty) {
    for (const std::string text : {"- a\n- b\n", "just text\n", "---\n", "~\n", "42\n"}) {
        TempDir dir;
        const auto root = load_config_file(dir.write("config.yml", text));
        ASSERT_TRUE(root.ok()) << text;
        EXPECT_TRUE(root->IsMap()) << text;
        EXPECT_EQ(root->size(), 0u) << text;
    }
}

TEST(LoadConfigFile, YamlErrors) {
    struct Case {
        std::string text;
        // Matched anywhere in the message, so it tells one cause from another without fixing the
        // whole wording.
        std::string contains;
    };
    const std::vector<Case> cases = {
        {"", "no YAML document"},
        {"# only a comment\n\n", "no YAML document"},
        {"a: 1\n---\nb: 2\n", "more than one document"},
        {"a: [1\n", "end of sequence flow not found"},
        {"a: 1\nb: 2\na: 3\n", "duplicate entry with key \"a\" at line 3 column 1"},
        // Texts on which the YAML library, left to read every document, never returns.
        {",", "unexpected character at line 1 column 1"},
        {"learn2Rank: {}\n,\n", "end of map not found"},
        {std::string(100000, '['), "yaml-cpp: error"},
        {"a: " + std::string(std::size_t{1} << 20, 'x') + "\n", "more than the 1048576"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto root = load_config_file(dir.write("config.yml", c.text));
        ASSERT_FALSE(root.ok()) << c.text;
        const auto& message = root.error().message();
        // rfind with a start of 0 can match only at index 0, which makes this a "starts with"
        // check.
        EXPECT_EQ(message.rfind("config YAML error: ", 0), 0u) << message;
        EXPECT_NE(message.find(c.contains), std::string::npos) << message;
    }
}

// The files that broke loading once live in the fuzz corpus, so fuzzing starts from them too.
std::string found(const std::string& name) {
    // The tests copy the returned text into a TempDir before they load or rewrite it, so the
    // corpus itself is never changed.
    return read_text(std::filesystem::path(TAVO_CONFIG_FUZZ_CORPUS) / name);
}

// Files that broke loading and rewriting once: each loads in bounded time, and a file that
// loads is written back so that it loads again with the same values.
TEST(ConfigFileRegressions, FoundFilesLoadOrFailAndWrittenFilesLoadBack) {
    {
        TempDir dir;
        const auto root =
            load_config_file(dir.write("config.yml", found("config-yml-comma-hang.yml")));
        ASSERT_FALSE(root.ok());
        EXPECT_EQ(root.error().message().rfind("config YAML error: ", 0), 0u);
    }
    {
        // It loads, but one of its values comes out of the YAML parser as bytes that are not
        // UTF-8, so a rewrite would leave a file the loader refuses: the update is refused
        // and the file stays as it was.
        TempDir dir;
        const std::string text = found("config-yml-nul-in-value.yml");
        const auto path = dir.write("config.yml", text);
        // The load has to succeed first; otherwise the refusal below could come from the loader
        // and would say nothing about the check made before writing.
        ASSERT_TRUE(load_config_file(path).ok());
        const auto written = update_config_file(path, [](YAML::Node& root) -> base::Result<void> {
            set_section(root, "learn2Rank", YAML::Node(YAML::NodeType::Map));
            return {};
        });
        ASSERT_FALSE(written.ok());
        // A load failure carries the same prefix, so the whole message is compared to show that
        // the refusal came from reading the new text back.
        EXPECT_EQ(written.error().message(),
                  "config YAML error: the settings would not read back as written");
        EXPECT_EQ(read_text(path), text);
        EXPECT_TRUE(load_config_file(path).ok());
    }
    {
        // Nested aliases load in bounded time, since the loader shares aliased values; a
        // rewrite would repeat each one wherever it is used (10^10 values): refused, and
        // the file stays as it was.
        TempDir dir;
        const std::string text = found("config-yml-alias-bomb-write.yml");
        const auto path = dir.write("config.yml", text);
        ASSERT_TRUE(load_config_file(path).ok());
        const auto written = update_config_file(path, [](YAML::Node& root) -> base::Result<void> {
            set_section(root, "duplicateDetection", YAML::Node(YAML::NodeType::Map));
            return {};
        });
        ASSERT_FALSE(written.ok());
        EXPECT_EQ(written.error().message().rfind("config YAML error: ", 0), 0u)
            << written.error().message();
        EXPECT_NE(written.error().message().find("once their aliases are expanded"),
                  std::string::npos);
        EXPECT_EQ(read_text(path), text);
        // One entry is config.yml itself; a temporary file from the refused rewrite would make it
        // two.
        EXPECT_EQ(entry_count(dir.path()), 1u);
    }
    {
        // An alias that refers back to the value holding it, and aliases nested deeper than
        // any setting goes: each loads, but a walk of the tree would follow it for ever or
        // run out of stack. A rewrite is refused, and the file stays as it was.
        struct Case {
            std::string text;
            std::string contains;
        };
        // Each line wraps the one before: a1 is [*a0], a2 is [*a1], and so on, so a200 stands for
        // 201 nested lists, well over the 128 levels allowed. The text itself never nests that
        // far, because each line holds one list with one alias, and that is why it still parses.
        std::string deep = "a0: &a0 [x]\n";
        for (int i = 1; i <= 200; ++i) deep += fmt::format("a{}: &a{} [*a{}]\n", i, i, i - 1);
        // The cycles differ in shape: one runs through a map, a list and another map back to `a`,
        // one through two lists under the second key. Finding them takes a walk that looks into
        // both kinds of container and under every key.
        const std::vector<Case> cases = {
            {found("config-yml-self-alias-write-crash.yml"), "refers to a value that holds it"},
            {"a: &a {k: [1, {m: *a}]}\n", "refers to a value that holds it"},
            {"x: 1\nb: &b [[*b]]\n", "refers to a value that holds it"},
            {deep, "nest deeper than 128 levels"},
        };
        for (const auto& c : cases) {
            // The generated text has 201 lines, so the trace shows just its first 80 characters.
            SCOPED_TRACE(c.text.substr(0, 80));
            TempDir dir;
            const auto path = dir.write("config.yml", c.text);
            ASSERT_TRUE(load_config_file(path).ok());
            // Both sections are tried on the same file, so the refusal cannot depend on which one
            // is being set. The second round also relies on the first having left the file as it
            // was.
            for (const std::string section : {"duplicateDetection", "learn2Rank"}) {
                const auto written =
                    update_config_file(path, [&](YAML::Node& root) -> base::Result<void> {
                        set_section(root, section, YAML::Node(YAML::NodeType::Map));
                        return {};
                    });
                ASSERT_FALSE(written.ok());
                EXPECT_EQ(written.error().message().rfind("config YAML error: ", 0), 0u);
                EXPECT_NE(written.error().message().find(c.contains), std::string::npos)
                    << written.error().message();
                EXPECT_EQ(read_text(path), c.text);
                EXPECT_EQ(entry_count(dir.path()), 1u);
            }
        }
    }
    // Each text holds something a rewrite could lose: an empty or quoted key, "5" as text beside 5
    // as a number, local and standard tags, an empty text beside a null, a list used as a key, and
    // a key of 300 characters.
    const std::vector<std::string> loadable = {
        found("config-yml-rewrite-unloadable.yml"),
        // A few aliases expand well within the bound and are written out in full.
        "a: &a [1, 2]\nb: [*a, *a]\n",
        "\"\": 1\n\"quoted\": \"5\"\nplain: 5\n",
        "tagged: !local {a: 1}\nfloat: !!float 1\nlist: [a, \"\", ~]\n",
        "? [complex, key]\n: 1\n\"" + std::string(300, 'k') + "\": 2\n",
    };
    for (const auto& text : loadable) {
        SCOPED_TRACE(text);
        TempDir dir;
        const auto path = dir.write("config.yml", text);
        const auto before = load_config_file(path);
        ASSERT_TRUE(before.ok()) << before.error().message();
        const auto written = update_config_file(path, [](YAML::Node& root) -> base::Result<void> {
            YAML::Node section(YAML::NodeType::Map);
            section["primarySubjectMidblinkPenalty"] = -1.5;
            set_section(root, "learn2Rank", section);
            return {};
        });
        ASSERT_TRUE(written.ok()) << written.error().message();
        const auto after = load_config_file(path);
        ASSERT_TRUE(after.ok()) << after.error().message() << "\n" << read_text(path);
        EXPECT_EQ((*after)["learn2Rank"]["primarySubjectMidblinkPenalty"].as<double>(), -1.5);
        // set_section replaces a section that exists and adds one that does not. The text with the
        // keys tagged, float and list therefore goes from 3 entries to 4, while a file that
        // already has learn2Rank keeps its count.
        EXPECT_EQ(after->size(), before->size() + ((*before)["learn2Rank"] ? 0 : 1));
        for (const auto& entry : *before) {
            const std::string key = entry.first.Scalar();
            // A key that is a list has no text to look it up by, so it is covered only by the
            // entry count above. learn2Rank is left out because the update changed it on purpose.
            if (!entry.first.IsScalar() || key == "learn2Rank") continue;
            const YAML::Node value = (*after)[key];
            ASSERT_TRUE(value) << key;
            EXPECT_EQ(value.Type(), entry.second.Type()) << key;
            EXPECT_EQ(value.size(), entry.second.size()) << key;
            if (entry.second.IsScalar()) {
                EXPECT_EQ(value.Scalar(), entry.second.Scalar()) << key;
                // yaml-cpp tags a quoted scalar "!" and a plain one "?". Comparing the text alone
                // would not notice "5" turning into 5, which readers treat as a different type.
                EXPECT_EQ(value.Tag(), entry.second.Tag()) << key;
            }
        }
    }
}

TEST(LoadConfigFile, IoErrors) {
    TempDir dir;
    std::filesystem::create_directory(dir / "config.yml");
    auto root = load_config_file(dir / "config.yml");
    ASSERT_FALSE(root.ok());
    // 21 is EISDIR on Linux, so this exact text ties the check to that platform.
    EXPECT_EQ(root.error().message(), "config I/O error: Is a directory (os error 21)");

    // The bytes 0xff and 0xfe never occur in UTF-8. Bad encoding is reported as an I/O error, not
    // as a YAML one, although the file could be read from disk.
    root = load_config_file(dir.write("bad.yml", "learn2Rank:\n  x: \"\xff\xfe\"\n"));
    ASSERT_FALSE(root.ok());
    EXPECT_EQ(root.error().message(), "config I/O error: stream did not contain valid UTF-8");
}

TEST(Utf8, ValidationTable) {
    EXPECT_TRUE(is_valid_utf8("plain ascii"));
    // Sequences of two, three and four bytes in one string: C3 A9 is U+00E9, E2 82 AC is U+20AC
    // and F0 9F 93 B7 is U+1F4F7.
    EXPECT_TRUE(is_valid_utf8("\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xB7"));
    // The payload bits of C0 AF give 0x2F, which fits in one byte, and UTF-8 allows only the
    // shortest form.
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong '/'
    // ED A0 80 decodes to U+D800, the first of the code points kept for UTF-16 pairs.
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // a surrogate
    // F4 90 80 80 decodes to 0x110000, one past the last code point, so a check of the lead byte
    // alone would let it through.
    EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // beyond U+10FFFF
    EXPECT_FALSE(is_valid_utf8("\xE2\x82"));          // cut short
    // A continuation byte with no lead byte before it.
    EXPECT_FALSE(is_valid_utf8("\x80"));
}

TEST(WriteConfigFile, CreatesFoldersAndLeavesNoTemporaryFile) {
    TempDir dir;
    const auto path = dir / "nested/folder/config.yml";
    YAML::Node root(YAML::NodeType::Map);
    root["learn2Rank"]["primarySubjectMidblinkPenalty"] = -1.5;
    ASSERT_TRUE(write_config_file(path, root).ok());
    // Counted in the target's own folder, not in the TempDir root, which holds just "nested".
    EXPECT_EQ(entry_count(path.parent_path()), 1u);
    const auto back = load_config_file(path);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ((*back)["learn2Rank"]["primarySubjectMidblinkPenalty"].as<double>(), -1.5);
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries. A file made by mkstemp, for
    // one, starts as 0600, so the mode of a new file has to be set on purpose for this to hold.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(WriteConfigFile, FailureKeepsTheOldFile) {
    TempDir dir;
    // The target is a folder: the rename fails and the temporary file is removed.
    std::filesystem::create_directories(dir / "config.yml/inner");
    YAML::Node root(YAML::NodeType::Map);
    root["a"] = 1;
    const auto result = write_config_file(dir / "config.yml", root);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message().rfind("config I/O error: ", 0), 0u);
    EXPECT_EQ(entry_count(dir.path()), 1u);
    // The inner folder shows that the target was not emptied or removed to make way for the new
    // file.
    EXPECT_TRUE(std::filesystem::is_directory(dir / "config.yml/inner"));
}

TEST(UpdateConfigFile, ReplacesOneSectionAndKeepsTheRest) {
    TempDir dir;
    const auto path = dir.write("config.yml",
                                "zeta: keep me\nlearn2Rank:\n  primarySubjectMidblinkPenalty: -1\n"
                                "alpha: [1, 2]\n");
    ::chmod(path.c_str(), 0600);
    // The callback changes the loaded root in place: one section that exists and one that does
    // not, in a single rewrite.
    const auto result = update_config_file(path, [](YAML::Node& root) -> base::Result<void> {
        YAML::Node section(YAML::NodeType::Map);
        section["primarySubjectMidblinkPenalty"] = -2.5;
        set_section(root, "learn2Rank", section);
        YAML::Node dup(YAML::NodeType::Map);
        dup["metadata"]["isoDiffMax"] = 800;
        set_section(root, "duplicateDetection", dup);
        return {};
    });
    ASSERT_TRUE(result.ok()) << result.error().message();
    const auto root = load_config_file(path);
    ASSERT_TRUE(root.ok());
    std::vector<std::string> keys;
    for (const auto& e : *root) keys.push_back(e.first.Scalar());
    // The replaced section keeps its second place and the new one goes to the end. Removing and
    // adding learn2Rank again, or sorting the keys, would change this order.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"zeta", "learn2Rank", "alpha", "duplicateDetection"}));
    EXPECT_EQ((*root)["zeta"].as<std::string>(), "keep me");
    EXPECT_EQ((*root)["learn2Rank"]["primarySubjectMidblinkPenalty"].as<double>(), -2.5);
    EXPECT_EQ((*root)["alpha"].size(), 2u);
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // 0600 differs from the 0644 that a new file gets, so a default mode cannot pass here.
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // the replaced file's mode is kept
}

TEST(UpdateConfigFile, UnreadableFileIsLeftAlone) {
    TempDir dir;
    const std::string broken = "duplicateDetection: [1\n";
    const auto path = dir.write("config.yml", broken);
    bool called = false;
    const auto result = update_config_file(path, [&](YAML::Node&) -> base::Result<void> {
        called = true;
        return {};
    });
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message().rfind("config YAML error: ", 0), 0u);
    // The callback must not run on a file that failed to load: handed an empty root, it would
    // produce a file holding its own section and nothing else.
    EXPECT_FALSE(called);
    EXPECT_EQ(read_text(path), broken);
    EXPECT_EQ(entry_count(dir.path()), 1u);

    // A change that fails writes nothing either.
    const auto good = dir.write("other.yml", "a: 1\n");
    const auto refused = update_config_file(
        good, [](YAML::Node&) -> base::Result<void> { return base::Error("no"); });
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(read_text(good), "a: 1\n");
}

TEST(UpdateConfigFile, ConcurrentWritersKeepEachOthersSections) {
    TempDir dir;
    const auto path = dir / "config.yml";
    std::vector<std::thread> writers;
    // Every update loads the whole file, changes one key and writes everything back. Unless load
    // and write happen under one lock, a thread could write a root loaded before another thread's
    // change and so drop that section.
    for (int w = 0; w < 6; ++w) {
        // `w` is copied because the loop goes on changing it while the threads run; `path` is
        // shared by reference and outlives them because of the join below.
        writers.emplace_back([&, w] {
            for (int round = 0; round < 5; ++round) {
                const auto r =
                    update_config_file(path, [&](YAML::Node& root) -> base::Result<void> {
                        set_section(root, "section" + std::to_string(w), YAML::Node(round));
                        return {};
                    });
                EXPECT_TRUE(r.ok());
            }
        });
    }
    // All writers must be done before the file is read, and before `path` and `dir` go out of
    // scope.
    for (auto& t : writers) t.join();
    const auto root = load_config_file(path);
    ASSERT_TRUE(root.ok());
    EXPECT_EQ(root->size(), 6u);
    // Rounds run from 0 to 4, so 4 is the last value each thread wrote.
    for (int w = 0; w < 6; ++w) EXPECT_EQ((*root)["section" + std::to_string(w)].as<int>(), 4);
    EXPECT_EQ(entry_count(dir.path()), 1u);
}

}  // namespace
}  // namespace tavo::config
