#pragma once
// The files that hold de-obfuscated programs while their modules live. They are made
// with mkstemp (exclusive, mode 0600) in a folder private to this process (mode 0700,
// made once under the system's temporary folder), so no other user can read a model or
// put a file of their own in its place; each file is deleted by its owner on every path.

#include <cstdint>
#include <filesystem>
#include <span>

#include "base/error.hpp"

namespace tavo::ml::program {

// The process's private folder for program files, made on first use (later calls give
// the same folder). It is removed at exit once it is empty.
base::Result<std::filesystem::path> private_program_dir();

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
