#pragma once
// The inference engine: the one object per process that holds the model sessions the
// scans use. Start-up builds it once on a blocking thread and publishes it through the
// InferenceEngineSlot; from then on it is shared and never replaced.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/concurrency/blocking_pool.hpp"
#include "base/concurrency/broadcast.hpp"
#include "base/concurrency/stop.hpp"
#include "base/concurrency/task.hpp"
#include "base/concurrency/watch.hpp"
#include "base/error.hpp"
#include "capabilities/capabilities.hpp"
#include "capabilities/scan_model_kind.hpp"
#include "ml/model_files.hpp"
#include "ml/program_hosts.hpp"

namespace tavo::ml {

class OnnxModelSlot;
struct ProgramModels;
namespace dinov3 {
class Dinov3Model;
}
namespace convnext_fusion {
class ConvnextFusionModel;
}
namespace semantic {
struct SemanticTaggingModel;
struct SemanticEmbeddingModel;
}  // namespace semantic

// The models built at construction, in the order they are built.
inline constexpr std::array<std::string_view, 7> kEagerModels = {
    "faces_landscape_tiny", "faces_portrait_tiny", "scene_id_msms", "eyes", "focus", "mouth",
    "head_direction"};
inline constexpr std::string_view kFaceEmbeddingV2 = "face_embedding_v2";

// What a reader of the slot sees of one scan model, without waiting.
enum class ScanModelState { NotLoaded, Loading, Loaded, Failed };

class DuplicateDetectionModels;

class InferenceEngine {
  public:
    // Builds the eager sessions in order and, when `people_filter` is available now,
    // the face-embedding session. A model whose file no root holds is left out with one
    // warning (its slot stays empty and the features that need it are unavailable); a
    // file that is there but cannot be read or built fails construction.
    // The program models load on first use, through `programs`.
    static base::Result<std::shared_ptr<InferenceEngine>> create(
        const capabilities::Capabilities& capabilities, ModelDirs dirs,
        program::ProgramHostOptions programs = {});

    // Stops every background task the engine started.
    ~InferenceEngine();
    InferenceEngine(const InferenceEngine&) = delete;
    InferenceEngine& operator=(const InferenceEngine&) = delete;

    // The session of an eager model; null when it was left out or the name is not one.
    [[nodiscard]] OnnxModelSlot* model(std::string_view name) const;
    // The face-embedding session once it is loaded, else null.
    [[nodiscard]] OnnxModelSlot* face_embedding_v2() const;

    // Loads the face-embedding model unless it is loaded already. Blocks. True when it
    // is loaded afterwards; false when building it failed (logged); an error when its
    // file is in no root. A second loader finishing later keeps the first one's session.
    base::Result<bool> load_face_embedding_v2();

    // The program models, each loaded by the first caller (who blocks while it loads;
    // callers at the same time wait for that one load). Null when the model is
    // unavailable: a failed load is logged once and not retried in this process.
    [[nodiscard]] const dinov3::Dinov3Model* dinov3_eye() const;
    [[nodiscard]] const dinov3::Dinov3Model* dinov3_mouth() const;
    [[nodiscard]] const convnext_fusion::ConvnextFusionModel* convnext_fusion() const;
    [[nodiscard]] semantic::SemanticTaggingModel* semantic_tagging() const;
    [[nodiscard]] semantic::SemanticEmbeddingModel* semantic_embedding() const;

    // The duplicate-detection models, built on demand by
    // `load_duplicate_detection_models` from the engine's model roots.
    [[nodiscard]] DuplicateDetectionModels& duplicate_models() const { return *duplicates_; }

    // Scan-model state for readers that must not wait.
    [[nodiscard]] ScanModelState scan_model_state(capabilities::ScanModelKind kind) const;
    // Marks the model queued for warming unless it is queued already or was attempted;
    // true when this call marked it.
    bool try_queue_scan_model(capabilities::ScanModelKind kind);
    // Takes the queued mark back (the warm-up task failed before an outcome).
    void clear_scan_model_queued(capabilities::ScanModelKind kind);
    // Whether the model is usable, once priming has settled it; empty before.
    [[nodiscard]] std::optional<bool> scan_model_outcome(capabilities::ScanModelKind kind) const;
    // Called with the model and its new state after each change (queued, cleared,
    // settled), outside the engine's locks; replaces an earlier listener.
    using ScanModelListener = std::function<void(capabilities::ScanModelKind, ScanModelState)>;
    void set_scan_model_listener(ScanModelListener listener);

    // Background tasks the engine owns; they end when the engine is dropped.
    void add_background_task(base::TaskHandle<void> handle);
    [[nodiscard]] std::size_t background_task_count() const;
    [[nodiscard]] base::StopToken stop_token() const { return stop_.token(); }

  private:
    InferenceEngine(ModelDirs dirs, program::ProgramHostOptions programs);
    friend bool prime_scan_model(InferenceEngine& engine, capabilities::ScanModelKind kind);
    // Records the priming outcome; the caller announces it once the priming lock is free.
    void settle_scan_model(capabilities::ScanModelKind kind, bool usable);
    void announce(capabilities::ScanModelKind kind) const;

    struct ScanModelCell {
        mutable std::mutex mu;
        std::optional<bool> loaded;  // empty until the load has finished
        std::atomic<bool> loading{false};
    };

    const ModelDirs dirs_;
    std::array<std::unique_ptr<OnnxModelSlot>, kEagerModels.size()> eager_;
    // Set at most once; readers load the pointer without a lock.
    std::unique_ptr<OnnxModelSlot> face_embedding_owner_;
    std::atomic<OnnxModelSlot*> face_embedding_{nullptr};
    mutable std::mutex face_embedding_mu_;
    std::array<ScanModelCell, capabilities::kScanModelKinds.size()> scan_models_;
    const program::ProgramHostOptions program_options_;
    std::unique_ptr<ProgramModels> programs_;
    std::unique_ptr<DuplicateDetectionModels> duplicates_;
    std::mutex priming_mu_;  // one priming at a time, across all five models
    mutable std::mutex listener_mu_;
    ScanModelListener listener_;
    mutable std::mutex tasks_mu_;
    std::vector<base::TaskHandle<void>> tasks_;
    base::StopSource stop_;
};

// The slot start-up publishes the engine in: empty until the engine is built, then the
// engine, never replaced. The job owns the only sender.
using InferenceEngineSlotSender = base::watch::Sender<std::shared_ptr<InferenceEngine>>;
using InferenceEngineSlot = base::watch::Receiver<std::shared_ptr<InferenceEngine>>;
std::pair<InferenceEngineSlotSender, InferenceEngineSlot> make_inference_engine_slot();

inline constexpr const char* kEngineBuildDropped =
    "engine build task dropped without resolving the handle";

// The engine once it has been published: at once when it already is, else as soon as
// start-up publishes it. Any number of tasks may wait at the same time. Fails with
// kEngineBuildDropped when the sender is gone while nothing was published.
boost::asio::awaitable<base::Result<std::shared_ptr<InferenceEngine>>> wait_for(
    InferenceEngineSlot slot);

// Where the engine's background work runs: tasks on `executor`, model builds on
// `blocking`. Their owner ends them, not the engine: the tasks hold the blocking pool
// only while a build runs on it (a build asked for once it is gone does not run), and
// they end when `shutdown` fires, so that they never keep the executor busy or the pool
// alive past the owner's shutdown.
struct EngineRuntime {
    boost::asio::any_io_executor executor;
    std::weak_ptr<base::BlockingPool> blocking;
    base::StopToken shutdown;  // never fires when not given
};

// Runs load_face_embedding_v2 on a blocking thread, as a task nobody keeps a handle of.
void spawn_face_embedding_loader(const std::shared_ptr<InferenceEngine>& engine,
                                 const EngineRuntime& runtime);

// Follows the capability changes on `changes` and loads the face-embedding model once
// `people_filter` comes on; added to the engine's background tasks. It holds the engine
// only while a load runs, and ends once the model is loaded, when the channel closes,
// when the engine is dropped or when the runtime's shutdown fires.
void start_capability_listener(const std::shared_ptr<InferenceEngine>& engine,
                               std::shared_ptr<const capabilities::Capabilities> capabilities,
                               base::broadcast::Receiver<capabilities::CapabilityChange> changes,
                               const EngineRuntime& runtime);

}  // namespace tavo::ml
