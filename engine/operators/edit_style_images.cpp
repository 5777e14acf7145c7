// The edit operator's style pictures: covers, previews and author portraits, from the
// downloadable styles' fetching tasks or from a user style's own files.

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "base/private_files.hpp"
#include "edit/style/listing.hpp"
#include "engine/operators/edit_operator.hpp"
#include "engine/operators/image_list_buffer.hpp"
#include "ml/model_files.hpp"

namespace tavo::engine::operators {
namespace {

namespace fs = std::filesystem;
using tavo::edit::style::ResourceBytes;
using tavo::edit::style::StyleResourceKind;

constexpr const char* kStyleImagesTarget = "tavo_revera_engin::operators::edit";

// A style of the downloadable index, by id: its id and current version.
struct ListedStyle {
    base::Uuid id;
    base::Uuid version_id;
};
std::optional<ListedStyle> listed_style(const tavo::edit::style::DownloadableStyleIndex& index,
                                        const base::Uuid& style_id) {
    for (const auto& style : index.styles) {
        if (style.id == style_id) return ListedStyle{style.id, style.version_id};
    }
    return std::nullopt;
}

// What a package read on the blocking pool gave; a failure of the pool's task itself (an
// exception, a cancelled task) is the run's own error instead.
struct PackageRead {
    base::Result<std::vector<std::uint8_t>> bytes;
};

base::Error missing_sharelink() {
    TAVO_ERROR(kStyleImagesTarget, "FE is missing the sharelink_id of a user style");
    return base::Error("missing sharelink_id").with_status(400);
}

ResourceBytes as_bytes(const std::vector<std::uint8_t>& bytes) {
    return ResourceBytes(bytes.begin(), bytes.end());
}

// The outcome of one file step on the blocking pool, kept apart from a failure of the
// pool's task itself.
struct FileStep {
    base::Result<void> done;
};

base::Error os_error(const std::error_code& ec) {
    return base::Error::format("{} (os error {})", ec.message(), ec.value());
}

// Writes `bytes` to `path` whole or not at all: a temporary file beside it, renamed over it.
base::Result<void> replace_file(const fs::path& path, const std::string& bytes) {
    const fs::path temporary = path.string() + ".tmp";
    auto failed = [&](const std::error_code& ec) -> base::Result<void> {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return os_error(ec);
    };
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) return failed(std::error_code(errno, std::generic_category()));
        base::make_private(temporary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.flush();
        if (!out) return failed(std::error_code(errno, std::generic_category()));
    }
    std::error_code ec;
    fs::rename(temporary, path, ec);
    if (ec) return failed(ec);
    return base::ok();
}

}  // namespace

boost::asio::awaitable<base::Result<ResourceBytes>> EditOperator::get_style_cover(
    base::Uuid style_id, std::optional<base::Uuid> sharelink_id) {
    const base::log::Span span(base::log::Level::Info, edit::kEditTarget, "get_style_cover");
    if (auto listed = listed_style(style_index(), style_id)) {
        co_return co_await request_style_resource(StyleResourceKind::Cover, listed->id,
                                                  listed->version_id);
    }
    TAVO_DEBUG(kStyleImagesTarget, "getting cover for user style {}", style_id.to_hyphenated());
    if (!sharelink_id) co_return missing_sharelink();
    if (!blocking_) co_return base::Error("the edit operator's blocking pool is not set");
    const auto& workspace = edit_environment_->edit_workspace_dir;
    const auto model = tavo::edit::style::user_style_model_path(workspace, style_id, *sharelink_id);
    std::error_code ec;
    const auto model_status = fs::status(model, ec);
    if (!ec && fs::exists(model_status)) {
        // Named first: inside a co_await, some optimising compilers destroy a lambda's captures
        // twice.
        auto job = [model] { return PackageRead{ml::read_style_cover_images(model)}; };
        auto read = co_await base::run_blocking(*blocking_, std::move(job), "user cover unpacking");
        if (!read.ok()) {
            co_return std::move(read).error().context("could not join user cover unpacking task");
        }
        if (!read->bytes.ok()) co_return std::move(read->bytes).error();
        co_return as_bytes(*read->bytes);
    }
    // No model file yet: the cover stored when the style was made.
    const auto stored = workspace / "style-covers" / style_id.to_hyphenated();
    // Named first: inside a co_await, some optimising compilers destroy a lambda's captures twice.
    auto check = [stored] {
        std::error_code e;
        return fs::exists(fs::status(stored, e));
    };
    auto present =
        co_await base::run_blocking(*blocking_, std::move(check), "stored cover metadata");
    if (!present.ok() || !*present) {
        co_return base::Error::format("Style {} does not have a cover image",
                                      style_id.to_hyphenated())
            .with_status(404);
    }
    // Named first: inside a co_await, some optimising compilers destroy a lambda's captures twice.
    auto load = [stored]() -> base::Result<ResourceBytes> {
        std::ifstream in(stored, std::ios::binary);
        std::ostringstream bytes;
        if (in) bytes << in.rdbuf();
        if (!in || in.bad()) {
            return base::Error::format("could not read {}", stored.string());
        }
        return bytes.str();
    };
    auto read = co_await base::run_blocking(*blocking_, std::move(load), "stored cover read");
    if (!read.ok()) co_return std::move(read).error().context("Failed to read style cover");
    co_return read;
}

boost::asio::awaitable<base::Result<ResourceBytes>> EditOperator::get_style_previews(
    base::Uuid style_id, std::optional<base::Uuid> sharelink_id) {
    const base::log::Span span(base::log::Level::Info, edit::kEditTarget, "style_preview");
    if (auto listed = listed_style(style_index(), style_id)) {
        co_return co_await request_style_resource(StyleResourceKind::Previews, listed->id,
                                                  listed->version_id);
    }
    TAVO_DEBUG(kStyleImagesTarget, "getting previews for user style {}", style_id.to_hyphenated());
    if (!sharelink_id) co_return missing_sharelink();
    if (!blocking_) co_return base::Error("the edit operator's blocking pool is not set");
    const auto model = tavo::edit::style::user_style_model_path(
        edit_environment_->edit_workspace_dir, style_id, *sharelink_id);
    std::error_code ec;
    const auto model_status = fs::status(model, ec);
    if (ec || !fs::exists(model_status)) {
        co_return base::Error::format("Style {} does not have previews", style_id.to_hyphenated())
            .with_status(404);
    }
    // Named first: inside a co_await, some optimising compilers destroy a lambda's captures twice.
    auto job = [model] { return PackageRead{ml::read_style_preview_images(model)}; };
    auto read = co_await base::run_blocking(*blocking_, std::move(job), "user preview unpacking");
    if (!read.ok()) {
        co_return std::move(read).error().context("could not join user preview unpacking task");
    }
    if (!read->bytes.ok()) co_return std::move(read->bytes).error();
    co_return as_bytes(*read->bytes);
}

boost::asio::awaitable<base::Result<ResourceBytes>> EditOperator::get_style_author_image(
    base::Uuid style_id) {
    const base::log::Span span(base::log::Level::Info, edit::kEditTarget, "style_author_image");
    {
        std::lock_guard lock(style_id_aliases_->mu);
        const auto it = style_id_aliases_->value.find(style_id);
        if (it != style_id_aliases_->value.end()) style_id = it->second;
    }
    auto listed = listed_style(style_index(), style_id);
    if (!listed) {
        co_return base::Error::format("Style {} does not have an author image",
                                      style_id.to_hyphenated())
            .with_status(404);
    }
    co_return co_await request_style_resource(StyleResourceKind::AuthorImage, listed->id,
                                              listed->version_id);
}

boost::asio::awaitable<base::Result<void>> EditOperator::save_style_cover(base::Uuid style_id,
                                                                          StyleCover cover) {
    const base::log::Span span(base::log::Level::Info, edit::kEditTarget, "save_style_cover");
    if (!blocking_) co_return base::Error("the edit operator's blocking pool is not set");
    // The threshold of 1 always gives the one large thumbnail. The list is named: some
    // optimising compilers cannot build a braced list inside a co_await's expression.
    std::vector<edit::LrcatContainerId> containers{cover.item};
    auto listing = get_thumbnails(std::move(cover.lrcat), std::move(containers),
                                  edit::LrcatThumbnailSpec{846, 280, 1});
    auto thumbnails = co_await std::move(listing);
    if (!thumbnails.ok()) co_return std::move(thumbnails).error();
    auto buffer = write_image_list_buffer(*thumbnails);
    const auto folder = edit_environment_->edit_workspace_dir / "style-covers";
    // Named first: inside a co_await, some optimising compilers destroy a lambda's captures twice.
    auto make = [folder] {
        std::error_code ec;
        fs::create_directories(folder, ec);
        return FileStep{ec ? base::Result<void>(os_error(ec)) : base::ok()};
    };
    auto made = co_await base::run_blocking(*blocking_, std::move(make), "style cover folder");
    if (!made.ok()) co_return base::Error("background task failed");
    if (!made->done.ok()) co_return std::move(made->done).error();
    // Named first: inside a co_await, some optimising compilers destroy a lambda's captures twice.
    auto write = [path = folder / style_id.to_hyphenated(), buffer = std::move(buffer)] {
        return FileStep{replace_file(path, buffer)};
    };
    auto written = co_await base::run_blocking(*blocking_, std::move(write), "style cover write");
    if (!written.ok()) co_return base::Error("background task failed");
    co_return std::move(written->done);
}

void EditOperator::set_style_alias(base::Uuid user_style, base::Uuid catalogue_style) {
    std::lock_guard lock(style_id_aliases_->mu);
    style_id_aliases_->value.insert_or_assign(user_style, catalogue_style);
}

}  // namespace tavo::engine::operators
