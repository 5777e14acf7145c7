#include "engine/catalogs/preset_assembly/catalog_tasks.hpp"

#include <chrono>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "engine/ingest/catalog_search.hpp"
#include "os/file_name_search.hpp"

namespace tavo::engine::catalogs::preset_assembly {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using base::Error;
using base::Result;
using Kind = PresetAssemblyError::Kind;
using catalogs::LrcatIndexEvent;
using scan::CatalogScanEgress;

namespace {

// The JPEG extensions first, then the RAW ones, upper case as the search takes them.
constexpr const char* kKnownAssetExtensions[] = {"JPEG", "JPG", "CR2", "CRW", "CR3", "NEF",
                                                 "NRW",  "RAF", "DNG", "RAW", "RWL", "ARW",
                                                 "RW2",  "ORF", "PEF", "FFF", "3FR"};

std::string shown_text(std::string_view path) { return base::debug_quoted(path); }

// A path that is not UTF-8 cannot travel in a frame, and one such path in the state would
// make every later frame fail: it is dropped where it is found.
bool usable_path(std::string_view path, std::string_view what) {
    if (base::is_valid_utf8(path)) return true;
    TAVO_WARN(kLogTarget, "{} {} is not valid UTF-8, leaving it out", what, shown_text(path));
    return false;
}

double seconds_since_epoch() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0.0;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - whole);
    return static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
}

base::Error as_error(const PresetAssemblyError& error) { return error.to_error(); }

asio::awaitable<TaskOutcome> run_spotlight_searches(PresetAssemblySession& session) {
    auto& search = session.services.spotlight;
    TAVO_INFO(kLogTarget, "running spotlight search for lightroom catalogs");
    std::vector<std::string> samples;
    for (const auto name : ingest::kSampleCatalogNames) samples.emplace_back(name);
    auto catalogs = co_await search(std::string(ingest::kCatalogPattern), std::move(samples));
    if (!catalogs.ok()) co_return PresetAssemblyError(Kind::Spotlight, std::move(catalogs).error());
    for (auto& path : *catalogs) {
        CatalogScanEgress found{CatalogScanEgress::Kind::Discovered, std::move(path)};
        if (session.catalog_scan_tx.try_send(std::move(found)) != base::SendStatus::Sent) {
            co_return PresetAssemblyError(Kind::SendCatalogScanEgress,
                                          Error("send failed because receiver is gone"));
        }
    }
    TAVO_INFO(kLogTarget, "running spotlight search for known assets");
    for (const auto* extension : kKnownAssetExtensions) {
        auto images = co_await search(fmt::format("*.{}", extension), {});
        if (!images.ok()) co_return PresetAssemblyError(Kind::Spotlight, std::move(images).error());
        for (auto& path : *images) {
            if (!usable_path(path, "image")) continue;
            if (auto failed = co_await add_known_asset(session, fs::path(std::move(path)))) {
                co_return failed;
            }
        }
    }
    co_return std::nullopt;
}

// ---- indexing -------------------------------------------------------------------------------

asio::awaitable<Error> pump_indexing(PresetAssemblySession& session,
                                     base::mpsc::Sender<fs::path> queue) {
    for (;;) {
        auto received = co_await base::async_recv(session.catalog_scan_rx);
        if (!received.ok()) co_return Error("pump_indexing ended early");
        CatalogScanEgress message = std::move(received).value();
        const std::string& path = message.path;
        switch (message.kind) {
            case CatalogScanEgress::Kind::ScanStarted:
                TAVO_DEBUG(kLogTarget, "a new LRC catalog scan has started on '{}'", path);
                co_await modify_state(session, [&](PresetAssemblyState& state) {
                    state.drives_in_progress.insert(fs::path(path));
                });
                break;
            case CatalogScanEgress::Kind::DiscoveredImage:
                TAVO_TRACE(kLogTarget, "discovered image {}", shown_text(path));
                if (!usable_path(path, "image")) break;
                if (auto failed = co_await add_known_asset(session, fs::path(path))) {
                    co_return as_error(*failed);
                }
                break;
            case CatalogScanEgress::Kind::Discovered: {
                TAVO_DEBUG(kLogTarget, "discovered catalog {}", shown_text(path));
                if (!usable_path(path, "catalog")) break;
                const bool indexing = co_await modify_state(session, [&](PresetAssemblyState& s) {
                    s.found_lrc_catalogs.insert(fs::path(path));
                    return s.indexing_in_progress.contains(fs::path(path));
                });
                // Each message is named before its co_await: some optimising compilers destroy a
                // braced temporary inside one twice.
                message::LrcCatalogFound found{fs::path(path)};
                if (auto failed = co_await send(session, std::move(found))) {
                    co_return as_error(*failed);
                }
                // Two builds of one catalog at once would write the same index.
                if (indexing) {
                    TAVO_DEBUG(kLogTarget, "catalog {} is being indexed already", shown_text(path));
                    break;
                }
                if (queue.try_send(fs::path(path)) != base::SendStatus::Sent) {
                    co_return Error("send failed because receiver is gone");
                }
                break;
            }
            case CatalogScanEgress::Kind::Complete:
                TAVO_DEBUG(kLogTarget, "LRC catalog scan completed on '{}'", path);
                co_await modify_state(session, [&](PresetAssemblyState& state) {
                    state.drives_in_progress.erase(fs::path(path));
                });
                break;
        }
    }
}

asio::awaitable<Error> perform_indexing(PresetAssemblySession& session,
                                        base::mpsc::Receiver<fs::path> queue,
                                        base::mpsc::Sender<LrcatIndexEvent> events) {
    std::uint32_t batch_number = 0;
    std::int32_t index_number = 0;
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        auto first = co_await base::async_recv(queue);
        if (!first.ok()) co_return Error("perform_indexing ended early");
        std::vector<fs::path> batch{std::move(first).value()};
        while (batch.size() < kIndexBatchSize) {
            auto more = queue.try_recv();
            if (!more.ok()) break;
            // A catalog found twice is built once per batch.
            if (std::find(batch.begin(), batch.end(), *more) == batch.end()) {
                batch.push_back(std::move(more).value());
            }
        }
        co_await modify_state(session, [&](PresetAssemblyState& state) {
            for (const auto& path : batch) state.indexing_in_progress.insert(path);
        });
        const double requested_at = seconds_since_epoch();
        const std::string batch_id = fmt::format("preset-assembly-batch-{}", batch_number);
        auto remaining = std::make_shared<std::size_t>(batch.size());
        auto all_ended =
            std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
        for (const auto& path : batch) {
            rurerizivo::lrcat_query::LrcatIndexRequest request;
            request.lrcat_path = path;
            request.index_batch_id = batch_id;
            request.index_id = std::to_string(index_number++);
            request.requested_at = requested_at;
            auto sink = catalogs::LrcatIndexEventSink::channel(events);
            // What a build returns is dropped: its end event says how it went.
            asio::co_spawn(executor, session.services.build_index(std::move(request), sink),
                           [remaining, all_ended](const std::exception_ptr&, Result<void>) {
                               if (--*remaining == 0) all_ended->cancel();
                           });
        }
        ++batch_number;
        while (*remaining > 0) {
            co_await all_ended->async_wait(asio::as_tuple(asio::use_awaitable));
        }
        co_await modify_state(session, [&](PresetAssemblyState& state) {
            for (const auto& path : batch) state.indexing_in_progress.erase(path);
        });
    }
}

asio::awaitable<Error> respond_indexing(PresetAssemblySession& session,
                                        base::mpsc::Receiver<LrcatIndexEvent> events) {
    for (;;) {
        auto received = co_await base::async_recv(events);
        if (!received.ok()) co_return Error("respond_indexing ended early");
        LrcatIndexEvent event = std::move(received).value();
        if (auto* start = std::get_if<rurerizivo::LrcatIndexStart>(&event.payload)) {
            TAVO_INFO(kLogTarget, "indexing {} started: {}", event.index_id,
                      shown_text(start->run.lrcat_file));
            message::LrcCatalogIndexingStarted started{*start};
            if (auto failed = co_await send(session, std::move(started))) {
                co_return as_error(*failed);
            }
            continue;
        }
        if (auto* progress = std::get_if<rurerizivo::LrcatIndexProgress>(&event.payload)) {
            TAVO_DEBUG(kLogTarget, "indexing {} progress: {}/{}", event.index_id,
                       progress->scanned_image_count, progress->total_image_count);
            continue;
        }
        auto& result = std::get<catalogs::LrcatIndexResult>(event.payload);
        TAVO_INFO(kLogTarget, "indexing {} completed: {} ({})", event.index_id,
                  shown_text(result.run.lrcat_file),
                  std::holds_alternative<rurerizivo::LrcatIndexSuccess>(result.outcome)
                      ? "succeeded"
                      : "failed");
        if (auto* success = std::get_if<rurerizivo::LrcatIndexSuccess>(&result.outcome)) {
            const fs::path catalog(result.run.lrcat_file);
            co_await modify_state(session, [&](PresetAssemblyState& state) {
                state.indexed_lrc_catalogs.insert_or_assign(catalog, *success);
            });
            for (const auto& image : success->missing_images) {
                if (!usable_path(image.original_path, "missing image")) continue;
                MissingImageId missing{catalog, image.id, fs::path(image.original_path)};
                if (auto failed = co_await add_missing_asset(session, std::move(missing))) {
                    co_return as_error(*failed);
                }
            }
        }
        message::LrcCatalogIndexingComplete completed{catalogs::completion_for_event(result)};
        if (auto failed = co_await send(session, std::move(completed))) {
            co_return as_error(*failed);
        }
    }
}

}  // namespace

asio::awaitable<PresetAssemblyError> lrc_catalog_scanning_task(PresetAssemblySession& session) {
    TAVO_INFO(kLogTarget, "running mac spotlight searches");
    co_await modify_state(session,
                          [](PresetAssemblyState& state) { state.catalog_search_running = true; });
    auto searched = co_await run_spotlight_searches(session);
    co_await modify_state(session,
                          [](PresetAssemblyState& state) { state.catalog_search_running = false; });
    if (searched) co_return std::move(*searched);

    // A drive counts as queued until the walk asks for the next one: by then its Complete is
    // on its way (or it was skipped), and no moment passes with the drive counted nowhere.
    scan::MountedDriveRequests requests =
        [&session, handed_out = false]() mutable -> asio::awaitable<std::optional<fs::path>> {
        if (handed_out) {
            handed_out = false;
            co_await modify_state(session, [](PresetAssemblyState& state) {
                if (state.drive_requests_queued > 0) --state.drive_requests_queued;
            });
        }
        auto received = co_await base::async_recv(session.drive_requests_rx);
        if (!received.ok()) co_return std::nullopt;
        handed_out = true;
        co_return std::optional<fs::path>(std::move(received->drive_path));
    };
    scan::CatalogScanSink sink =
        [&session](const CatalogScanEgress& message) -> asio::awaitable<Result<void>> {
        if (session.catalog_scan_tx.try_send(message) != base::SendStatus::Sent) {
            co_return Error("send failed because receiver is gone");
        }
        co_return base::ok();
    };
    auto scanned = co_await scan::scan_mounted_drives_for_catalogs_and_images(
        session.services.flags, *session.services.blocking, std::move(requests), std::move(sink));
    if (!scanned.ok())
        co_return PresetAssemblyError(Kind::CatalogScanTask, std::move(scanned).error());
    co_return PresetAssemblyError(Kind::CatalogScanTask, Error("catalog scan ended early"));
}

asio::awaitable<PresetAssemblyError> lrc_catalog_indexing_task(PresetAssemblySession& session) {
    TAVO_INFO(kLogTarget, "catalog indexing task started");
    auto [queue_tx, queue_rx] = base::mpsc::unbounded<fs::path>();
    auto [events_tx, events_rx] = base::mpsc::unbounded<LrcatIndexEvent>();
    using namespace asio::experimental::awaitable_operators;
    auto ended = co_await (pump_indexing(session, std::move(queue_tx)) ||
                           perform_indexing(session, std::move(queue_rx), std::move(events_tx)) ||
                           respond_indexing(session, std::move(events_rx)));
    Error error = std::visit([](auto& e) { return std::move(e); }, ended);
    co_return PresetAssemblyError(Kind::CatalogIndexingTask, std::move(error));
}

SpotlightSearch home_folder_search(std::shared_ptr<base::BlockingPool> blocking) {
    return [blocking](std::string pattern, std::vector<std::string> excludes)
               -> asio::awaitable<Result<std::vector<std::string>>> {
        auto home = os::FileNameSearch::user_home();
        if (!home.ok()) co_return std::move(home).error();
        co_return co_await ingest::spotlight_search(*blocking, std::move(*home), std::move(pattern),
                                                    std::move(excludes));
    };
}

IndexBuilder catalog_index_builder(catalogs::LrcatIndexBuildContext context) {
    return [context](rurerizivo::lrcat_query::LrcatIndexRequest request,
                     catalogs::LrcatIndexEventSink sink) {
        return catalogs::build_lrcat_index(std::move(request), context, std::move(sink));
    };
}

}  // namespace tavo::engine::catalogs::preset_assembly
