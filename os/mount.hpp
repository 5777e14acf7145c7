#pragma once
// Following disks while the engine runs: every change of the mount table becomes a
// MountEvent (Updated for a new or changed volume, Disappeared for one that went away).

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/concurrency/mpsc.hpp"
#include "os/disk.hpp"

namespace tavo::os {

enum class MountEventKind { Updated, Disappeared };

struct RawMountEvent {
    RawDisk disk;
    MountEventKind kind;
};

struct MountEvent {
    MountEventKind kind;
    DriveInfo drive;
};

// The platform side: reports raw events through `send` (false once nobody listens)
// until stopped. Returns at once, having reported nothing, when the platform cannot
// be watched.
class MountEventSource {
  public:
    virtual ~MountEventSource() = default;
    virtual void run(const std::function<bool(RawMountEvent)>& send) = 0;
};

// Watches /proc/self/mountinfo (which signals POLLPRI on every mount-table change)
// and compares successive tables.
class LinuxMountEventSource : public MountEventSource {
  public:
    LinuxMountEventSource();
    explicit LinuxMountEventSource(std::shared_ptr<DiskDescriber> describer,
                                   std::string mountinfo = "/proc/self/mountinfo");
    ~LinuxMountEventSource() override;
    void run(const std::function<bool(RawMountEvent)>& send) override;
    // Ends run() from another thread.
    void stop();

  private:
    std::shared_ptr<DiskDescriber> describer_;
    std::string mountinfo_;
    int stop_fd_ = -1;
};

// One described mount of a mount-table snapshot.
struct DescribedMount {
    MountEntry mount;
    RawDisk disk;
};

// The events that lead from one snapshot to the next, in table order: a volume gone
// from `after` gives Disappeared with its last description; a volume new in `after`,
// or mounted from another device, gives Updated with its new description.
std::vector<RawMountEvent> diff_mounts(const std::vector<DescribedMount>& before,
                                       const std::vector<DescribedMount>& after);

// Runs until the source ends or the consumer goes away: turns each raw event into a
// MountEvent and forwards it, in order. The source runs on a detached thread of its own.
void mount_loop(base::mpsc::Sender<MountEvent> consumer, std::shared_ptr<MountEventSource> source);

}  // namespace tavo::os
