/*
 * Holds photos and their files in compact form: texts are packed end to end into large blocks, and
 * records refer to them and to each other by 32-bit indexes instead of pointers. An asset record
 * heads a linked chain of file records, and the optional values sit in side tables that a record
 * points to only when it has some. PendingAssets adds photos to the store and keeps their order as
 * a list of indexes, so sorting moves no records. Reading goes the other way: get follows a
 * photo's indexes and builds an ordinary PendingAsset with its own copies of the texts.
 */
#include "engine/ingest/pending_assets.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace tavo::engine::ingest {
namespace {

// Large enough that a block's own bookkeeping is nothing beside it, small enough that the
// last one's unused end is nothing beside a card's strings.
constexpr std::size_t kBlockSize = 256 * 1024;
// A longer string has an allocation of its own, so that no block loses more than this at
// its end.
constexpr std::size_t kLongString = 4096;

}  // namespace

// Copies the text in and returns where it lies. The bytes stay put afterwards: when blocks_ or
// large_ grows, only the owning pointers move, so views taken earlier still hold.
PendingAssetStore::Text PendingAssetStore::keep(std::string_view text) {
    // A size of kNone is how view and string recognise an absent text, so no real text may have
    // it.
    if (text.size() >= kNone) throw std::length_error("a string of a photo is too long to keep");
    if (text.size() > kLongString) {
        if (large_.size() >= kLarge) throw std::length_error("too many strings to keep");
        auto own = std::make_unique_for_overwrite<char[]>(text.size());
        std::memcpy(own.get(), text.data(), text.size());
        large_.push_back(std::move(own));
        // The kLarge bit tells view to look in large_; the remaining bits are the index there. The
        // offset is 0 because the text has the allocation to itself.
        return Text{static_cast<std::uint32_t>(kLarge | (large_.size() - 1)), 0,
                    static_cast<std::uint32_t>(text.size())};
    }
    // A text is never split over two blocks. With 262,000 of the 262,144 bytes used, 144 are left:
    // a text of 200 bytes starts a new block at offset 0, and those 144 stay unused.
    if (blocks_.empty() || kBlockSize - last_used_ < text.size()) {
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlockSize));
        last_used_ = 0;
    }
    if (blocks_.size() >= kLarge) throw std::length_error("too many strings to keep");
    const Text out{static_cast<std::uint32_t>(blocks_.size() - 1),
                   static_cast<std::uint32_t>(last_used_), static_cast<std::uint32_t>(text.size())};
    // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
    if (!text.empty()) std::memcpy(blocks_.back().get() + last_used_, text.data(), text.size());
    last_used_ += text.size();
    return out;
}

std::string_view PendingAssetStore::view(const Text& text) const {
    if (text.size == kNone || text.size == 0) return {};
    if (text.block & kLarge) return {large_[text.block & ~kLarge].get(), text.size};
    return {blocks_[text.block].get() + text.at, text.size};
}

// Keeps absent and empty apart, which view does not: kNone gives no value, size 0 gives an empty
// string.
std::optional<std::string> PendingAssetStore::string(const Text& text) const {
    if (text.size == kNone) return std::nullopt;
    return std::string(view(text));
}

// Leaves the file chain alone, so replace_asset can reuse it on a record that already has files.
void PendingAssetStore::fill(Asset& out, const data::IngestAsset& asset) {
    out.id = asset.id;
    out.status = asset.status;
    out.capture_time = asset.capture_time;
    out.path = keep(std::string_view(asset.path));
    // A text that is present but empty counts here too, so it comes back from get as present.
    const bool extra = asset.color || asset.model || asset.serial || asset.lens || asset.rating ||
                       asset.rotation || asset.tagged || asset.hide;
    if (!extra) {
        out.extras = kNone;  // a replaced photo's earlier extras are left unused
        return;
    }
    if (asset_extras_.size() >= kNone) throw std::length_error("too many photos to keep");
    AssetExtras& e = asset_extras_.emplace_back();
    e.color = keep(asset.color);
    e.model = keep(asset.model);
    e.serial = keep(asset.serial);
    e.lens = keep(asset.lens);
    e.rating = asset.rating;
    e.rotation = asset.rotation;
    e.tagged = asset.tagged;
    e.hide = asset.hide;
    out.extras = static_cast<std::uint32_t>(asset_extras_.size() - 1);
}

std::uint32_t PendingAssetStore::add_asset(const data::IngestAsset& asset) {
    if (assets_.size() >= kNone) throw std::length_error("too many photos to keep");
    Asset& out = assets_.emplace_back();
    fill(out, asset);
    return static_cast<std::uint32_t>(assets_.size() - 1);
}

// The index and the attached files stay. The order matters: file_path joins a shortened file path
// to the asset's current path, so this must happen before fill overwrites that path.
void PendingAssetStore::replace_asset(std::uint32_t index, const data::IngestAsset& asset) {
    Asset& a = assets_[index];
    // Its files that keep only the end of their paths are given their whole paths first.
    if (view(a.path) != asset.path) {
        for (auto f = a.first_file; f != kNone; f = files_[f].next) {
            File& file = files_[f];
            if (!file.after_asset_path) continue;
            file.path = keep(std::string_view(file_path(a, file)));
            file.after_asset_path = false;
        }
    }
    fill(a, asset);
}

std::uint32_t PendingAssetStore::add_file(const data::File& file) {
    if (files_.size() >= kNone) throw std::length_error("too many files to keep");
    File& out = files_.emplace_back();
    out.id = file.id;
    out.path = keep(std::string_view(file.path));
    out.type = file.file_type;
    out.modified = file.modified;
    if (file.hash || file.style_id) {
        if (file_extras_.size() >= kNone) throw std::length_error("too many files to keep");
        FileExtras& e = file_extras_.emplace_back();
        if (file.hash) {
            e.hash = keep(std::string_view(reinterpret_cast<const char*>(file.hash->data()),
                                           file.hash->size()));
        }
        e.style_id = file.style_id;
        out.extras = static_cast<std::uint32_t>(file_extras_.size() - 1);
    }
    return static_cast<std::uint32_t>(files_.size() - 1);
}

// Most of a file's path usually repeats its photo's, so only the rest is stored: for a photo
// "/card/IMG_1", the file "/card/IMG_1.JPG" keeps ".JPG". A path equal to the photo's, or not
// starting with it, is stored whole.
std::uint32_t PendingAssetStore::add_file_of(std::uint32_t asset, const data::File& file) {
    const std::string_view base = view(assets_[asset].path);
    const std::string_view path = file.path;
    std::uint32_t at = 0;
    if (!base.empty() && path.size() > base.size() && path.starts_with(base)) {
        data::File rest = file;
        // Cleared so that add_file does not store the whole path as well.
        rest.path.clear();
        at = add_file(rest);
        files_[at].path = keep(path.substr(base.size()));
        files_[at].after_asset_path = true;
    } else {
        at = add_file(file);
    }
    attach_file(asset, at);
    return at;
}

// The asset must be the one the file was added to, since a shortened path means nothing with
// another.
std::string PendingAssetStore::file_path(const Asset& asset, const File& file) const {
    if (!file.after_asset_path) return std::string(view(file.path));
    std::string out(view(asset.path));
    out += view(file.path);
    return out;
}

void PendingAssetStore::attach_file(std::uint32_t asset, std::uint32_t file) {
    attach_chain(asset, file, file);
}

// Appends files already linked from first to last, without walking the chain. The last one's next
// must be kNone, where the readers stop.
void PendingAssetStore::attach_chain(std::uint32_t asset, std::uint32_t first, std::uint32_t last) {
    Asset& a = assets_[asset];
    if (a.last_file == kNone) {
        a.first_file = first;
    } else {
        files_[a.last_file].next = first;
    }
    a.last_file = last;
}

// Links two files without updating an asset's last_file, so it suits a chain still to be passed to
// attach_chain.
void PendingAssetStore::chain_after(std::uint32_t last, std::uint32_t file) {
    files_[last].next = file;
}

std::string_view PendingAssetStore::path(std::uint32_t asset) const {
    return view(assets_[asset].path);
}

std::vector<std::string> PendingAssetStore::file_paths(std::uint32_t asset) const {
    std::vector<std::string> out;
    const Asset& a = assets_[asset];
    for (auto f = a.first_file; f != kNone; f = files_[f].next)
        out.push_back(file_path(a, files_[f]));
    return out;
}

PendingAsset PendingAssetStore::get(std::uint32_t index) const {
    const Asset& a = assets_[index];
    PendingAsset out;
    out.asset.id = a.id;
    out.asset.status = a.status;
    out.asset.path = std::string(view(a.path));
    out.asset.capture_time = a.capture_time;
    if (a.extras != kNone) {
        const AssetExtras& e = asset_extras_[a.extras];
        out.asset.color = string(e.color);
        out.asset.rating = e.rating;
        out.asset.rotation = e.rotation;
        out.asset.tagged = e.tagged;
        out.asset.hide = e.hide;
        out.asset.model = string(e.model);
        out.asset.serial = string(e.serial);
        out.asset.lens = string(e.lens);
    }
    for (auto f = a.first_file; f != kNone; f = files_[f].next) {
        const File& file = files_[f];
        std::optional<std::vector<std::uint8_t>> hash;
        std::optional<base::Uuid> style_id;
        if (file.extras != kNone) {
            const FileExtras& e = file_extras_[file.extras];
            // Extras may exist for a style_id alone, so the hash needs its own test.
            if (e.hash.size != kNone) {
                const auto bytes = view(e.hash);
                hash.emplace(bytes.begin(), bytes.end());
            }
            style_id = e.style_id;
        }
        // The asset id comes from the asset record, so after replace_asset the files carry the new
        // one.
        out.files.push_back(data::File{file.id, a.id, file_path(a, file), file.type,
                                       std::move(hash), file.modified, style_id});
    }
    return out;
}

void PendingAssets::push_back(const PendingAsset& pending) {
    if (!store_) store_ = std::make_shared<PendingAssetStore>();
    const auto at = store_->add_asset(pending.asset);
    for (const auto& f : pending.files) store_->add_file_of(at, f);
    order_.push_back(at);
}

// Paths compare byte by byte, so "IMG_10" comes before "IMG_2"; photos with equal paths keep the
// order they were added in.
void PendingAssets::sort_by_path() {
    if (!store_) return;
    std::stable_sort(order_.begin(), order_.end(), [&](std::uint32_t a, std::uint32_t b) {
        return store_->path(a) < store_->path(b);
    });
}

}  // namespace tavo::engine::ingest
