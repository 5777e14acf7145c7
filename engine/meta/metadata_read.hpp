#pragma once
// The metadata record of an asset read from its files on disk: the RAW file, the JPEG
// file, the HEIF file and the XMP sidecar, in that order, each overwriting what the
// earlier ones set.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <span>

#include "base/concurrency/blocking_pool.hpp"
#include "data/asset.hpp"
#include "engine/meta/metadata_codes.hpp"
#include "xmp/packet.hpp"

namespace tavo::engine::meta {

// An asset with its file entries in stored order.
struct AssetWithFiles {
    data::Asset asset;
    std::vector<data::File> files;
};

// Blocking; never fails: an unreadable file or value only leaves fields unset. Files that
// carry a style id are not read, except sidecars.
AssetMetadata read_metadata_raw(const data::Asset& asset, std::span<const data::File> files);

// The same on `blocking`, for coroutines.
boost::asio::awaitable<AssetMetadata> read_metadata(base::BlockingPool& blocking,
                                                    AssetWithFiles asset);

// Writes the values of one XMP packet into the record: label, rating, orientation, pick
// state, capture time, lens, model, serial number and crop. Never fails; a rating or an
// orientation that does not convert is logged and skipped.
void apply_xmp_metadata(AssetMetadata& record, const xmp::XmpPacket& packet);

}  // namespace tavo::engine::meta
