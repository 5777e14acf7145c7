/*
 * Groups photos by their edit settings for a client that sends requests over a message stream. The
 * session loop waits on the client and on a response queue, starts a detached run per request and
 * is the one place that sends to the client. A run collects the catalogs' files, splits them into
 * a colour and a monochrome job, loads their metadata on the blocking pool and clusters each
 * accepted job. It reports the cluster sizes first, then awaits the cloud step job by job and ends
 * with the list of created styles.
 */
#include "engine/operators/edit/xmp_cluster.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/select.hpp"
#include "base/log.hpp"
#include "edit/corrections/catalog_xmp.hpp"
#include "edit/training/manifest.hpp"
#include "ml/xmp_splitting/xmp_splitting.hpp"
#include "rurerizivo/lrcat_query/sqlite_connection.hpp"

namespace tavo::engine::operators::edit {

namespace fs = std::filesystem;
using rurerizivo::lrcat_query::LrcatConnection;
using tavo::edit::training::TrainingFile;

// Returns one result per item in the order of items, which load_job relies on to match results
// with files. progress is shared between the catalogs of a job and serves the log alone.
CatalogClusteringLoad loading_xmps_from_catalog(const fs::path& catalog,
                                                const std::vector<ClusteringItem>& items,
                                                std::atomic<std::size_t>& progress,
                                                std::size_t total, std::size_t step) {
    CatalogClusteringLoad out;
    out.results.reserve(items.size());
    // An empty list returns before the catalog is opened, so it cannot yield an open failure.
    if (items.empty()) return out;
    auto connection = LrcatConnection::open(catalog);
    if (!connection.ok()) {
        out.open_failure =
            std::move(connection).error().context("Failed to open lrcat for XMP clustering");
    }
    // Runs even when the catalog could not be opened: each item then gets a copy of that error,
    // which keeps results as long as items and the progress count complete.
    for (const auto& item : items) {
        base::Result<xmp::ClusteringRecord> result =
            out.open_failure
                ? base::Result<xmp::ClusteringRecord>(base::Error(out.open_failure->message()))
                : xmp::read_clustering_fields([&] {
                      return tavo::edit::corrections::generate_xmp_for_lrcat_image(*connection,
                                                                                   item.image_id);
                  });
        // fetch_add returns the old value, so n counts from 0 and the log shows n + 1. With 50
        // items and a step of 5, records appear for 1/50, 6/50, 11/50 and so on. The test of step
        // comes first because a remainder by zero is undefined.
        const std::size_t n = progress.fetch_add(1);
        if (n == 0 || (step != 0 && n % step == 0)) {
            TAVO_INFO(kXmpClusterTarget, "Loaded metadata for {}/{} assets for XMP clustering",
                      n + 1, total);
        }
        // One unreadable photo does not end the load; load_job weighs the failures of all catalogs
        // together.
        if (!result.ok()) {
            TAVO_DEBUG(kXmpClusterTarget, "Failed to read XMP clustering metadata for file {}: {}",
                       item.file_path.string(), result.error().chain());
        }
        out.results.push_back(std::move(result));
    }
    return out;
}

// Works synchronously through files and catalogs, so it belongs on the blocking pool, where
// execute_xmp_clustering runs it.
base::Result<std::vector<TrainingFile>> collect_clustering_training_data(
    const SubmitCluster& request, const base::Uuid& run_id, const fs::path& workspace,
    const fs::path& derived_data_dir) {
    // A request that names no filter takes edited photos; the same filter applies to every catalog
    // of the request.
    const auto filter = request.history_step_filter.value_or(LrcatHistoryStepFilter::Edited);
    TAVO_INFO(kXmpClusterTarget,
              "Collecting training data for XMP clustering for {} catalogs using {} filter",
              request.lrcats.size(), rurerizivo::lrcat_query::json_text(filter));
    std::vector<tavo::edit::training::TrainingData> requested;
    requested.reserve(request.lrcats.size());
    for (const auto& path : request.lrcats) {
        tavo::edit::training::TrainingData data;
        data.lrcat_path = path.str();
        data.filters.history_steps = filter;
        data.filters.file_or_smart_preview_exists = true;
        data.filters.colour_type = request.colour_type;
        requested.push_back(std::move(data));
    }
    const auto catalogs = tavo::edit::training::training_catalog_map(requested, derived_data_dir);
    const auto manifest = tavo::edit::training::training_assets_manifest_path(workspace, run_id);
    auto built =
        tavo::edit::training::build_training_assets_manifest(manifest, run_id, requested, catalogs);
    if (!built.ok()) {
        // The context added last is the outermost text. execute_xmp_clustering compares the
        // message with that very text to tell this failure from a failed join, so the two literals
        // must stay equal.
        return std::move(built)
            .error()
            .context("Failed to build training assets manifest")
            .context("Failed to collect training data to be added to style");
    }
    return std::move(*built);
}

namespace {

// One clustering pass over either the colour or the monochrome photos. It fills up in stages:
// items from the manifest, then loaded and metadata from load_job, then clusters, after which
// loaded and clusters are moved to the cloud step.
struct Job {
    bool colour = true;
    // Checked twice: against the number of items before loading, and against the number of loaded
    // records afterwards.
    std::size_t required_assets = 0;
    // Not used by the local clustering; it is only handed on to the cloud step.
    std::size_t min_style_assets = 0;
    std::vector<TrainingFile> items;
    // Runs parallel to metadata: loaded[i] is the file whose record is metadata[i].
    std::vector<TrainingFile> loaded;
    std::vector<xmp::ClusteringRecord> metadata;
    // Member positions as cluster_xmps gave them for metadata, largest cluster first; they fit
    // loaded as well because both have the same order.
    std::vector<std::vector<std::size_t>> clusters;
    [[nodiscard]] std::string_view name() const { return colour ? "Colour" : "Bw"; }
};

// Waits while the queue is full. A message that could not be delivered does not stop the run, and
// the caller is not told of it.
boost::asio::awaitable<void> send(ClusterSender& responses, SubmitClusterEgress message,
                                  bool warn_on_failure = false) {
    const auto status = co_await base::async_send(responses, std::move(message));
    if (status != base::SendStatus::Sent && warn_on_failure) {
        TAVO_WARN(kXmpClusterTarget,
                  "Encountered error while trying to respond to XMP clustering request, closing "
                  "socket: {}",
                  "channel closed");
    }
}

// Loads a job's metadata catalog by catalog; false when a catalog's load failed as a whole.
boost::asio::awaitable<std::optional<std::string>> load_job(Job& job,
                                                            base::BlockingPool& blocking) {
    // The result is empty when loaded and metadata have been filled; otherwise it is the text that
    // explains to the client why the job was dropped.
    TAVO_INFO(kXmpClusterTarget, "Reading clustering metadata for {} assets", job.name());
    auto progress = std::make_shared<std::atomic<std::size_t>>(0);
    const std::size_t total = job.items.size();
    // About ten progress records per job: 250 items give a step of 25, 7 items a step of 1. The
    // step is never 0.
    const std::size_t step = total >= 10 ? total / 10 : 1;
    // Holds positions in job.items per catalog, so each catalog is opened once however its photos
    // are spread over the list.
    std::map<std::string, std::vector<std::size_t>> by_catalog;
    for (std::size_t i = 0; i < job.items.size(); ++i)
        by_catalog[job.items[i].lrcat_path.string()].push_back(i);

    std::vector<std::pair<std::size_t, xmp::ClusteringRecord>> successes;
    std::vector<std::pair<std::size_t, base::Error>> failures;
    // Catalogs are loaded one after another, since each load is awaited before the next begins.
    for (const auto& [catalog, positions] : by_catalog) {
        std::vector<ClusteringItem> items;
        items.reserve(positions.size());
        for (auto p : positions)
            items.push_back({job.items[p].source.file_path, job.items[p].source.image_id});
        // Named first: inside a co_await, some optimising compilers destroy a lambda's captures
        // twice.
        auto load = [catalog, items = std::move(items), progress, total, step] {
            return loading_xmps_from_catalog(catalog, items, *progress, total, step);
        };
        auto loaded =
            co_await base::run_blocking(blocking, std::move(load), "load XMP clustering metadata");
        std::optional<std::string> failure;
        if (!loaded.ok()) {
            failure = std::move(loaded).error().context("could not spawn blocking").message();
        } else if (loaded->open_failure) {
            // A catalog that cannot be opened at all drops the job rather than let a
            // partial catalog stand for the photographer's style.
            failure = loaded->open_failure->message();
        }
        if (failure) {
            auto text = fmt::format("Failed to load XMP metadata for {} clustering: {}", job.name(),
                                    *failure);
            TAVO_WARN(kXmpClusterTarget, "{}", text);
            co_return text;
        }
        // The k-th result belongs to the k-th position. With positions 0 and 3 for a catalog, its
        // second result is stored under item 3.
        for (std::size_t k = 0; k < positions.size(); ++k) {
            auto& r = loaded->results[k];
            if (r.ok()) {
                successes.emplace_back(positions[k], std::move(*r));
            } else {
                failures.emplace_back(positions[k], std::move(r).error());
            }
        }
    }
    const auto by_position = [](const auto& a, const auto& b) { return a.first < b.first; };
    // Undoes the grouping by catalog: if one catalog held items 0 and 2 and the next held item 1,
    // the results stand as 0, 2, 1 and are put back to 0, 1, 2. Positions are unique, so there are
    // no ties to keep in order.
    std::sort(successes.begin(), successes.end(), by_position);
    std::sort(failures.begin(), failures.end(), by_position);

    // Both conditions must hold. For a job that requires 1000 assets, 1000 loaded and 1000 failed
    // still pass, whereas 1200 loaded and 1201 failed do not.
    if (successes.size() >= job.required_assets && failures.size() <= successes.size()) {
        if (!failures.empty()) {
            TAVO_WARN(kXmpClusterTarget,
                      "Failed to load metadata for {} {} assets:", failures.size(), job.name());
        }
        TAVO_INFO(kXmpClusterTarget, "Successfully loaded clustering metadata for {} {} assets",
                  successes.size(), job.name());
        job.loaded.reserve(successes.size());
        job.metadata.reserve(successes.size());
        // File and record are appended in the same step, which is what keeps loaded and metadata
        // parallel. The file is copied, so job.items stays complete.
        for (auto& [p, record] : successes) {
            job.loaded.push_back(job.items[p]);
            job.metadata.push_back(std::move(record));
        }
        co_return std::nullopt;
    }
    // Also covers the case where enough assets loaded but even more failed. The quoted error is
    // that of the failed item standing earliest in job.items.
    auto text = fmt::format(
        "Not enough {} assets for clustering; failed to load metadata for {} assets of {}: {}",
        job.name(), failures.size(), job.items.size(),
        failures.empty() ? std::string() : failures.front().second.message());
    TAVO_WARN(kXmpClusterTarget, "{}", text);
    co_return text;
}

}  // namespace

// The parameters are taken by value so that the coroutine owns them across its waits. Failures are
// sent to the client as messages rather than returned, and the early exits end the run without a
// completion message.
boost::asio::awaitable<void> execute_xmp_clustering(
    SubmitCluster request, CloudHandle cloud, ClusterSender responses,
    std::shared_ptr<const XmpClusteringServices> services) {
    // Each run has its own id, which names its manifest and goes along to the cloud step, so two
    // requests for the same catalogs stay apart.
    const base::Uuid run_id = base::Uuid::new_v4();
    std::uint64_t preset_counter = request.start_index.value_or(1);

    // The manifest is built on the blocking pool; this task only waits for it.
    // Named first: inside a co_await, some optimising compilers destroy a lambda's captures twice.
    auto collect = [request, run_id, services] {
        return collect_clustering_training_data(request, run_id, services->edit_workspace_dir,
                                                services->derived_data_dir);
    };
    auto training = co_await base::run_blocking(*services->blocking, std::move(collect),
                                                "build training assets manifest");
    if (!training.ok()) {
        // A join failure arrives without the outer text; the client always gets that one.
        constexpr const char* outer = "Failed to collect training data to be added to style";
        base::Error error = std::move(training).error();
        if (error.message() != outer) {
            error = std::move(error)
                        .context(
                            "Failed to join background task for building training assets "
                            "manifest")
                        .context(outer);
        }
        TAVO_WARN(kXmpClusterTarget, "Failed to collect training data for clustering: {}",
                  error.message());
        co_await send(responses, SubmitClusterEgress::error(error.message(),
                                                            ClusterErrorId::LocalClusteringFailed));
        co_return;
    }

    // The values follow the field order of Job: colour flag, required_assets, min_style_assets. A
    // field added to Job in between would shift them.
    Job colour{true, 1000, 500, {}, {}, {}, {}};
    Job bw{false, 500, 100, {}, {}, {}, {}};
    for (auto& item : *training) {
        // Either flag is enough, so a photo made monochrome by editing joins the natively
        // monochrome ones.
        Job& job =
            (item.source.is_native_monochrome || item.source.is_edited_monochrome) ? bw : colour;
        job.items.push_back(std::move(item));
    }
    TAVO_INFO(kXmpClusterTarget, "Split training data: {} colour items, {} monochrome items",
              colour.items.size(), bw.items.size());
    // Keeps every monochrome file for the data collection at the end, including those whose
    // metadata fails to load and those of a job that is dropped.
    const std::vector<TrainingFile> monochrome = bw.items;
    // Colour is listed even without items, so that the shortage text below names it too.
    // Monochrome takes part only when there is something in it.
    std::vector<Job*> jobs{&colour};
    if (!bw.items.empty()) jobs.push_back(&bw);

    // Ends the run only when every job is short. With 1200 colour and 40 monochrome items the run
    // goes on, and load_job later refuses the monochrome job because fewer than 500 records can
    // load.
    if (std::all_of(jobs.begin(), jobs.end(),
                    [](const Job* j) { return j->items.size() < j->required_assets; })) {
        std::vector<std::string> texts;
        for (const Job* j : jobs) {
            texts.push_back(fmt::format("Required {} {} assets for clustering, found {}.",
                                        j->required_assets, j->name(), j->items.size()));
        }
        auto text = fmt::format("{}", fmt::join(texts, " "));
        TAVO_WARN(kXmpClusterTarget, "{}", text);
        co_await send(responses, SubmitClusterEgress::error(std::move(text),
                                                            ClusterErrorId::LocalClusteringFailed));
        co_return;
    }

    // These texts reach the client only if no job is accepted. When one job survives, the failure
    // of the other stays in the log.
    std::vector<std::string> errors;
    std::vector<Job*> accepted;
    for (Job* j : jobs) {
        auto failure = co_await load_job(*j, *services->blocking);
        if (failure) {
            errors.push_back(std::move(*failure));
        } else {
            accepted.push_back(j);
        }
    }
    if (accepted.empty()) {
        co_await send(responses,
                      SubmitClusterEgress::error(fmt::format("{}", fmt::join(errors, " ")),
                                                 ClusterErrorId::LocalClusteringFailed));
        co_return;
    }

    // One flat report for all accepted jobs: the colour cluster sizes come first, then the
    // monochrome ones, and each part is sorted from large to small on its own.
    ClusterInitial report;
    for (Job* j : accepted) {
        TAVO_INFO(kXmpClusterTarget, "Performing local XMP clustering on {} {} assets",
                  j->loaded.size(), j->name());
        // Largest first, ties in the clustering's own order.
        auto groups = ml::cluster_xmps(j->metadata);
        std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) {
            return a.members.size() > b.members.size();
        });
        for (auto& g : groups) {
            report.cluster_sizes.push_back(g.members.size());
            j->clusters.push_back(std::move(g.members));
        }
        // Moving the members out leaves groups with its length, so the count still equals the
        // number of sizes added for this job.
        report.cluster_count += groups.size();
        // The records have served their purpose here; only loaded and clusters go on to the cloud
        // step.
        j->metadata = {};
    }
    // Named first: some optimising compilers destroy a braced temporary inside a co_await twice.
    SubmitClusterEgress initial{std::move(report)};
    co_await send(responses, std::move(initial));

    // Asked for after the first report, so the client already has the cluster sizes if this
    // request fails.
    auto product =
        co_await cloud->get_account_product_id(request.account_id, cloud::ProductKind::Select);
    if (!product.ok()) {
        co_await send(responses, SubmitClusterEgress::error(
                                     "Failed to get select product ID for automatic style creation",
                                     ClusterErrorId::ProductIdFetchFailed));
        co_return;
    }

    std::vector<base::Uuid> style_ids;
    for (Job* j : accepted) {
        // Open around this job's records, closed while the cloud step is awaited: a span held
        // across a wait would stand over the records of whatever else runs on the thread.
        std::optional<base::log::Span> span;
        const auto enter_span = [&span, j] {
            span.emplace(base::log::Level::Info, kXmpClusterTarget, "performing_clustering",
                         base::log::Fields{{"preset_type", std::string(j->name())}});
        };
        enter_span();
        // Without a cloud step each job is skipped with a warning, and the run still ends with a
        // completion message whose style list is empty.
        if (!services->cloud_step) {
            TAVO_WARN(kXmpClusterTarget, "Error while executing {} XMP clustering: {}", j->name(),
                      "cloud XMP clustering is not available in this build");
            continue;
        }
        // Moves loaded and clusters out of the job, so they must not be read from it afterwards;
        // its name stays usable for the records below.
        ClusteredJob clustered{j->colour,
                               j->required_assets,
                               j->min_style_assets,
                               std::move(j->loaded),
                               std::move(j->clusters),
                               request.account_id};
        span.reset();
        auto outcome = co_await services->cloud_step(clustered, cloud, *product, run_id,
                                                     preset_counter, responses);
        // Leaves at once: neither the completion message nor the monochrome collection follows,
        // and a remaining job is not started.
        if (outcome.stop_run) co_return;
        enter_span();
        // A failed job merely adds no styles; those of the other job are still reported.
        if (!outcome.styles.ok()) {
            TAVO_WARN(kXmpClusterTarget, "Error while executing {} XMP clustering: {}", j->name(),
                      outcome.styles.error().message());
            continue;
        }
        for (const auto& id : *outcome.styles) style_ids.push_back(id);
    }
    // Named first: some optimising compilers destroy a braced temporary inside a co_await twice.
    SubmitClusterEgress complete{ClusterComplete{std::move(style_ids)}};
    // The last message of the run and the only one whose failed delivery is logged.
    co_await send(responses, std::move(complete), true);

    // Does not depend on whether the monochrome job was accepted, only on the run having come this
    // far.
    if (!monochrome.empty()) {
        if (services->upload_bw_dngs) {
            TAVO_INFO(kXmpClusterTarget, "Triggering BW data collection for {} items",
                      monochrome.size());
            if (services->bw_collection) {
                services->bw_collection(cloud, monochrome);
            } else {
                TAVO_WARN(kXmpClusterTarget,
                          "BW data collection is not available in this build; nothing uploaded");
            }
        } else {
            TAVO_INFO(kXmpClusterTarget, "Skipping BW data collection, feature flag disabled");
        }
    }
}

namespace {

using IngressItem = std::optional<base::Result<SubmitClusterIngress>>;

// Reads the socket on its own task so that the session can wait on the socket and on the
// response queue at once; a read is never cut short, so no frame is half taken.
boost::asio::awaitable<void> read_ingress(ClusterIngressNext next,
                                          base::mpsc::Sender<IngressItem> items) {
    // An error item is passed on like any other and reading continues. The loop ends after an
    // empty item, which marks the end of the stream, or when the session no longer takes items.
    for (;;) {
        IngressItem item = co_await next();
        // Noted before the item is moved into the queue, since its state should not be relied on
        // after the move.
        const bool end = !item.has_value();
        // Awaited before the test: some optimising compilers mishandle a co_await inside a
        // condition.
        const auto sent = co_await base::async_send(items, std::move(item));
        if (sent != base::SendStatus::Sent) co_return;
        if (end) co_return;
    }
}

}  // namespace

boost::asio::awaitable<void> run_xmp_clustering_session(ClusterIngressNext next,
                                                        ClusterEgressSend send_egress,
                                                        ClusterCloudFactory cloud_factory,
                                                        ClusterRunStart run) {
    auto executor = co_await boost::asio::this_coro::executor;
    // Room for one message, so a run that sends faster than the client takes messages waits in its
    // send. The session keeps a sender of its own for its pending errors and for copying into
    // later runs.
    auto [responses_tx, responses_rx] = base::mpsc::bounded<SubmitClusterEgress>(1);
    auto [ingress_tx, ingress_rx] = base::mpsc::bounded<IngressItem>(1);
    boost::asio::co_spawn(executor, read_ingress(std::move(next), std::move(ingress_tx)),
                          boost::asio::detached);
    // The session's own errors wait here while a run's message fills the queue: putting
    // them into it would wait for room that only this loop can make.
    std::deque<SubmitClusterEgress> pending;
    base::FairSelect select;

    // Awaits the send, so the loop takes up nothing else until the message has gone out and
    // messages to the client cannot overlap.
    const auto forward = [&](const SubmitClusterEgress& message) -> boost::asio::awaitable<void> {
        TAVO_INFO(kXmpClusterTarget, "Sending clustering response: {}", debug_text(message));
        (void)co_await send_egress(message);
    };

    for (;;) {
        // A message leaves pending only after the queue has taken it, so a full queue loses
        // nothing. The next attempt comes with the next turn of the outer loop, for instance after
        // a forwarded response has freed the slot.
        while (!pending.empty() &&
               responses_tx.try_send(pending.front()) == base::SendStatus::Sent) {
            pending.pop_front();
        }
        std::optional<std::size_t> chosen;
        // Being woken proves nothing by itself; both queues are tested again each time. The keys
        // are built anew in every round because the wait takes the vector over.
        for (;;) {
            std::vector<base::EventKey> keys;
            keys.emplace_back(ingress_rx.readable_event());
            keys.emplace_back(responses_rx.readable_event());
            // The order of this list gives the meaning of chosen: 0 is the client's side, 1 the
            // responses. The test below depends on it.
            chosen = select.pick({ingress_rx.ready(), responses_rx.ready()});
            if (chosen) break;
            co_await base::async_wait_any(std::move(keys));
        }
        if (*chosen == 1) {
            auto got = responses_rx.try_recv();
            if (got.ok()) co_await forward(*got);
            continue;
        }
        auto got = ingress_rx.try_recv();
        // Finding nothing to take is no error; the loop simply goes back to waiting.
        if (!got.ok()) continue;
        IngressItem item = std::move(got).value();
        // An empty item is the end of the client's stream. Runs still going are detached and are
        // not stopped here; errors left in pending are dropped with the session.
        if (!item) {
            TAVO_INFO(kXmpClusterTarget, "XMP clustering websocket closed");
            responses_rx.close();
            co_return;
        }
        // A read error does not close the session; the reader task goes on, and its empty item is
        // what ends the loop.
        if (!item->ok()) {
            auto text = fmt::format("XMP clustering websocket error: {}", item->error().chain());
            // Sent directly and not through pending. This cannot collide with forward, as both are
            // awaited by this same coroutine.
            TAVO_WARN(kXmpClusterTarget, "{}", text);
            (void)co_await send_egress(SubmitClusterEgress::error(std::move(text)));
            continue;
        }
        SubmitCluster request = std::move(**item).submit;
        TAVO_INFO(kXmpClusterTarget,
                  "Received new clustering submitting with {} lrcats, start_index: {}, filter: {}",
                  request.lrcats.size(),
                  request.start_index ? fmt::format("Some({})", *request.start_index)
                                      : std::string("None"),
                  debug_name(request.history_step_filter));
        // The cloud client is made before the run starts, so a failure here costs only this
        // request and the session waits for the next one.
        auto client = cloud_factory(cluster_token(request.auth));
        if (!client.ok()) {
            TAVO_WARN(kXmpClusterTarget,
                      "Unable to establish cloud connection for XMP clustering: {}",
                      client.error().message());
            pending.push_back(SubmitClusterEgress::error(client.error().message(),
                                                         ClusterErrorId::CloudSessionInitFailed));
            continue;
        }
        // Detached, so the loop is free for further requests while this run works. Several runs
        // can therefore be active at once and their responses may interleave in the shared queue.
        // The sender is copied, not moved, because later runs need it too.
        boost::asio::co_spawn(executor, run(std::move(request), std::move(*client), responses_tx),
                              boost::asio::detached);
    }
}

// Strips one leading prefix: "Bearer abc" gives "abc", and a plain "abc" is returned as it is. The
// comparison is case-sensitive, so "bearer abc" comes back whole.
std::string cluster_token(const std::string& auth) {
    constexpr std::string_view prefix = "Bearer ";
    if (auth.starts_with(prefix)) return auth.substr(prefix.size());
    return auth;
}

}  // namespace tavo::engine::operators::edit
