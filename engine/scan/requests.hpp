#pragma once
// What crosses the scan engine's channels: the scan requests and why they were made, the
// runner's reports on them, the order in which the user looks at a project's photos, and
// the barrier that holds the scan engine still around file operations.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/concurrency/mpsc.hpp"
#include "base/concurrency/oneshot.hpp"
#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/asset.hpp"

namespace tavo::engine::scan {

// Why a project is queued; only `AssetML` carries a photo.
class ScanReason {
  public:
    enum class Kind : std::uint8_t {
        Update = 0,
        Resume = 1,
        Force = 2,
        Rederive = 3,
        AssetML = 4,
        Ingest = 5
    };

    static ScanReason update() { return ScanReason(Kind::Update); }
    static ScanReason resume() { return ScanReason(Kind::Resume); }
    static ScanReason force() { return ScanReason(Kind::Force); }
    static ScanReason rederive() { return ScanReason(Kind::Rederive); }
    static ScanReason asset_ml(const base::Uuid& asset_id) {
        ScanReason r(Kind::AssetML);
        r.asset_id_ = asset_id;
        return r;
    }
    static ScanReason ingest() { return ScanReason(Kind::Ingest); }

    [[nodiscard]] Kind kind() const { return kind_; }
    // The photo of an `AssetML` request.
    [[nodiscard]] const std::optional<base::Uuid>& asset_id() const { return asset_id_; }
    // "Update", "Resume", "Force", "Rederive", "AssetML", "Ingest".
    [[nodiscard]] std::string_view name() const;

    friend bool operator==(const ScanReason&, const ScanReason&) = default;

  private:
    explicit ScanReason(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::optional<base::Uuid> asset_id_;
};

// One item of a card import's feed: a photo the import has just copied, with its files,
// or none, the marker the import sends when it fails.
using IngestItem = std::optional<data::AssetGroup>;

// The receiving side of a card import's channel of imported photos; the scan engine only
// carries it from the ingest operator to the ingest scan. Any number of importers may
// send and any number of receivers may take from it (each photo reaches one of them); it
// closes when the import drops its last sender, which says that everything was delivered.
struct IngestFeed {
    base::mpsc::Receiver<IngestItem> assets;
};

// A new ingestion channel: the import's sender and the feed to hand to the ingest scan.
std::pair<base::mpsc::Sender<IngestItem>, std::shared_ptr<IngestFeed>> ingestion_channel();

// What a requester learns at the end: success, the scan's error, or (the sender dropped)
// that the request was superseded or the engine stopped.
using ScanCompletion = base::oneshot::Sender<base::Result<void>>;
using ScanCompletionReceiver = base::oneshot::Receiver<base::Result<void>>;

struct ProjectScanRequest {
    base::Uuid project_id;
    // Present only on `Ingest` requests.
    std::shared_ptr<IngestFeed> ingest_feed;
    ScanCompletion completion;
    ScanReason reason = ScanReason::update();
};

// The runner's report on one request.
struct RunnerUpdate {
    enum class Kind { Interrupted, Failed, Completed };
    Kind kind;
    ProjectScanRequest request;
    std::optional<base::Error> error;  // for Failed

    static RunnerUpdate interrupted(ProjectScanRequest r) {
        return {Kind::Interrupted, std::move(r), std::nullopt};
    }
    static RunnerUpdate failed(ProjectScanRequest r, base::Error e) {
        return {Kind::Failed, std::move(r), std::move(e)};
    }
    static RunnerUpdate completed(ProjectScanRequest r) {
        return {Kind::Completed, std::move(r), std::nullopt};
    }
};

// Stops a project's scans for good, for a project that is being deleted: the runner
// cancels the project's running scan and waits until it has ended, so that nothing of it
// (an upload least of all) goes on afterwards; it refuses the project's later requests;
// then it answers whether a scan was running.
struct StopProjectScan {
    base::Uuid project_id;
    base::oneshot::Sender<bool> stopped;
};

// The project the runner scans at the moment, for those who must not start a second scan
// of it.
class RunningProject {
  public:
    void set(std::optional<base::Uuid> id) {
        std::lock_guard lock(mu_);
        id_ = id;
    }
    [[nodiscard]] bool is(const base::Uuid& id) const {
        std::lock_guard lock(mu_);
        return id_ && *id_ == id;
    }

  private:
    mutable std::mutex mu_;
    std::optional<base::Uuid> id_;
};

// A command to the project watcher.
struct WatchCmd {
    enum class Kind { Watch, Unwatch };
    Kind kind;
    base::Uuid project_id;
};

enum class SortField : std::uint8_t {
    Filename = 0,
    CaptureTime = 1,
    Color = 2,
    Rating = 3,
    Serial = 4
};
std::string_view sort_field_name(SortField field);

struct ScanOrder {
    SortField field = SortField::Filename;
    bool descending = false;
    friend bool operator==(const ScanOrder&, const ScanOrder&) = default;
};
// "Ascending" or "Descending".
std::string_view direction_name(bool descending);

// Signalled once; a signal given before anyone waits satisfies the next wait.
class PauseBarrier {
  public:
    void signal();
    void wait();
    [[nodiscard]] bool is_signalled() const;
    // "PauseBarrier { signalled: false }".
    [[nodiscard]] std::string debug() const;

  private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool signalled_ = false;
};

// The pausing side's hold on a barrier it sent: signals it when dropped, so that every
// path out of the file work, the failing ones included, lets the scan engine go on.
class PauseGuard {
  public:
    explicit PauseGuard(std::shared_ptr<PauseBarrier> barrier) : barrier_(std::move(barrier)) {}
    PauseGuard(PauseGuard&&) noexcept = default;
    PauseGuard& operator=(PauseGuard&& other) noexcept {
        if (this != &other) {
            release();
            barrier_ = std::move(other.barrier_);
        }
        return *this;
    }
    PauseGuard(const PauseGuard&) = delete;
    PauseGuard& operator=(const PauseGuard&) = delete;
    ~PauseGuard() { release(); }

    // Signals now.
    void release() {
        if (barrier_) barrier_->signal();
        barrier_.reset();
    }

  private:
    std::shared_ptr<PauseBarrier> barrier_;
};

}  // namespace tavo::engine::scan

template <>
struct fmt::formatter<tavo::engine::scan::ScanReason> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const tavo::engine::scan::ScanReason& reason, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(reason.name(), ctx);
    }
};
