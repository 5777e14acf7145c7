#pragma once
// The sort and display fields of a newly found asset (capture time, orientation, label,
// rating, pick state, camera, lens, ISO and crop), read from its own files before the
// asset is stored: the RAW file, the JPEG file, the HEIF file and the sidecar, each
// overwriting what the earlier ones set.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <span>
#include <string_view>

#include "base/concurrency/blocking_pool.hpp"
#include "base/error.hpp"
#include "data/asset.hpp"
#include "xmp/packet.hpp"

namespace tavo::engine::meta {

// Fills the fields in place. Errors: "Reading RAW metadata for file {}", "Reading JPEG
// metadata for file {}", "Reading HEIF metadata for file {}" and "Reading sidecar metadata
// for file {}" over the step's failure; fields set by earlier steps stay.
boost::asio::awaitable<base::Result<void>> initialize_asset(base::BlockingPool& blocking,
                                                            data::Asset& asset,
                                                            std::span<const data::File> files);

// The RAW step through the photo file cache.
boost::asio::awaitable<base::Result<void>> read_sort_fields_raw(base::BlockingPool& blocking,
                                                                data::Asset& asset,
                                                                const data::File& file);
// The blocking steps.
base::Result<void> read_jpeg_sort_fields(data::Asset& asset, const data::File& file);
base::Result<void> read_heif_sort_fields(data::Asset& asset, const data::File& file);
base::Result<void> read_sidecar_sort_fields(data::Asset& asset, const data::File& file);
// `kind` is "JPEG" or "HEIF", for messages.
base::Result<void> read_exif_sort_fields(data::Asset& asset, const data::File& file,
                                         std::string_view kind);

// Copies the XMP fields of a packet into the asset. Never fails.
void apply_xmp_sort_fields(data::Asset& asset, const xmp::XmpPacket& packet);

}  // namespace tavo::engine::meta
