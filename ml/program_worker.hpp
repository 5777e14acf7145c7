#pragma once
// Models served by a thread of their own. The worker thread owns the model's module and
// its program file for as long as the model is loaded; callers on any thread queue a
// request and block until its reply comes back. Requests run one at a time in the order
// they were queued, and a failed request is answered with its error: nothing but the
// closing of the request channel ends the worker.
//
//   auto handle = start_program_worker<Request>(model, dirs, options, words, serve);
//   auto reply = handle->call<Reply>([&](auto reply_tx) { return Request{..., reply_tx}; });
//
// Dropping the handle closes the request channel, lets the worker finish the request it
// is running, and joins the thread; the worker then drops its module and deletes its file.

#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/concurrency/mpsc.hpp"
#include "base/concurrency/oneshot.hpp"
#include "base/concurrency/thread_name.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "ml/model_files.hpp"
#include "ml/program_hosts.hpp"
#include "ml/program_module.hpp"
#include "ml/program_temp_file.hpp"
#include "os/threads.hpp"

namespace tavo::ml::program {

// The messages of one worker model.
struct WorkerWords {
    std::string thread_name;  // "dinov3-eye"
    std::string os_too_old;   // the host refuses the model on an old system
    std::string empty;        // the model file decoded to nothing
    std::string spawn;        // the thread could not be started
    std::string died;         // the thread ended without answering its start-up
    std::string tempfile;     // the program file could not be made
    std::string write;        // the program could not be written to it
    std::string load;         // "... .pte: {}" with the runtime's error name
    std::string gone;         // the worker is not serving
};

template <typename Request>
class WorkerHandle {
  public:
    WorkerHandle(base::mpsc::Sender<Request> sender, std::thread thread, std::string gone)
        : sender_(std::move(sender)), thread_(std::move(thread)), gone_(std::move(gone)) {}
    WorkerHandle(const WorkerHandle&) = delete;
    WorkerHandle& operator=(const WorkerHandle&) = delete;
    WorkerHandle(WorkerHandle&&) = delete;
    WorkerHandle& operator=(WorkerHandle&&) = delete;

    // Closes the request channel and waits for the worker to end.
    ~WorkerHandle() { shutdown(); }

    void shutdown() {
        sender_.reset();
        if (thread_.joinable()) thread_.join();
    }

    // Queues the request `make(reply_sender)` builds and blocks until its reply. The
    // worker-gone error when the worker is not serving, or ends before it replies.
    template <typename Reply, typename Make>
    base::Result<Reply> call(Make&& make) const {
        if (!sender_) return base::Error(gone_);
        auto [reply_tx, reply_rx] = base::oneshot::channel<base::Result<Reply>>();
        if (sender_->try_send(make(std::move(reply_tx))) != base::SendStatus::Sent) {
            return base::Error(gone_);
        }
        auto reply = reply_rx.recv();
        if (!reply.ok()) return base::Error(gone_);
        return std::move(*reply);
    }

  private:
    // Sending is safe from many threads at once; only shutdown changes the slot.
    mutable std::optional<base::mpsc::Sender<Request>> sender_;
    std::thread thread_;
    std::string gone_;
};

namespace detail {

// The worker thread's body. `serve(module, request)` answers one request.
template <typename Request, typename Serve>
void run_worker(std::vector<std::uint8_t> bytes, base::mpsc::Sender<base::Result<void>> startup,
                base::mpsc::Receiver<Request> requests, const WorkerWords& words,
                const ProgramModuleFactory& open_module, Serve& serve) {
    os::lower_thread_priority();
    init_program_runtime_once();
    auto file = ProgramTempFile::create();
    if (!file.ok()) {
        (void)startup.try_send(std::move(file).error().context(words.tempfile));
        return;
    }
    if (auto written = file->write_all(bytes); !written.ok()) {
        (void)startup.try_send(std::move(written).error().context(words.write));
        return;  // the file goes with `file`
    }
    auto module = open_module(file->path());
    const ProgramError loaded = module->load(Verification::Minimal);
    if (loaded != ProgramError::Ok) {
        module.reset();
        (void)startup.try_send(base::Error(fmt::format(fmt::runtime(words.load), name(loaded))));
        return;
    }
    if (startup.try_send(base::Result<void>()) != base::SendStatus::Sent) return;
    // Dropped through a named local rather than `startup = {}`: clang 16 at -O1 left the
    // by-value argument of that assignment undestroyed here, so the start-up channel leaked.
    {
        auto answered = std::move(startup);
    }
    for (;;) {
        auto request = requests.recv();
        if (!request.ok()) break;
        serve(*module, *request);
    }
    module.reset();  // before the file goes
}

}  // namespace detail

// Starts the worker of `model` and waits for its start-up answer: the handle of a
// serving worker, or the error that makes the model unavailable. Blocks.
template <typename Request, typename Serve>
base::Result<std::unique_ptr<WorkerHandle<Request>>> start_program_worker(
    const AiModel& model, const ModelDirs& dirs, const ProgramHostOptions& options,
    const WorkerWords& words, Serve serve) {
    TAVO_TRY(auto bytes, load_model_bytes(model, dirs));
    if (!options.os_floor_met) return base::Error(words.os_too_old);
    if (bytes.empty()) return base::Error(words.empty);

    auto [startup_tx, startup_rx] = base::mpsc::unbounded<base::Result<void>>();
    auto [request_tx, request_rx] = base::mpsc::unbounded<Request>();
    std::thread thread;
    try {
        thread = std::thread([bytes = std::move(bytes), startup = std::move(startup_tx),
                              requests = std::move(request_rx), words, open = options.open_module,
                              serve = std::move(serve)]() mutable {
            base::name_current_thread(words.thread_name);
            try {
                detail::run_worker<Request>(std::move(bytes), std::move(startup),
                                            std::move(requests), words, open, serve);
            } catch (const std::exception& e) {
                // The channels close with the thread: callers see the worker gone.
                TAVO_ERROR("tavo_ai_ml::inference::executorch", "worker {} ended abnormally: {}",
                           words.thread_name, e.what());
            } catch (...) {
                TAVO_ERROR("tavo_ai_ml::inference::executorch", "worker {} ended abnormally",
                           words.thread_name);
            }
        });
    } catch (const std::system_error& e) {
        return base::Error(e.what()).context(words.spawn);
    }
    auto answer = startup_rx.recv();
    if (answer.ok() && answer->ok()) {
        return std::make_unique<WorkerHandle<Request>>(std::move(request_tx), std::move(thread),
                                                       words.gone);
    }
    // The worker's channel ends go before it is joined, so it cannot wait on them.
    {
        auto dropped = std::move(request_tx);
    }
    thread.join();
    if (!answer.ok()) return base::Error(words.died);
    return std::move(*answer).error();
}

}  // namespace tavo::ml::program
