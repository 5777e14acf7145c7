/*
 * Builds the model sessions when the engine is created, and loads the face-embedding session later
 * if it could not be had then. Both paths turn a model's bytes into a session and publish it in a
 * slot the engine owns; for face embedding, readers see an atomic pointer that is set once. The
 * capability listener and the one-off loader run that late load on the blocking pool. Other tasks
 * obtain the engine through a watch slot, where a null value means it is not built yet.
 */
#include "ml/inference_engine.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <variant>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "ml/duplicate_models.hpp"
#include "ml/onnx_model_slot.hpp"
#include "ml/ort_env.hpp"
#include "ml/scan_models.hpp"

namespace tavo::ml {
namespace {

namespace asio = boost::asio;
constexpr const char* kTarget = "tavo_ai_ml::inference::engine";
constexpr std::string_view kPeopleFilter = capabilities::capability::kPeopleFilter;

// Ends the process on an unknown name, so callers can use the reference without a null check.
const AiModel& registered(std::string_view name) {
    const AiModel* model = ai_model(name);
    // Only names from this file's own lists are looked up.
    if (model == nullptr) std::abort();
    return *model;
}

// Builds one model's session. Nothing when no root holds its file (the caller leaves the
// model out); an error when the file is there but no session can be built from it.
// The face-embedding model asks for the Core ML execution provider first. These models'
// inputs are small (faces, a downscaled photo): their tensors go back to the allocator
// after each run, so that a finished scan can hand them back.
const SessionSettings kScanModelSettings{.run_memory_arena = false};
const SessionSettings kCoreMlSettings{.request_coreml = true, .run_memory_arena = false};

base::Result<std::optional<Ort::Session>> build_if_present(const AiModel& model,
                                                           const ModelDirs& dirs,
                                                           const SessionSettings& settings = {}) {
    auto bytes = load_model_bytes(model, dirs);
    if (!bytes.ok()) {
        TAVO_WARN(kTarget, "{}; the features that need it stay unavailable",
                  bytes.error().message());
        return std::optional<Ort::Session>();
    }
    // A failure to build is passed up: create() returns it for an eager model, but only logs it
    // for the face-embedding one.
    TAVO_TRY(auto session, new_session_from_bytes(model.name, *bytes, settings));
    return std::optional<Ort::Session>(std::move(session));
}

// Engine and pool are held weakly, so a task that waits for changes keeps neither of them alive.
asio::awaitable<void> capability_listener(
    std::weak_ptr<InferenceEngine> weak, std::shared_ptr<const capabilities::Capabilities> caps,
    base::broadcast::Receiver<capabilities::CapabilityChange> changes,
    std::weak_ptr<base::BlockingPool> weak_blocking, base::StopToken stop,
    base::StopToken shutdown) {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
        // The first of the three to finish wins and the others are cancelled. Index 0 is the
        // receive, so any other index means a stop or shutdown.
        auto next = co_await (base::async_recv(changes) || base::async_wait(stop) ||
                              base::async_wait(shutdown));
        if (next.index() != 0) co_return;
        auto change = std::get<0>(std::move(next));
        bool reconciling = false;
        if (change.status() == base::RecvStatus::Closed) co_return;
        // The missed transitions cannot be replayed, so the current state decides instead. If
        // three were lost and the filter is on now, the load runs as if its change had arrived; if
        // it is off, the task goes on waiting.
        if (change.status() == base::RecvStatus::Lagged) {
            TAVO_WARN(kTarget, "capability listener lagged by {} transitions; reconciling",
                      change.lagged_by());
            if (!caps->has(kPeopleFilter)) continue;
            reconciling = true;
        } else if (!change.ok() || change->name != kPeopleFilter ||
                   change->status.state == capabilities::CapabilityState::Unavailable) {
            continue;
        }
        auto engine = weak.lock();
        if (!engine) co_return;
        // Held only while the load runs: the pool's owner decides when it ends.
        auto blocking = weak_blocking.lock();
        if (!blocking) co_return;
        // The strong reference moves into the closure, which keeps the engine alive through the
        // blocking call and leaves `engine` here empty.
        auto load = [engine = std::move(engine)] { return engine->load_face_embedding_v2(); };
        auto loaded =
            co_await base::run_blocking(*blocking, std::move(load), "load_face_embedding_v2");
        blocking.reset();
        if (!loaded.ok()) {
            if (reconciling) {
                TAVO_ERROR(kTarget,
                           "face_embedding_v2 load task failed during lag reconcile (panic or "
                           "cancel): {}",
                           loaded.error().chain());
            } else {
                TAVO_ERROR(kTarget, "face_embedding_v2 load task failed (panic or cancel): {}",
                           loaded.error().chain());
            }
            // A failed load does not end the task; the next suitable transition tries again.
            continue;
        }
        // True means the session is in place for good, so nothing is left to listen for. False
        // keeps the loop going.
        if (*loaded) co_return;
    }
}

}  // namespace

// The duplicate models are built from the members because the parameters have been moved from by
// then. This needs `dirs_` and `program_options_` to be declared before `duplicates_` in the
// class.
InferenceEngine::InferenceEngine(ModelDirs dirs, program::ProgramHostOptions programs)
    : dirs_(std::move(dirs)),
      program_options_(std::move(programs)),
      programs_(make_program_models()),
      duplicates_(std::make_unique<DuplicateDetectionModels>(dirs_, program_options_)) {}

// The body only requests the stop; the listener wakes from its wait on this token.
InferenceEngine::~InferenceEngine() { stop_.request_stop(); }

base::Result<std::shared_ptr<InferenceEngine>> InferenceEngine::create(
    const capabilities::Capabilities& capabilities, ModelDirs dirs,
    program::ProgramHostOptions programs) {
    // The environment comes first, so a failure here returns before any model file is read. The
    // lambda discards the value and keeps only the error.
    TAVO_TRY_VOID([]() -> base::Result<void> {
        TAVO_TRY(auto env, ort_env());
        (void)env;
        return {};
    }());
    // The constructor is private, which std::make_shared could not call.
    std::shared_ptr<InferenceEngine> engine(
        new InferenceEngine(std::move(dirs), std::move(programs)));
    // Slot i belongs to kEagerModels[i], the pairing model() relies on.
    for (std::size_t i = 0; i < kEagerModels.size(); ++i) {
        TAVO_TRY(auto session,
                 build_if_present(registered(kEagerModels[i]), engine->dirs_, kScanModelSettings));
        if (session) engine->eager_[i] = std::make_unique<OnnxModelSlot>(std::move(*session));
    }
    if (capabilities.has(kPeopleFilter)) {
        // Unlike the eager models, a face-embedding file that cannot be built does not stop
        // the engine: model delivery may replace it, and the capability listener then
        // retries on the next transition. Until then people matching stays unavailable.
        auto session =
            build_if_present(registered(kFaceEmbeddingV2), engine->dirs_, kCoreMlSettings);
        if (!session.ok()) {
            TAVO_ERROR(kTarget, "failed to load face_embedding_v2 at engine construction: {}",
                       session.error().chain());
        } else if (*session) {
            engine->face_embedding_owner_ = std::make_unique<OnnxModelSlot>(std::move(**session));
            // No lock is needed, as no other thread can have this engine before create() returns.
            engine->face_embedding_.store(engine->face_embedding_owner_.get());
        }
    } else {
        TAVO_INFO(kTarget,
                  "PeopleFilter capability unavailable at engine construction; "
                  "face_embedding_v2 will load when the capability flips on.");
    }
    return engine;
}

// The engine keeps ownership: the pointer is valid only while the caller holds the engine.
OnnxModelSlot* InferenceEngine::model(std::string_view name) const {
    for (std::size_t i = 0; i < kEagerModels.size(); ++i) {
        if (kEagerModels[i] == name) return eager_[i].get();
    }
    return nullptr;
}

OnnxModelSlot* InferenceEngine::face_embedding_v2() const { return face_embedding_.load(); }

// Reading and building happen outside the lock, so two callers may each build a session; the check
// under the lock lets one publish, and the other's is destroyed.
base::Result<bool> InferenceEngine::load_face_embedding_v2() {
    if (face_embedding_.load() != nullptr) return true;
    const AiModel& model = registered(kFaceEmbeddingV2);
    TAVO_TRY(auto bytes, load_model_bytes(model, dirs_));
    auto session = new_session_from_bytes(model.name, bytes, kCoreMlSettings);
    if (!session.ok()) {
        TAVO_ERROR(kTarget,
                   "failed to load face_embedding_v2 after PeopleFilter→true transition: {}",
                   session.error().chain());
        return false;
    }
    {
        std::lock_guard lock(face_embedding_mu_);
        // Two loads may race; the first session in stays.
        if (face_embedding_.load() != nullptr) return true;
        // Owner first, pointer second: a reader without the lock must never see a pointer to an
        // unfinished slot.
        face_embedding_owner_ = std::make_unique<OnnxModelSlot>(std::move(*session));
        face_embedding_.store(face_embedding_owner_.get());
    }
    TAVO_INFO(kTarget,
              "face_embedding_v2 loaded mid-session; PeopleFilter capability is now active "
              "without restart");
    return true;
}

ScanModelState InferenceEngine::scan_model_state(capabilities::ScanModelKind kind) const {
    // The kind is used as an index unchecked, so its values must stay below the size of
    // kScanModelKinds.
    const auto& cell = scan_models_[static_cast<std::size_t>(kind)];
    std::lock_guard lock(cell.mu);
    // The outer optional says whether an outcome exists, the inner bool what it was. A stored
    // false gives Failed even if `loading` is still set.
    if (cell.loaded) return *cell.loaded ? ScanModelState::Loaded : ScanModelState::Failed;
    return cell.loading.load() ? ScanModelState::Loading : ScanModelState::NotLoaded;
}

void InferenceEngine::add_background_task(base::TaskHandle<void> handle) {
    std::lock_guard lock(tasks_mu_);
    tasks_.push_back(std::move(handle));
}

std::size_t InferenceEngine::background_task_count() const {
    std::lock_guard lock(tasks_mu_);
    // Counts the handles kept, whether or not their tasks have ended.
    return tasks_.size();
}

std::pair<InferenceEngineSlotSender, InferenceEngineSlot> make_inference_engine_slot() {
    return base::watch::channel<std::shared_ptr<InferenceEngine>>(nullptr);
}

// The slot is taken by value, so the receiver lives in the coroutine across its suspensions.
asio::awaitable<base::Result<std::shared_ptr<InferenceEngine>>> wait_for(InferenceEngineSlot slot) {
    for (;;) {
        if (auto engine = slot.borrow_and_update()) co_return engine;
        const auto status = co_await base::async_changed(slot);
        if (status == base::RecvStatus::Closed) {
            // The sender may publish and go away before this task wakes, so a closed channel gets
            // one last look.
            if (auto engine = slot.borrow()) co_return engine;
            co_return base::Error(kEngineBuildDropped);
        }
    }
}

void spawn_face_embedding_loader(const std::shared_ptr<InferenceEngine>& engine,
                                 const EngineRuntime& runtime) {
    // Unlike the listener, this task holds the engine strongly until it ends.
    auto task = [engine, weak_blocking = runtime.blocking]() -> asio::awaitable<void> {
        auto blocking = weak_blocking.lock();
        if (!blocking) co_return;  // shutting down
        auto load = [engine] { return engine->load_face_embedding_v2(); };
        auto loaded =
            co_await base::run_blocking(*blocking, std::move(load), "load_face_embedding_v2");
        // A false result needs no log here, since load_face_embedding_v2 has already logged the
        // failed build.
        if (!loaded.ok()) {
            TAVO_ERROR(kTarget, "face_embedding_v2 load task failed (panic or cancel): {}",
                       loaded.error().chain());
        }
    };
    // The lambda itself is handed over, not the awaitable from calling it: the coroutine reads its
    // captures through that object, which must outlive it.
    auto handle = base::spawn_task(runtime.executor, std::move(task), "face_embedding_v2_loader");
    (void)handle;  // nobody waits for it
}

void start_capability_listener(const std::shared_ptr<InferenceEngine>& engine,
                               std::shared_ptr<const capabilities::Capabilities> capabilities,
                               base::broadcast::Receiver<capabilities::CapabilityChange> changes,
                               const EngineRuntime& runtime) {
    // The engine converts to a weak pointer here. A strong one would keep the destructor, and with
    // it the stop request, from running while the task waits.
    auto handle = base::spawn_task(
        runtime.executor,
        capability_listener(engine, std::move(capabilities), std::move(changes), runtime.blocking,
                            engine->stop_token(), runtime.shutdown),
        "capability_listener");
    engine->add_background_task(std::move(handle));
}

}  // namespace tavo::ml
