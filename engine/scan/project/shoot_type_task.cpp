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

// Classifies the shoot from its sample and stores the result. Errors are the task's
// failures; a classifier that cannot load is only a skip.
asio::awaitable<base::Result<void>> classify(ShootTypeTaskInputs& in,
                                             const ShootTypeTaskServices& services,
                                             Clock::time_point started) {
    const ScanContext& context = *in.context;
    const auto config = shoot_type::ClassifierConfig::resolve(*in.config);

    auto loaded = services.load_classifier();
    if (!loaded.ok()) {
        TAVO_WARN(kTarget, "Shoot-type classifier failed to load embedded prompts: {}; skipping",
                  loaded.error().chain());
        co_return base::Result<void>();
    }
    const shoot_type::ShootTypeTaxonomy taxonomy = std::move(loaded).value();

    const std::vector<base::Uuid> sample(in.sample.begin(), in.sample.end());
    const std::size_t wanted = sample.size();
    auto embeddings = read_embeddings(context, sample);
    if (!embeddings.ok()) co_return std::move(embeddings).error();
    if (embeddings->size() < wanted) {
        // Wait for the sampled photos still being assessed; a scan that ends first closes
        // the channel, and the shoot is classified with what is stored.
        std::unordered_set<base::Uuid> ready;
        for (const auto& entry : *embeddings) ready.insert(entry.first);
        while (ready.size() < wanted) {
            auto next = co_await base::async_recv(in.sample_feed);
            if (!next.ok()) break;
            ready.insert(std::move(next).value());
        }
        embeddings = read_embeddings(context, sample);
        if (!embeddings.ok()) co_return std::move(embeddings).error();
    }

    // A bad configuration is refused before any photo is scored.
    if (auto valid = shoot_type::validate_config(taxonomy, config); !valid.ok())
        co_return std::move(valid).error();

    std::vector<shoot_type::SampleEmbedding> scored;
    scored.reserve(embeddings->size());
    for (auto& [id, embedding] : *embeddings) scored.push_back({id, std::move(embedding)});
    auto result = shoot_type::classify_shoot_type(taxonomy, config, scored);
    if (!result.ok()) co_return std::move(result).error();

    const auto elapsed = Clock::now() - started;
    const auto millis =
        elapsed.count() < 0
            ? 0
            : std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    TAVO_INFO(kTarget,
              "Shoot type for project {} completed in {}ms: {} ({:.3f} confidence, {} images "
              "scored, {} sampled)",
              in.project_id, millis, result->label, result->confidence, result->photos_scored,
              wanted);

    auto written = persist(context, in.project_id, result->label, result->confidence);
    if (!written.ok()) co_return std::move(written).error();
    if (*written && context.events) {
        sse::notify_project_shoot_type_classified(*context.events, in.project_id, result->label,
                                                  result->confidence);
    }
    co_return base::Result<void>();
}

}  // namespace

asio::awaitable<base::Result<void>> shoot_type_task(ShootTypeTaskInputs in) {
    co_return co_await shoot_type_task(std::move(in), ShootTypeTaskServices{});
}

asio::awaitable<base::Result<void>> shoot_type_task(ShootTypeTaskInputs in,
                                                    ShootTypeTaskServices services) {
    if (!in.config) co_return base::Result<void>();  // shoot-type detection is off
    if (in.sample.empty()) {
        TAVO_INFO(kTarget, "Shoot-type classification skipped for project {}: empty sample",
                  in.project_id);
        co_return base::Result<void>();
    }
    TAVO_INFO(kTarget, "Shoot-type classification started for project {}", in.project_id);
    const auto started = Clock::now();
    auto classified = co_await classify(in, services, started);
    // The shoot type is a hint: its failure never fails the scan.
    if (!classified.ok())
        TAVO_WARN(kTarget, "shoot_type_task failed: {}", classified.error().chain());
    co_return base::Result<void>();
}

}  // namespace tavo::engine::scan::project
