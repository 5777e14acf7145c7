#pragma once
// The photos an import was asked for, held packed: a whole card's request names a few
// hundred thousand photos and files, and as separate records with their own strings they
// take more memory than the request's text. Each photo and file is a fixed-size record
// whose strings lie back to back in shared blocks; a photo is made whole (a PendingAsset)
// only when it is copied or stored.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/time.hpp"
#include "base/uuid.hpp"
#include "data/asset.hpp"

namespace tavo::engine::ingest {

// One photo to import with its files, in their order.
struct PendingAsset {
    data::IngestAsset asset;
    std::vector<data::File> files;
};

// The records themselves, which several lists (the ingestions of one request) may share.
class PendingAssetStore {
  public:
    // A new photo without files; its index.
    std::uint32_t add_asset(const data::IngestAsset& asset);
    // The photo at `index` now reads as `asset`, keeping the files it has.
    void replace_asset(std::uint32_t index, const data::IngestAsset& asset);
    // A file that belongs to no photo yet; its index. Its asset id is the photo's it joins.
    std::uint32_t add_file(const data::File& file);
    // A file appended to the photo's files; its index. A path that begins with the photo's
    // (as a card's do: "IMG_0001" and "IMG_0001.CR2") keeps only what follows.
    std::uint32_t add_file_of(std::uint32_t asset, const data::File& file);
    // Appends the file to the photo's files.
    void attach_file(std::uint32_t asset, std::uint32_t file);
    // The chain of files `first` to `last` (joined by chain_after) goes after the photo's.
    void attach_chain(std::uint32_t asset, std::uint32_t first, std::uint32_t last);
    // Links `file` after `last` in a chain not yet given to a photo.
    void chain_after(std::uint32_t last, std::uint32_t file);

    [[nodiscard]] std::size_t asset_count() const { return assets_.size(); }
    [[nodiscard]] const base::Uuid& id(std::uint32_t asset) const { return assets_[asset].id; }
    [[nodiscard]] std::string_view path(std::uint32_t asset) const;
    [[nodiscard]] data::AssetStatus status(std::uint32_t asset) const {
        return assets_[asset].status;
    }
    [[nodiscard]] PendingAsset get(std::uint32_t asset) const;
    // The paths of the photo's files, in order.
    [[nodiscard]] std::vector<std::string> file_paths(std::uint32_t asset) const;

  private:
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
    // The block number of a long string, which has an allocation of its own.
    static constexpr std::uint32_t kLarge = 0x80000000u;
    // A string in the blocks; `size` kNone for none.
    struct Text {
        std::uint32_t block = 0;
        std::uint32_t at = 0;
        std::uint32_t size = kNone;
    };
    // What a card's listing rarely carries, kept apart so a photo without it pays 4 bytes.
    struct AssetExtras {
        Text color, model, serial, lens;
        std::optional<std::int32_t> rating;
        std::optional<data::Rotation> rotation;
        std::optional<bool> tagged;
        std::optional<bool> hide;
    };
    struct Asset {
        base::Uuid id;
        data::AssetStatus status;
        Text path;
        std::uint32_t extras = kNone;
        std::optional<base::Timestamp> capture_time;
        std::uint32_t first_file = kNone;
        std::uint32_t last_file = kNone;
    };
    struct FileExtras {
        Text hash;
        std::optional<base::Uuid> style_id;
    };
    struct File {
        base::Uuid id;
        Text path;  // what follows the photo's path when `after_asset_path`
        data::FileType type;
        bool after_asset_path = false;
        std::uint32_t next = kNone;
        std::uint32_t extras = kNone;
        std::optional<base::Timestamp> modified;
    };

    Text keep(std::string_view text);
    Text keep(const std::optional<std::string>& text) {
        return text ? keep(std::string_view(*text)) : Text{};
    }
    [[nodiscard]] std::string_view view(const Text& text) const;
    [[nodiscard]] std::string file_path(const Asset& asset, const File& file) const;
    [[nodiscard]] std::optional<std::string> string(const Text& text) const;
    void fill(Asset& out, const data::IngestAsset& asset);

    // Strings are never split across blocks; a long one has its own allocation.
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::vector<std::unique_ptr<char[]>> large_;
    std::size_t last_used_ = 0;  // of the last block
    // Deques: a growing list never holds its old and new copies at once.
    std::deque<Asset> assets_;
    std::deque<File> files_;
    std::deque<AssetExtras> asset_extras_;
    std::deque<FileExtras> file_extras_;
};

// An ordered list of photos of a store; what an ingestion holds.
class PendingAssets {
  public:
    PendingAssets() = default;
    // The photos `order` names of `store`, in that order.
    PendingAssets(std::shared_ptr<PendingAssetStore> store, std::vector<std::uint32_t> order)
        : store_(std::move(store)), order_(std::move(order)) {}

    [[nodiscard]] std::size_t size() const { return order_.size(); }
    [[nodiscard]] bool empty() const { return order_.empty(); }
    // The photo at `i`, made whole.
    [[nodiscard]] PendingAsset operator[](std::size_t i) const { return store_->get(order_[i]); }
    [[nodiscard]] const base::Uuid& id(std::size_t i) const { return store_->id(order_[i]); }
    [[nodiscard]] std::string_view path(std::size_t i) const { return store_->path(order_[i]); }
    [[nodiscard]] data::AssetStatus status(std::size_t i) const {
        return store_->status(order_[i]);
    }
    [[nodiscard]] std::vector<std::string> file_paths(std::size_t i) const {
        return store_->file_paths(order_[i]);
    }
    // Appends a photo with its files.
    void push_back(const PendingAsset& pending);
    // Orders the photos by their paths, photos of one path as they were.
    void sort_by_path();

    // Walks the photos, each made whole.
    class const_iterator {
      public:
        using iterator_category = std::input_iterator_tag;
        using value_type = PendingAsset;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = PendingAsset;
        const_iterator(const PendingAssets* list, std::size_t at) : list_(list), at_(at) {}
        PendingAsset operator*() const { return (*list_)[at_]; }
        const_iterator& operator++() {
            ++at_;
            return *this;
        }
        bool operator==(const const_iterator& other) const { return at_ == other.at_; }

      private:
        const PendingAssets* list_;
        std::size_t at_;
    };
    [[nodiscard]] const_iterator begin() const { return {this, 0}; }
    [[nodiscard]] const_iterator end() const { return {this, order_.size()}; }

  private:
    std::shared_ptr<PendingAssetStore> store_;
    std::vector<std::uint32_t> order_;
};

}  // namespace tavo::engine::ingest
