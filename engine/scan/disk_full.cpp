/*
 * Recognises errors that mean a full disk and keeps one flag for the library's disk. A failed
 * write can only set the flag; clearing it takes set_full(false). has_room measures the volume
 * without touching the flag.
 */
#include "engine/scan/disk_full.hpp"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "base/log.hpp"
#include "engine/sse/notifier.hpp"
#include "engine/sse/system_events.hpp"

namespace tavo::engine::scan {
namespace {

constexpr const char* kTarget = "tavo_revera_engin::scan::disk";

}  // namespace

bool is_disk_full(const base::Error& error) {
    const std::string chain = error.chain();
    return chain.find("database or disk is full") != std::string::npos ||
           chain.find(std::strerror(ENOSPC)) != std::string::npos;
}

LibraryDisk::LibraryDisk(std::string database, std::shared_ptr<sse::SseNotifier> events)
    : events_(std::move(events)) {
    if (!database.empty() && database != ":memory:" && !database.starts_with("file:")) {
        // A bare "library.db" has an empty parent path and becomes "."; folder_ stays empty only
        // for a database with no folder to measure.
        folder_ = std::filesystem::path(database).parent_path().string();
        if (folder_.empty()) folder_ = ".";
    }
}

bool LibraryDisk::full() const {
    std::lock_guard lock(mu_);
    return full_;
}

bool LibraryDisk::set_full(bool full) {
    {
        // Held only for the check and the change, so logging and notifying run unlocked. Of
        // several writes failing together, one passes the check and reports.
        std::lock_guard lock(mu_);
        if (full_ == full) return false;
        full_ = full;
    }
    if (full) {
        TAVO_WARN(kTarget,
                  "The disk that holds the library ({}) is full; scans stop until there "
                  "is room again",
                  folder_);
    } else {
        TAVO_INFO(kTarget, "The disk that holds the library ({}) has room again", folder_);
    }
    if (events_) sse::notify_library_disk_changed(*events_, full);
    return true;
}

bool LibraryDisk::note_failure(const base::Error& error) {
    return is_disk_full(error) && set_full(true);
}

std::optional<bool> LibraryDisk::has_room() const {
    if (folder_.empty()) return std::nullopt;
    struct statvfs volume{};
    if (::statvfs(folder_.c_str(), &volume) != 0) return std::nullopt;
    // Widened before multiplying. 256 available blocks of 4096 bytes make 1048576, exactly the
    // minimum, hence true; 255 give false.
    const auto free_bytes = static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize;
    return free_bytes >= kLibraryMinFreeBytes;
}

}  // namespace tavo::engine::scan
