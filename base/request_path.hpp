#pragma once
// A path that arrived in a request (a body member, a query value, a websocket message) and
// passed the engine's one check for such paths. Nothing but `parse_request_path` makes one,
// so a function that takes a RequestPath never sees a path that could cut at a NUL, read
// differently on screen than on disk, or climb out of the folder it names.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tavo::base {

// Why a path was refused, in the words a 400 gives after the field's name.
enum class PathProblem {
    kEmpty,                       // "is empty"
    kNotAbsolute,                 // "is not an absolute path"
    kNotUtf8,                     // "is not valid UTF-8"
    kControlChar,                 // "contains a control or invisible character"
    kDotComponent,                // "has a \".\" or \"..\" component"
    kDoubledOrTrailingSeparator,  // "has a doubled or trailing separator"
};

std::string_view describe(PathProblem problem);

class RequestPath {
  public:
    [[nodiscard]] const std::string& str() const { return path_; }
    [[nodiscard]] std::string_view view() const { return path_; }
    // The last component ("" for the root).
    [[nodiscard]] std::string_view file_name() const;
    // The folder holding this path ("/" for "/photos"), none for the root. A checked path's
    // folder passes the check too.
    [[nodiscard]] std::optional<RequestPath> parent() const;
    // True when this path is `outer` or lies below it.
    [[nodiscard]] bool within(const RequestPath& outer) const;

    friend bool operator==(const RequestPath&, const RequestPath&) = default;
    friend auto operator<=>(const RequestPath&, const RequestPath&) = default;

  private:
    RequestPath() : path_("/") {}
    explicit RequestPath(std::string path) : path_(std::move(path)) {}
    friend std::optional<PathProblem> check_request_path(std::string_view, RequestPath*);
    friend Result<RequestPath> parse_request_path(std::string_view, std::string_view);
    std::string path_;
};

// Checks `text` as it stands, normalising nothing: absolute, valid UTF-8, free of NUL, C0
// and C1 controls, format characters (the bidirectional ones among them) and line or
// paragraph separators, with no "." or ".." component and no doubled or trailing
// separator except the root "/". None on success, with `*out` set when given.
std::optional<PathProblem> check_request_path(std::string_view text, RequestPath* out);

// The checked path, or an Error with status 400 naming the field and the reason:
// "`files[3]` is not an absolute path".
Result<RequestPath> parse_request_path(std::string_view field, std::string_view text);

// The message of the 400 above.
std::string request_path_message(std::string_view field, PathProblem problem);

}  // namespace tavo::base
