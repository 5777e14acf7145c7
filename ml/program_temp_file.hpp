#pragma once
// The files that hold de-obfuscated programs while their modules live. They are made
// with mkstemp (exclusive, mode 0600) in a folder private to this process (mode 0700,
// made once under the system's temporary folder), so no other user can read a model or
// put a file of their own in its place; each file is deleted by its owner on every path.
// The folder's name carries the process id, so that the folders of a process that was
// killed (with the bytes of every model it had loaded) are found and removed when the next
// process makes its own.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.hpp"

namespace tavo::ml::program {

// The process's private folder for program files, "<temp>/tavo-programs-<pid>-" and 6
// random letters and digits, made on first use (later calls give the same folder) after the
// stale folders beside it are removed (remove_stale_program_dirs). It is removed at exit
// once it is empty.
base::Result<std::filesystem::path> private_program_dir();

// The process id in a program folder's name; none for any other name (and for the names
// without one that earlier programs made).
std::optional<pid_t> parse_program_dir_owner(std::string_view name);

// Removes, with everything in them, the program folders of this user (never a link)
// directly in `parent` whose process no longer runs, and those without a process id in
// their name (made by earlier programs) last changed more than a day before `now`.
// Answers how many.
std::size_t remove_stale_program_dirs(
    const std::filesystem::path& parent,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

class ProgramTempFile {
  public:
    // A new, empty, uniquely named file in the private folder. The error is the
    // system's, for the caller to put its context over.
    static base::Result<ProgramTempFile> create();

    ProgramTempFile(ProgramTempFile&& other) noexcept;
    ProgramTempFile& operator=(ProgramTempFile&& other) noexcept;
    ProgramTempFile(const ProgramTempFile&) = delete;
    ProgramTempFile& operator=(const ProgramTempFile&) = delete;
    // Closes and deletes the file.
    ~ProgramTempFile();

    // Writes all bytes (the file is unbuffered, so a module opening it afterwards reads
    // the whole program).
    base::Result<void> write_all(std::span<const std::uint8_t> bytes);

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  private:
    ProgramTempFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    void release();

    int fd_ = -1;
    std::filesystem::path path_;
};

}  // namespace tavo::ml::program
