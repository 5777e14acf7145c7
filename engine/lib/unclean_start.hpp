#pragma once
// What the engine does at its start when its last run did not stop cleanly (killed,
// crashed, or the machine lost power): the photo files a change reached after the library
// last heard of them are read again, and the temporary files of writes cut short beside the
// photos go, before any project is served.

#include <cstddef>
#include <filesystem>

#include "base/error.hpp"
#include "db/pool.hpp"

namespace tavo::engine::lib {

// The mark, beside the library's database, that the engine is running: made (synced) as it
// starts and removed once it has stopped cleanly. True when the mark was already there: the
// last run never stopped cleanly. An in-memory or unnamed database has no mark (false).
bool mark_running(const std::filesystem::path& database);
// Removes the mark after a clean stop.
void clear_running_mark(const std::filesystem::path& database);

struct UncleanStartRepairs {
    std::size_t photos_read_again = 0;
    std::size_t temporaries_removed = 0;
};

// For every photo of the library's projects whose JPEG, HEIF or sidecar file was modified
// after the time its file row holds, or beside which a `<stem>.xmp` the library has no row
// of now lies (recorded as its sidecar first), the label, rating, orientation, pick state
// and the other fields those files carry are read again into the photo's row, where the
// row still holds what it held before the read (a change a person made since stays).
// Beside the photos, and anywhere below the projects' import folders and backup roots, the
// temporary files of writes that no process is still making go (those naming this process
// too: nothing of it writes before the start is done). A file or a photo that cannot be
// read is logged and left as it was.
UncleanStartRepairs repair_after_unclean_stop(::tavo::db::ConnectionPool& pool);

}  // namespace tavo::engine::lib
