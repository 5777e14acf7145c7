#pragma once
// What the edit side reads of one catalog image besides its pixels: the develop-settings
// text, the orientation code, the last develop step, the source file's modification time and
// the capture time. Every read runs on the caller's catalog connection.

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace tavo::rurerizivo::lrcat_query {

class LrcatConnection;

struct LrcatDevelopSettings {
    std::string develop_settings_text;
    // "AB" when the code cannot be read.
    std::string orientation = "AB";
    // In the editor's time base (seconds since 2001-01-01 UTC).
    std::optional<double> last_developed;
    std::optional<double> last_modified;
    // The catalog's text, unparsed.
    std::optional<std::string> capture_time;
};

// Each fails with "No such a row" when the catalog has no row for the id, and with the
// row-reading error when the value is NULL or of another kind.
base::Result<std::string> develop_text(LrcatConnection& connection, std::int64_t image_id);
base::Result<std::string> orientation_for_image(LrcatConnection& connection, std::int64_t image_id);
// Fails for an image without history steps (the latest time is NULL).
base::Result<double> last_developed(LrcatConnection& connection, std::int64_t image_id);
base::Result<double> last_modified(LrcatConnection& connection, std::int64_t image_id);
base::Result<std::string> capture_time(LrcatConnection& connection, std::int64_t image_id);
// The capture time of the (first) image whose root file is `file_id`.
base::Result<std::string> capture_time_root_file(LrcatConnection& connection, std::int64_t file_id);

// The develop-settings text is required: its failure is returned unchanged, and no later read
// runs. The other facts are optional: a failed read logs a warning and leaves the default.
base::Result<LrcatDevelopSettings> develop_settings_for_image(LrcatConnection& connection,
                                                              std::int64_t image_id);

}  // namespace tavo::rurerizivo::lrcat_query
