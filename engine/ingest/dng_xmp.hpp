#pragma once
// Writing develop settings into an intermediate DNG file: the pre-edit and the edit image
// pipeline hand over an XMP packet and the DNG that must carry it.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>

#include "base/concurrency/blocking_pool.hpp"
#include "base/error.hpp"

namespace tavo::engine::ingest {

// Puts the packet into the DNG file itself, as one job on the blocking pool that the caller
// awaits. Errors: "Failed to parse XMP to embed into DNG" (the file is not touched),
// "Failed to open DNG for XMP embedding", "Failed to embed XMP into DNG", each over its
// cause. Two embeddings into one file at once are not kept apart here.
boost::asio::awaitable<base::Result<void>> embed_xmp_into_dng(base::BlockingPool& blocking,
                                                              std::string packet,
                                                              std::filesystem::path dng);

// The same work on the calling thread, for callers already on a blocking thread.
base::Result<void> embed_xmp_into_dng_blocking(const std::string& packet,
                                               const std::filesystem::path& dng);

}  // namespace tavo::engine::ingest
