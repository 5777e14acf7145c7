/*
 * Exercises the reading, parsing, size limits and writing of XMP sidecars. The read and write
 * tests work on real files in a temporary folder and look at both the result and what is left on
 * disk. The parse tests need no disk: they feed strings to parse_sidecar_text and, where round
 * trips matter, send the packet through sidecar_text and back. Tests share no folder or packet.
 * One write test lowers the file size limit of the whole process, so it has to put the limit back
 * before it checks anything.
 */
#include "xmp/sidecar.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "xmp/toolkit.hpp"

namespace tavo::xmp {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Names are sorted because directory_iterator gives no fixed order. Comparing the whole list with
// a single expected name shows that no temporary file is left, whatever name the writer picks for
// it.
std::vector<std::string> sidecar_listing(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A sidecar that does not exist is a success with an empty packet, so a caller can create the
// first sidecar with the same read, change and write steps as an update.
TEST(SidecarRead, MissingSidecarStartsEmpty) {
    TempDir dir;
    auto packet = read_sidecar_for_update(dir / "IMG_0001.xmp");
    ASSERT_TRUE(packet.ok());
    auto items = packet->iterate();
    ASSERT_TRUE(items.ok());
    EXPECT_TRUE(items->empty());
}

TEST(SidecarRead, ExistingSidecarIsReadWithSurroundingWhiteSpace) {
    TempDir dir;
    const auto path = dir / "IMG_0001.xmp";
    // The leading bytes E3 80 80 are U+3000, the ideographic space, in UTF-8. A trim that knows
    // only ASCII white space would leave it in front of the root element, where XML allows no
    // text.
    write_file(path, "\xE3\x80\x80\n " + testing::xmp_doc("crs:Exposure2012=\"+1.00\"") + "\n\t ");
    auto packet = read_sidecar_for_update(path);
    ASSERT_TRUE(packet.ok()) << packet.error().chain();
    EXPECT_EQ(packet->get_text(ns::crs, "Exposure2012"), "+1.00");
}

// A sidecar that cannot be read or parsed may hold another application's develop
// settings: it is an error, never a fresh start that would replace it.
TEST(SidecarRead, UnreadableOrCorruptSidecarIsAnErrorAndStaysAsItWas) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string content;
        const char* error_start;
    };
    // The cases fail at different stages. The first is valid UTF-8 but stops inside a tag, so it
    // reaches the parser. In the second, E9 is a Latin-1 letter; in UTF-8 it opens a three-byte
    // sequence, yet a quote follows, so the text is refused while being read.
    const Case cases[] = {
        {"corrupt.xmp", "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF",
         "Failed to parse XMP sidecar"},
        {"latin1.xmp", testing::xmp_doc("xmp:Label=\"Caf\xE9\""), "Failed to read XMP sidecar"},
    };
    for (const auto& c : cases) {
        const auto path = dir / c.name;
        write_file(path, c.content);
        auto packet = read_sidecar_for_update(path);
        ASSERT_FALSE(packet.ok()) << c.name;
        EXPECT_THAT(packet.error().message(), ::testing::StartsWith(c.error_start)) << c.name;
        // The bytes are compared after the failed read, because reading for update must not touch
        // the file.
        EXPECT_EQ(read_file(path), c.content) << c.name;
    }
    // A path that names a folder cannot be read either.
    std::filesystem::create_directory(dir / "folder.xmp");
    // The path exists, so the rule that turns a missing sidecar into an empty packet must not
    // apply to it.
    auto packet = read_sidecar_for_update(dir / "folder.xmp");
    ASSERT_FALSE(packet.ok());
    EXPECT_THAT(packet.error().message(), ::testing::StartsWith("Failed to read XMP sidecar"));
}

TEST(SidecarWrite, WritesTheDeclarationAndATabIndentedPacket) {
    TempDir dir;
    const auto path = dir / "IMG_0001.xmp";
    XmpPacket packet;
    ASSERT_TRUE(packet.set_text(ns::xmp, "Rating", "4").ok());
    ASSERT_TRUE(write_sidecar(path, packet).ok());
    const auto text = read_file(path);
    // The fixed length catches an accidental change to the declaration. The prefix check that
    // follows is built from the same constant and would still pass.
    EXPECT_EQ(kSidecarDeclaration.size(), 56u);
    EXPECT_THAT(text, ::testing::StartsWith(std::string(kSidecarDeclaration) + "<x:xmpmeta"));
    EXPECT_THAT(text, ::testing::HasSubstr("\n\t<rdf:RDF"));
    EXPECT_THAT(text, ::testing::HasSubstr("<xmp:Rating>4</xmp:Rating>"));
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("<?xpacket")));
    // What is written reads back for the next update.
    auto again = read_sidecar_for_update(path);
    ASSERT_TRUE(again.ok()) << again.error().chain();
    EXPECT_EQ(again->get_text(ns::xmp, "Rating"), "4");
}

TEST(SidecarWrite, ReplacesContentKeepsPermissionsAndLeavesNoTemporaryFile) {
    TempDir dir;
    const auto path = dir / "a.xmp";
    write_file(path, "old content");
    // Mode 0600 is narrower than what a new file commonly gets (0666 with umask 022 gives 0644),
    // so a replacement created with such default permissions would show up below.
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    ASSERT_TRUE(write_file_atomically(path, "new content").ok());
    EXPECT_EQ(read_file(path), "new content");
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask 07777 drops the file type bits that st_mode also holds and keeps the permission,
    // setuid, setgid and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(sidecar_listing(dir.path()), std::vector<std::string>{"a.xmp"});
}

// A write that fails half-way (here the file size limit, as a full disk would) leaves
// the old sidecar whole and no temporary file behind.
TEST(SidecarWrite, FailedWriteLeavesTheOldFile) {
    TempDir dir;
    const auto path = dir / "a.xmp";
    write_file(path, "old content");
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG. The signal's default action
    // would end the whole test process.
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit small = old_limit;
    // Sixteen bytes lie between the 11 of the old content and the 4096 to be written, so the write
    // starts and then stops part-way. Only the soft limit changes; an unprivileged process could
    // not raise a lowered hard limit again.
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto result = write_file_atomically(path, std::string(4096, 'x'));
    // The limit goes back before the result is checked, since a failing ASSERT leaves the test at
    // once and later tests would run with the 16-byte limit.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
    ASSERT_FALSE(result.ok());
    EXPECT_THAT(result.error().message(), ::testing::StartsWith("Failed to write"));
    EXPECT_EQ(read_file(path), "old content");
    EXPECT_EQ(sidecar_listing(dir.path()), std::vector<std::string>{"a.xmp"});
}

TEST(SidecarWrite, FailedRenameLeavesTheTargetAndNoTemporaryFile) {
    TempDir dir;
    std::filesystem::create_directory(dir / "taken.xmp");
    // The target is a folder, which rename cannot replace with a regular file. The file inside it
    // shows that the folder was not emptied or recreated on the way.
    write_file(dir / "taken.xmp" / "inside", "x");
    XmpPacket packet;
    auto result = write_sidecar(dir / "taken.xmp", packet);
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(std::filesystem::is_directory(dir / "taken.xmp"));
    EXPECT_EQ(read_file(dir / "taken.xmp" / "inside"), "x");
    EXPECT_EQ(sidecar_listing(dir.path()), std::vector<std::string>{"taken.xmp"});
}

// A packet of one Description whose body and declarations the case gives.
std::string described(std::string_view declarations, std::string_view body) {
    // Both arguments go in unescaped. The declarations land inside the Description start tag, so
    // each must bring its own leading space; they can be namespace declarations or plain
    // attributes.
    return fmt::format(
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
        "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
        "rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
        "xmlns:acme=\"http://acme.example/ns/1.0/\"{}>{}</rdf:Description></rdf:RDF></x:xmpmeta>",
        declarations, body);
}

TEST(SidecarParse, EveryAlternativeKeepsItsItemsHoweverItsNamespaceIsWritten) {
    // The items are the same two in each case; only the way the Alt is written differs. The second
    // case also has an rdf:Alt inside an XML comment, which a plain text search would mistake for
    // a tag.
    const struct {
        const char* name;
        std::string body;
        const char* array;  // path of the alternative
    } cases[] = {
        {"the RDF namespace as the default one",
         "<acme:Note><Alt xmlns=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><li "
         "xml:lang=\"x-default\">Cake</li><li xml:lang=\"fr\">G\xC3\xA2teau</li></Alt></acme:Note>",
         "acme:Note"},
        {"another prefix rebound inside the property",
         "<acme:Note xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Alt><!-- "
         "<rdf:Alt> --><rdf:li xml:lang=\"x-default\">Cake</rdf:li><rdf:li "
         "xml:lang=\"fr\">G\xC3\xA2teau</rdf:li></rdf:Alt></acme:Note>",
         "acme:Note"},
        {"a language alternative the toolkit repairs by name, the default text last",
         "<dc:title><rdf:Alt><rdf:li xml:lang=\"fr\">G\xC3\xA2teau</rdf:li><rdf:li "
         "xml:lang=\"x-default\">Cake</rdf:li></rdf:Alt></dc:title>",
         "dc:title"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto packet = parse_sidecar_text(described("", c.body));
        ASSERT_TRUE(packet.ok()) << packet.error().chain();
        const char* ns =
            std::string_view(c.array).starts_with("dc:") ? ns::dc : "http://acme.example/ns/1.0/";
        std::vector<std::pair<std::string, std::string>> items;
        // Array positions start at 1 and the loop ends at the first missing one, so a lost, added
        // or reordered item changes the list that is compared.
        for (int i = 1;; ++i) {
            const auto item = fmt::format("{}[{}]", c.array, i);
            auto value = packet->get_text(ns, item);
            if (!value) break;
            // A missing language reads as an empty string and so shows up as a mismatch instead of
            // being skipped.
            items.emplace_back(packet->get_text(ns, item + "/?xml:lang").value_or(""), *value);
        }
        std::vector<std::pair<std::string, std::string>> expected = {{"x-default", "Cake"},
                                                                     {"fr", "G\xC3\xA2teau"}};
        // The dc:title case lists French first, and the written order must survive, so the
        // expected list becomes fr, then x-default.
        if (std::string_view(c.array) == "dc:title") std::swap(expected[0], expected[1]);
        EXPECT_EQ(items, expected);
        // And the text it writes reads back the same.
        auto text = sidecar_text(*packet);
        ASSERT_TRUE(text.ok());
        auto again = parse_sidecar_text(*text);
        ASSERT_TRUE(again.ok()) << *text;
        EXPECT_EQ(again->get_text(ns, fmt::format("{}[2]", c.array)), expected[1].second) << *text;
    }
}

TEST(SidecarParse, BoundsAreCheckedBeforeTheToolkitBuildsAnything) {
    // With own_namespace each round adds two counted names, the namespace declaration and the
    // attribute; without it, one.
    const auto attributes = [](std::size_t n, bool own_namespace) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) {
            out += own_namespace ? fmt::format(" xmlns:n{0}=\"urn:n{0}\" n{0}:p=\"v\"", i)
                                 : fmt::format(" acme:p{}=\"v\"", i);
        }
        return out;
    };
    // What the packet itself names: its four namespaces (the wrapper's, RDF's, dc, acme).
    const std::size_t own = count_sidecar_properties(described("", ""));
    EXPECT_EQ(own, 4u);
    // In the namespace case, 2000 rounds count twice, which with the packet's own 4 makes 4004.
    // The array case holds 8000 items, far past the property bound if they counted, but at 18
    // bytes each they take only 144000 bytes. In the last case the value alone fills the byte
    // limit and the markup around it goes over.
    const struct {
        const char* name;
        std::string text;
        std::string error;  // empty: within the bounds
    } cases[] = {
        {"properties at the bound", described(attributes(kMaxSidecarProperties - own, false), ""),
         ""},
        {"one property past it", described(attributes(kMaxSidecarProperties - own + 1, false), ""),
         "names more than 4000 properties"},
        {"namespaces count too", described(attributes(kMaxSidecarProperties / 2, true), ""),
         "names more than 4000 properties"},
        {"array items count in the bytes only",
         described(
             "", "<dc:subject><rdf:Bag>" +
                     [] {
                         std::string items;
                         for (std::size_t i = 0; i < kMaxSidecarProperties * 2; ++i)
                             items += "<rdf:li>k</rdf:li>";
                         return items;
                     }() +
                     "</rdf:Bag></dc:subject>"),
         ""},
        {"bytes past the bound",
         described("", "<dc:subject><rdf:Bag><rdf:li>" + std::string(kMaxSidecarBytes, 'k') +
                           "</rdf:li></rdf:Bag></dc:subject>"),
         "is larger than 2 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto checked = check_sidecar_bounds(c.text);
        // Parsing has to refuse the same texts as the separate check, with the same reason in its
        // error chain.
        const auto parsed = parse_sidecar_text(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(checked.ok()) << checked.error().chain();
            EXPECT_TRUE(parsed.ok()) << parsed.error().chain();
        } else {
            ASSERT_FALSE(checked.ok());
            EXPECT_THAT(checked.error().chain(), ::testing::HasSubstr(c.error));
            ASSERT_FALSE(parsed.ok());
            EXPECT_THAT(parsed.error().chain(), ::testing::HasSubstr(c.error));
        }
    }
}

TEST(SidecarWrite, ACarriageReturnInACaptionReadsBackAsItself) {
    XmpPacket packet;
    // An XML parser turns a literal CR LF pair or a lone CR into LF, so the value holds both
    // forms. They survive only if the writer escapes each CR, which is why no raw one may appear
    // in the text.
    ASSERT_TRUE(packet.set_text(ns::dc, "dc:source", "Line one\r\nLine two\rthree").ok());
    for (const auto& text : {sidecar_text(packet), packet.to_string()}) {
        ASSERT_TRUE(text.ok());
        EXPECT_EQ(text->find('\r'), std::string::npos);
        auto again = parse_sidecar_text(*text);
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(again->get_text(ns::dc, "dc:source"), "Line one\r\nLine two\rthree") << *text;
    }
}

}  // namespace
}  // namespace tavo::xmp
