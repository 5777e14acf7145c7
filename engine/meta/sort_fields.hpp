#pragma once
// The sort and display fields of a newly found asset (capture time, orientation, label,
// rating, pick state, camera, lens, ISO and crop), read from its own files before the
// asset is stored: the RAW file, the JPEG file, the HEIF file and the sidecar, each
// overwriting what the earlier ones set.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/concurrency/blocking_pool.hpp"
#include "base/error.hpp"
#include "data/asset.hpp"
#include "xmp/packet.hpp"

namespace tavo::engine::meta {

// Why some of a photo's XMP was left out of its reading (past the reader's bounds, or a
// sidecar that cannot be read), one text a packet or sidecar, naming its file.
using XmpNotRead = std::vector<std::string>;

// Fills the fields in place. Errors: "Reading RAW metadata for file {}", "Reading JPEG
// metadata for file {}", "Reading HEIF metadata for file {}" and "Reading sidecar metadata
// for file {}" over the step's failure; fields set by earlier steps stay. XMP the photo is
// read without is logged, and its reason added to `not_read` when given.
boost::asio::awaitable<base::Result<void>> initialize_asset(base::BlockingPool& blocking,
                                                            data::Asset& asset,
                                                            std::span<const data::File> files,
                                                            XmpNotRead* not_read = nullptr);

// The RAW step through the photo file cache.
boost::asio::awaitable<base::Result<void>> read_sort_fields_raw(base::BlockingPool& blocking,
                                                                data::Asset& asset,
                                                                const data::File& file,
                                                                XmpNotRead* not_read = nullptr);
// The blocking steps.
base::Result<void> read_jpeg_sort_fields(data::Asset& asset, const data::File& file,
                                         XmpNotRead* not_read = nullptr);
base::Result<void> read_heif_sort_fields(data::Asset& asset, const data::File& file,
                                         XmpNotRead* not_read = nullptr);
base::Result<void> read_sidecar_sort_fields(data::Asset& asset, const data::File& file);
// `kind` is "JPEG" or "HEIF", for messages.
base::Result<void> read_exif_sort_fields(data::Asset& asset, const data::File& file,
                                         std::string_view kind);

// Copies the XMP fields of a packet into the asset. Never fails.
void apply_xmp_sort_fields(data::Asset& asset, const xmp::XmpPacket& packet);

}  // namespace tavo::engine::meta
