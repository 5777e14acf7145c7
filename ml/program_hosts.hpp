#pragma once
// Hosts of the on-demand program models, and the once-only slots they fill.
//
// A lazy slot starts empty and is filled exactly once, on first use, by running its
// host on the calling thread while every other thread asking for it waits. A host that
// fails is logged once ("{display name} load failed: {error}") and leaves the slot
// unavailable for the rest of the process; a model that loaded stays loaded until the
// slot is dropped.
//
// Worker hosts start a thread that owns the model (program_worker.hpp); the in-place
// host keeps the module itself, behind the lock of the model that holds it.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/log.hpp"
#include "ml/model_files.hpp"
#include "ml/program_module.hpp"
#include "ml/program_temp_file.hpp"

namespace tavo::ml::program {

// Whether this system is new enough for the program models: on macOS, 14.0 or later;
// other builds meet it with their own runtime.
bool os_floor_met_by_system();

// What the hosts depend on outside the model file, injectable for tests.
struct ProgramHostOptions {
    bool os_floor_met = os_floor_met_by_system();
    ProgramModuleFactory open_module = open_onnx_program_module;
};

template <typename T>
class LazyModelSlot {
  public:
    LazyModelSlot() = default;
    LazyModelSlot(const LazyModelSlot&) = delete;
    LazyModelSlot& operator=(const LazyModelSlot&) = delete;

    // The model, or null when it is unavailable. `host` runs at most once per slot.
    template <typename Host>
    T* get_or_load(std::string_view display_name, Host&& host) {
        if (filled_.load(std::memory_order_acquire)) return model_.get();
        std::lock_guard lock(mu_);
        if (filled_.load(std::memory_order_relaxed)) return model_.get();
        base::Result<std::unique_ptr<T>> loaded = host();
        if (loaded.ok()) {
            model_ = std::move(*loaded);
        } else {
            TAVO_WARN("tavo_ai_ml::inference::engine", "{} load failed: {}", display_name,
                      loaded.error().chain());
        }
        filled_.store(true, std::memory_order_release);
        return model_.get();
    }

    // Whether the slot was filled (loaded or unavailable).
    [[nodiscard]] bool filled() const { return filled_.load(std::memory_order_acquire); }
    // The model when the slot holds one, without loading.
    [[nodiscard]] T* peek() const { return filled() ? model_.get() : nullptr; }

  private:
    std::mutex mu_;
    std::atomic<bool> filled_{false};
    std::unique_ptr<T> model_;
};

// Fills `slot` through `host` unless it is filled; the slot's model or null.
template <typename T, typename Host>
T* load_model_slot(LazyModelSlot<T>& slot, std::string_view display_name, Host&& host) {
    return slot.get_or_load(display_name, std::forward<Host>(host));
}

// A module held in place with its program file, behind one lock. A thread unwound by an
// exception while it holds the lock poisons it: every later use fails.
class InPlaceProgram {
  public:
    InPlaceProgram(std::unique_ptr<ProgramModule> module, ProgramTempFile file)
        : module_(std::move(module)), file_(std::move(file)) {}
    ~InPlaceProgram() { module_.reset(); }  // the module goes before its file

    class Guard {
      public:
        explicit Guard(InPlaceProgram& owner)
            : owner_(&owner), lock_(owner.mu_), exceptions_(std::uncaught_exceptions()) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() {
            if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
        }
        ProgramModule& module() { return *owner_->module_; }

      private:
        InPlaceProgram* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    // The held lock, or "poisoned lock: another task failed inside".
    base::Result<std::unique_ptr<Guard>> lock();
    [[nodiscard]] const std::filesystem::path& file_path() const { return file_.path(); }

  private:
    std::mutex mu_;
    std::atomic<bool> poisoned_{false};
    std::unique_ptr<ProgramModule> module_;
    ProgramTempFile file_;
};

// The messages of one in-place model.
struct InPlaceWords {
    std::string os_too_old;  // empty: the model has no system floor
    std::string empty;
    std::string tempfile;
    std::string write;
    std::string load;  // "... .pte: {}" with the runtime's error name
};

// Loads `model`'s program in place: its bytes, the system floor (when the model has
// one), a private program file holding them, and the module loaded from that file.
// Blocks. Leaves no file behind on failure.
base::Result<std::unique_ptr<InPlaceProgram>> load_in_place_program(
    const AiModel& model, const ModelDirs& dirs, const ProgramHostOptions& options,
    const InPlaceWords& words);

}  // namespace tavo::ml::program
