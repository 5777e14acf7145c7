#include "engine/scan/project/shoot_type_task.hpp"

#include <chrono>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "engine/sse/asset_events.hpp"
#include "ml/shoot_type/classifier.hpp"
#include "query/projects.hpp"
#include "query/semantic.hpp"

namespace tavo::engine::scan::project {
namespace {

namespace asio = boost::asio;
namespace shoot_type = ml::shoot_type;
using Clock = std::chrono::steady_clock;
using Embeddings = std::unordered_map<base::Uuid, std::vector<float>>;
using SpanOpener = std::function<std::unique_ptr<base::log::Span>()>;

constexpr const char* kTarget = "tavo_revera_engin::scan::project";

// The stored embeddings of the sampled photos (a photo without one is left out). Blocking,
// inline: one short read.
base::Result<Embeddings> read_embeddings(const ScanContext& context,
                                         const std::vector<base::Uuid>& sample) {
    auto pool = context.pool;
    auto conn = pool.get();
    if (!conn.ok())
        return std::move(conn).error().context(
            "Failed to get DB connection to read semantic embeddings");
    return query::semantic_embeddings::get_many(**conn, sample);
}

// Stores the result unless the user chose the shoot type; true when it was written.
base::Result<bool> persist(const ScanContext& context, const base::Uuid& project_id,
                           const std::string& label, float confidence) {
    auto pool = context.pool;
    auto conn = pool.get();
    if (!conn.ok())
        return std::move(conn).error().context("Failed to get DB connection to persist shoot type");
    return query::projects::persist_inferred_shoot_type(**conn, project_id, label, confidence);
}

// What the classification starts from: the taxonomy, and what was stored at the start.
struct Prepared {
    shoot_type::ShootTypeTaxonomy taxonomy;
    Embeddings embeddings;
};

// Loads the classifier and reads the stored embeddings. None (after its warning) when
// the classifier cannot load: that is a skip, not a failure.
base::Result<std::optional<Prepared>> prepare(const ShootTypeTaskInputs& in,
                                              const ShootTypeTaskServices& services,
                                              const std::vector<base::Uuid>& sample) {
    auto loaded = services.load_classifier();
    if (!loaded.ok()) {
        TAVO_WARN(kTarget, "Shoot-type classifier failed to load embedded prompts: {}; skipping",
                  loaded.error().chain());
        return std::optional<Prepared>();
    }
    TAVO_TRY(auto embeddings, read_embeddings(*in.context, sample));
    return std::optional<Prepared>(Prepared{std::move(loaded).value(), std::move(embeddings)});
}

// Scores the sample, picks the label and stores it (announcing it when written).
base::Result<void> classify_and_store(const ShootTypeTaskInputs& in, Prepared prepared,
                                      std::size_t sampled, Clock::time_point started) {
    const ScanContext& context = *in.context;
    const auto config = shoot_type::ClassifierConfig::resolve(*in.config);
    // A bad configuration is refused before any photo is scored.
    TAVO_TRY_VOID(shoot_type::validate_config(prepared.taxonomy, config));

    std::vector<shoot_type::SampleEmbedding> scored;
    scored.reserve(prepared.embeddings.size());
    for (auto& [id, embedding] : prepared.embeddings) scored.push_back({id, std::move(embedding)});
    TAVO_TRY(const auto result, shoot_type::classify_shoot_type(prepared.taxonomy, config, scored));

    const auto elapsed = Clock::now() - started;
    const auto millis =
        elapsed.count() < 0
            ? 0
            : std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    TAVO_INFO(kTarget,
              "Shoot type for project {} completed in {}ms: {} ({:.3f} confidence, {} images "
              "scored, {} sampled)",
              in.project_id, millis, result.label, result.confidence, result.photos_scored,
              sampled);

    TAVO_TRY(const bool written, persist(context, in.project_id, result.label, result.confidence));
    if (written && context.events) {
        sse::notify_project_shoot_type_classified(*context.events, in.project_id, result.label,
                                                  result.confidence);
    }
    return {};
}

// The classification of one scan. Errors are the task's failures.
asio::awaitable<base::Result<void>> classify(ShootTypeTaskInputs& in,
                                             const ShootTypeTaskServices& services,
                                             Clock::time_point started, const SpanOpener& span) {
    const std::vector<base::Uuid> sample(in.sample.begin(), in.sample.end());
    const std::size_t wanted = sample.size();
    std::optional<Prepared> prepared;
    {
        const auto open = span();
        auto ready = prepare(in, services, sample);
        if (!ready.ok()) co_return std::move(ready).error();
        if (!*ready) co_return base::Result<void>();
        prepared = std::move(**ready);
    }
    bool reread = false;
    if (prepared->embeddings.size() < wanted) {
        // Wait for the sampled photos still being assessed; a scan that ends first closes
        // the channel, and the shoot is classified with what is stored.
        std::unordered_set<base::Uuid> ready;
        for (const auto& entry : prepared->embeddings) ready.insert(entry.first);
        while (ready.size() < wanted) {
            auto next = co_await base::async_recv(in.sample_feed);
            if (!next.ok()) break;
            ready.insert(std::move(next).value());
        }
        reread = true;
    }
    const auto open = span();
    if (reread) {
        auto embeddings = read_embeddings(*in.context, sample);
        if (!embeddings.ok()) co_return std::move(embeddings).error();
        prepared->embeddings = std::move(embeddings).value();
    }
    co_return classify_and_store(in, std::move(*prepared), wanted, started);
}

}  // namespace

asio::awaitable<base::Result<void>> shoot_type_task(ShootTypeTaskInputs in) {
    // Named: some optimising compilers destroy a temporary written inside co_await twice.
    ShootTypeTaskServices services;
    co_return co_await shoot_type_task(std::move(in), std::move(services));
}

asio::awaitable<base::Result<void>> shoot_type_task(ShootTypeTaskInputs in,
                                                    ShootTypeTaskServices services) {
    if (!in.config) co_return base::Result<void>();  // shoot-type detection is off
    // Spans belong to a thread, so they cover only the stretches between suspensions.
    const base::log::Fields fields{{"project_id", in.project_id.to_simple()}};
    const SpanOpener span = [&fields] {
        return std::make_unique<base::log::Span>(base::log::Level::Info, kTarget, "shoot_type_task",
                                                 fields);
    };
    auto open = span();
    if (in.sample.empty()) {
        TAVO_INFO(kTarget, "Shoot-type classification skipped for project {}: empty sample",
                  in.project_id);
        co_return base::Result<void>();
    }
    TAVO_INFO(kTarget, "Shoot-type classification started for project {}", in.project_id);
    const auto started = Clock::now();
    open.reset();
    auto classified = co_await classify(in, services, started, span);
    open = span();
    // The shoot type is a hint: its failure never fails the scan.
    if (!classified.ok())
        TAVO_WARN(kTarget, "shoot_type_task failed: {}", classified.error().chain());
    co_return base::Result<void>();
}

}  // namespace tavo::engine::scan::project
