/*
 * Cuts a path's final name into prefix, file number and extension, and finds the parent folder,
 * from the path's text alone without touching the disk. dcf_stem_from_path does the checks and the
 * cut; the prefix and number functions build on its result and pass its errors on. The parent and
 * extension functions skip the eight-byte rule and share only the search for the final name. No
 * state is kept, so calls may come in any order.
 */
#include "ml/pseudo_index.hpp"

#include <optional>
#include <string_view>

#include "base/utf8.hpp"

namespace tavo::ml {
namespace {

// The last ordinary name of the path, skipping "." components and trailing separators;
// nothing when the path ends at the root, at "..", or has no name at all.
std::optional<std::string> final_name(const std::filesystem::path& path) {
    std::optional<std::string> last;
    bool first = true;
    for (const auto& part : path) {
        const std::string s = part.string();
        const bool leading_dot = first && s == ".";
        first = false;
        // The empty test has to come before the root test: "a/b/" ends in an empty part, which
        // would equal an empty root_name() and wipe out "b".
        if (s.empty() || (s == "." && !leading_dot)) continue;
        if (part == path.root_name() || part == path.root_directory()) {
            last.reset();
            continue;
        }
        if (s == "." || s == "..") {
            last.reset();
            continue;
        }
        last = s;
    }
    return last;
}

// The position of the extension's dot in a name, when it has an extension.
std::optional<std::size_t> extension_dot(std::string_view name) {
    const auto dot = name.rfind('.');
    // A dot in first place starts a hidden name, not an extension: ".profile" is all stem, while
    // "a." has an empty extension.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return dot;
}

std::string_view file_stem(std::string_view name) {
    const auto dot = extension_dot(name);
    return dot ? name.substr(0, *dot) : name;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

base::Result<DcfStem> dcf_stem_from_path(const std::filesystem::path& path) {
    const auto name = final_name(path);
    if (!name) return base::Error("Couldn't determine asset file name");
    const std::string_view stem = file_stem(*name);
    if (!base::is_valid_utf8(stem)) return base::Error("Asset file name not unicode");
    // Counts bytes, not characters: "IMé1234" passes, as its é takes two bytes (2 + 2 + 4 = 8).
    if (stem.size() != 8) return base::Error("Incorrect filename size");
    // A continuation byte at 4 means the cut would split a character.
    if ((static_cast<unsigned char>(stem[4]) & 0xC0) == 0x80) {
        return base::Error("Sequence number is not at a character boundary");
    }
    return DcfStem{std::string(stem.substr(0, 4)), std::string(stem.substr(4))};
}

base::Result<std::string> sequence_number_from_path(const std::filesystem::path& path) {
    TAVO_TRY(auto stem, dcf_stem_from_path(path));
    return std::move(stem.number);
}

base::Result<std::string> dcf_prefix_from_path(const std::filesystem::path& path) {
    TAVO_TRY(auto stem, dcf_stem_from_path(path));
    return std::move(stem.prefix);
}

base::Result<DcfSequenceNumber> dcf_sequence_number(const std::filesystem::path& path) {
    TAVO_TRY(auto stem, dcf_stem_from_path(path));
    std::string_view digits = stem.number;
    // The stem check guarantees four bytes here, so front() is valid. Only one plus is dropped:
    // "++12" fails at the second.
    if (digits.front() == '+') digits.remove_prefix(1);
    std::uint32_t number = 0;
    for (const char c : digits) {
        if (!is_digit(c)) return base::Error("Failed to parse sequence number");
        // Four digits reach 9999 at most, so this cannot overflow; "0042" runs 0, 0, 4, 42.
        number = number * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (number == 0) return base::Error("Invalid sequence number");
    return DcfSequenceNumber{std::move(stem.prefix), number};
}

base::Result<std::string> asset_parent_dir(const std::filesystem::path& path) {
    if (!final_name(path)) return base::Error("Couldn't determine asset parent path");
    std::string_view text = path.native();
    while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
    const auto slash = text.rfind('/');
    std::string_view parent;
    if (slash != std::string_view::npos) {
        // Doubled separators leave some behind: "/a//b.CR3" is cut to "/a/" and then trimmed to
        // "/a".
        parent = text.substr(0, slash);
        while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
        if (parent.empty()) parent = text.substr(0, 1);  // a file right under the root
    }
    if (!base::is_valid_utf8(parent)) return base::Error("Asset path not unicode");
    return std::string(parent);
}

base::Result<std::string> asset_extension(const std::filesystem::path& path) {
    const auto name = final_name(path);
    // A missing name and a missing dot end in the same error.
    const auto dot = name ? extension_dot(*name) : std::nullopt;
    if (!dot) return base::Error("Couldn't determine asset extension");
    // The view points into name, so the text is copied out on return. For "a." it is empty, which
    // counts as success.
    const std::string_view extension = std::string_view(*name).substr(*dot + 1);
    if (!base::is_valid_utf8(extension)) return base::Error("Asset extension not unicode");
    return std::string(extension);
}

}  // namespace tavo::ml
