/*
 * Turns path text from a request into a RequestPath by refusing what breaks a rule, never by
 * repairing it. The check stops at the first broken rule, and the parser words that reason as a
 * 400. The accessors rely on what the check established, a leading slash and no trailing one but
 * the root's, so they work by slashes in the stored string and never touch the disk.
 */
#include "base/request_path.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace tavo::base {

std::string_view describe(PathProblem problem) {
    switch (problem) {
        case PathProblem::kEmpty:
            return "is empty";
        case PathProblem::kNotAbsolute:
            return "is not an absolute path";
        case PathProblem::kNotUtf8:
            return "is not valid UTF-8";
        case PathProblem::kControlChar:
            return "contains a control or invisible character";
        case PathProblem::kDotComponent:
            return "has a \".\" or \"..\" component";
        case PathProblem::kDoubledOrTrailingSeparator:
            return "has a doubled or trailing separator";
    }
    // Reached only by a value outside the enumerators: the switch names each of them and has no
    // default.
    return "is not a valid path";
}

std::string_view RequestPath::file_name() const {
    const auto slash = path_.rfind('/');
    // For "/photos/a.jpg" the last slash is at 7 and the name starts at 8; for "/" the start
    // equals the size, which substr allows. The view points into this object's string and must not
    // outlive it.
    return std::string_view(path_).substr(slash + 1);
}

std::optional<RequestPath> RequestPath::parent() const {
    if (path_ == "/") return std::nullopt;
    const auto slash = path_.rfind('/');
    // For "/photos" the cut at 0 would leave an empty string, which is no valid path, so the root
    // is given instead.
    return RequestPath(slash == 0 ? std::string("/") : path_.substr(0, slash));
}

bool RequestPath::within(const RequestPath& outer) const {
    const std::string_view o = outer.path_;
    // The root ends in the separator itself, so the test below would look one character too far:
    // at the "p" of "/photos".
    if (o == "/") return true;
    if (path_.size() < o.size() || std::string_view(path_).substr(0, o.size()) != o) return false;
    // A shared prefix is not enough: "/photos2" starts with "/photos" but has "2" at index 7,
    // where a path below it has a slash.
    return path_.size() == o.size() || path_[o.size()] == '/';
}

std::optional<PathProblem> check_request_path(std::string_view text, RequestPath* out) {
    if (text.empty()) return PathProblem::kEmpty;
    // UTF-8 first: the control check below decodes the text, and bytes that are no
    // character would otherwise slip past it.
    if (!is_valid_utf8(text)) return PathProblem::kNotUtf8;
    // A NUL would cut the path the system calls see; control and format characters are no
    // part of a name anyone chose, and bidirectional ones make it read as another.
    if (first_control_or_format_char(text)) return PathProblem::kControlChar;
    if (text.front() != '/') return PathProblem::kNotAbsolute;
    // The root skips the loop, where its one empty component would be refused.
    if (text.size() > 1) {
        std::size_t pos = 1;
        while (true) {
            const std::size_t next = text.find('/', pos);
            const std::string_view part = text.substr(
                pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
            // In "/a/" the slash at 2 moves pos to 3, the text's size, so the last part is empty
            // and a trailing slash is caught like a doubled one.
            if (part.empty()) return PathProblem::kDoubledOrTrailingSeparator;
            if (part == "." || part == "..") return PathProblem::kDotComponent;
            if (next == std::string_view::npos) break;
            pos = next + 1;
        }
    }
    // Written only after every check has passed, so a refused text leaves the caller's value as it
    // was.
    if (out != nullptr) *out = RequestPath(std::string(text));
    return std::nullopt;
}

std::string request_path_message(std::string_view field, PathProblem problem) {
    return fmt::format("`{}` {}", field, describe(problem));
}

Result<RequestPath> parse_request_path(std::string_view field, std::string_view text) {
    RequestPath path;
    if (const auto problem = check_request_path(text, &path)) {
        return Error(request_path_message(field, *problem), 400);
    }
    return path;
}

}  // namespace tavo::base
