#pragma once
// The SQL functions through which the catalog index's creation statements learn, per catalog
// file, whether its original and its smart preview were found on disk, and whether an
// image's develop settings render it monochrome.

#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "base/error.hpp"

namespace tavo::rurerizivo::lrcat_query {

class LrcatConnection;

struct FilePresence {
    bool original = false;
    bool smart_preview = false;
    bool operator==(const FilePresence&) const = default;
};

// From a catalog file id (`id_local` of AgLibraryFile) to what the disk check found; an id
// that is absent counts as neither.
using FilePresenceMap = std::unordered_map<std::int64_t, FilePresence>;

// Registers has_smart_preview(file_id), has_original_file(file_id) and
// is_develop_text_monochrome(text) on `connection` as deterministic UTF-8 scalar functions
// that only the engine's own statements may call (never a file's schema); they hold the map
// as long as the connection holds them. A NULL argument (an image without a file row or
// develop settings) reads as 0, so one such image does not fail a whole catalog's index. A
// presence function given another wrong type fails the calling statement; the monochrome
// test given a develop text that is not UTF-8 text warns and answers NULL, so that the build
// leaves that one image out.
base::Result<void> register_file_presence_functions(LrcatConnection& connection,
                                                    std::shared_ptr<const FilePresenceMap> map);

// Whether develop-settings text renders the image monochrome: its table `s` has
// ConvertToGrayscale true, or an integer Saturation below -90. Text that does not evaluate
// logs "Failed to check is_develop_text_monochrome: {}" and is not monochrome.
bool is_develop_text_monochrome(std::string_view text);

}  // namespace tavo::rurerizivo::lrcat_query
