#pragma once
// The application home folder and the one discipline of its JSON state files: a missing
// file reads as empty, an unreadable one is an error and is left alone, a damaged one is an
// error and (when the caller allows) is moved aside so the next write cannot destroy what
// is left of it, and every write replaces the file in one rename.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "desktop/core/folder_path.hpp"

namespace tavo::desktop {

// `.tavo_raw` in the user's home folder (HOME, else the user database, else the system
// temporary folder), created if missing. Computed afresh on every call.
std::filesystem::path app_home_dir();

// 64-bit FNV-1a of the folder path's text, as 16 lower-case hex digits. The text form
// takes the folder's `normalize_folder_path` form.
std::string folder_key(const FolderPath& folder);
std::string folder_key(std::string_view folder);

// "File {} bị hỏng: {}" for a damaged state file.
std::string damaged_file_message(const std::filesystem::path& path, std::string_view fault);

// Moves a damaged file to `<name>.corrupt-<seconds>` (or `-<n>` after it when taken) in the
// same folder. Returns the new path, or the message of the failed rename.
base::Result<std::filesystem::path> rename_corrupt_file_aside(const std::filesystem::path& path);

// The message for a damaged file: unchanged when `rename` is clear; else the file is moved
// aside and the message says where to, or carries the failed rename's message too.
std::string quarantine_corrupt_file(bool rename, const std::filesystem::path& path,
                                    std::string message);

// The first steps of every state-file reader: the whole file as text, none when it does
// not exist (nothing is created). Not UTF-8: the damaged-file message through
// `quarantine_corrupt_file`. Any other failure: "Không đọc được {}: {}".
base::Result<std::optional<std::string>> read_state_file_text(const std::filesystem::path& path,
                                                              bool rename);

// Writes `bytes` to a temporary file beside `path` and renames it over `path`. With
// `durable` set the data reaches stable storage before the rename, and the folder entry
// after it. The temporary file is created new ("{name}.tmp-{pid}-{tid}-{n}"); a name
// already taken, by a file or a link, moves on to the next counter. On failure the
// previous file is unchanged and no temporary file of this call remains. Failures:
// "Đường dẫn không hợp lệ: {}", "Không tạo được thư mục {}: {}", "Không ghi được {}: {}".
base::Result<void> write_state_file(const std::filesystem::path& path, std::string_view bytes,
                                    bool durable);

// The temporary name a write of `file_name` on this thread takes with a given counter, and
// the counter the next write will take (for tests that plant a file in its way).
std::string state_file_temporary_name(std::string_view file_name, std::uint64_t counter);
std::uint64_t next_state_file_temporary_counter();

// The modification time of a file in milliseconds since the epoch; 0 when it cannot be
// read or lies before the epoch.
std::int64_t file_modified_ms(const std::filesystem::path& path);

// The operating system's description of an error number: "{text} (os error {n})".
std::string os_error_text(int err);

}  // namespace tavo::desktop
