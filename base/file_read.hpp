#pragma once
// Reading a file's bytes as they stand now: a file still being written, or one a volume
// reports short, ends at its first empty read rather than at the size an earlier fstat
// gave.

#include <cstddef>
#include <cstdint>

#include "base/error.hpp"

namespace tavo::base {

// Reads up to `size` bytes at `offset` of the open file `fd` into `into`, going on after
// short reads and EINTR until `size` bytes are read or the file ends. Gives the count
// read: less than `size` only at the file's end.
Result<std::size_t> read_at(int fd, void* into, std::size_t size, std::uint64_t offset);

}  // namespace tavo::base
