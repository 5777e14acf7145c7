#pragma once
// Fixtures of the preview tests: a project in a temporary database whose photos are
// generated files in a temporary folder, the events the notifier sent, and running a
// coroutine to its end.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/concurrency/broadcast.hpp"
#include "data/asset.hpp"
#include "engine/http/tests/run_sync.hpp"
#include "engine/sse/notifier.hpp"
#include "image/util.hpp"
#include "libraw/tests/dng_writer.hpp"
#include "query/files.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::scan::asset::testing {

using ::tavo::engine::http::testing::run_sync;

// A DNG whose 64x64 sensor image carries a JPEG thumbnail of w x h; its own bitmap is then
// kept smaller than the JPEG so that the JPEG is the one LibRaw picks. Without a JPEG (w
// 0) the 160x120 bitmap is the thumbnail.
inline std::vector<std::uint8_t> dng_bytes(std::uint32_t thumb_w, std::uint32_t thumb_h) {
    libraw::testing::DngLayout layout;
    if (thumb_w != 0) {
        layout.rgb_width = 8;
        layout.rgb_height = 6;
        image::Rgb8Image thumb{thumb_w, thumb_h,
                               std::vector<std::uint8_t>(std::size_t{thumb_w} * thumb_h * 3, 90)};
        layout.jpeg_thumbnail = *image::encode_jpeg(std::move(thumb), 60);
    }
    return libraw::testing::make_dng(layout).bytes;
}

// Project 1 in a fresh database, with its photos in a fresh folder.
class PhotoProject {
  public:
    PhotoProject() { db.project(1); }

    // A photo `stem` of project 1 (id `n`) whose files are written into the folder; a
    // file given without bytes is registered but not written.
    data::AssetGroup add(
        int n, const std::string& stem,
        const std::vector<std::pair<std::string, std::optional<std::vector<std::uint8_t>>>>&
            files) {
        data::AssetGroup group;
        group.asset.id = query::testing::uid(n);
        group.asset.project_id = query::testing::uid(1);
        group.asset.path = (folder.path() / stem).native();
        db.exec(
            fmt::format("INSERT INTO assets (id, project_id, status, path) VALUES ({}, {}, "
                        "0, '{}')",
                        query::testing::lit(n), query::testing::lit(1), group.asset.path));
        int k = 0;
        for (const auto& [name, bytes] : files) {
            const auto path = folder.path() / name;
            if (bytes) libraw::testing::write_file(path, *bytes);
            const auto ext = path.extension().native();
            data::FileType type = data::FileType::RAW;
            if (ext == ".JPG" || ext == ".jpg") type = data::FileType::JPEG;
            data::File file{query::testing::uid(n * 10 + ++k),
                            group.asset.id,
                            path.native(),
                            type,
                            std::nullopt,
                            std::nullopt,
                            std::nullopt};
            EXPECT_TRUE(query::files::insert_file_query(*db.conn(), file).ok());
            group.files.push_back(std::move(file));
        }
        return group;
    }

    // (path, type, hash is NULL, modified) of the photo's file rows, by path.
    std::vector<data::File> files_of(int n) {
        auto rows = query::files::files_for_asset(*db.conn(), query::testing::uid(n));
        EXPECT_TRUE(rows.ok());
        auto out = rows.ok() ? *rows : std::vector<data::File>{};
        std::sort(out.begin(), out.end(),
                  [](const auto& a, const auto& b) { return a.path < b.path; });
        return out;
    }

    query::testing::TestDb db;
    libraw::testing::TempDir folder;
};

// The events sent on a notifier of its own.
class EventLog {
  public:
    EventLog() {
        auto [tx, rx] = base::broadcast::channel<sse::SseEvent>(64);
        rx_.emplace(std::move(rx));
        notifier = std::make_shared<sse::SseNotifier>(std::move(tx), base::StopToken());
    }
    std::vector<sse::SseEvent> take() {
        std::vector<sse::SseEvent> out;
        for (;;) {
            auto r = rx_->try_recv();
            if (!r.ok()) break;
            out.push_back(std::move(r.value()));
        }
        return out;
    }
    std::shared_ptr<sse::SseNotifier> notifier;

  private:
    std::optional<base::broadcast::Receiver<sse::SseEvent>> rx_;
};

}  // namespace tavo::engine::scan::asset::testing
