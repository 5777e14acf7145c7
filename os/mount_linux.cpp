/*
 * Turns changes of the mount table into volume events in two stages. On a detached thread, the
 * source keeps one described snapshot, sleeps in poll, reads the table again after a signal and
 * queues the differences. The calling thread drains that queue, builds drive information from each
 * raw description and passes it to the consumer. An eventfd owned by the source ends its wait from
 * another thread.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "base/log.hpp"
#include "os/disk_linux.hpp"
#include "os/mount.hpp"

namespace tavo::os {
namespace {

constexpr const char* kTarget = "tavo_ai_os::disk::macos::mount";

// Rewinds first because the same descriptor is read again after each change; otherwise the next
// read would go on from the old end. An empty file gives an empty string, while nullopt means a
// failed seek or read.
std::optional<std::string> read_all(int fd) {
    if (::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
    std::string out;
    char buf[8192];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) return out;
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// A browsable mount that cannot be described stays in the list with an empty RawDisk, so its
// coming and going is still noticed.
std::vector<DescribedMount> snapshot(DiskDescriber& describer, const std::string& text) {
    std::vector<DescribedMount> out;
    for (auto& m : parse_mountinfo(text)) {
        if (!m.browsable) continue;
        auto raw = describer.describe(m);
        out.push_back({std::move(m), raw ? std::move(*raw) : RawDisk{}});
    }
    return out;
}

bool same_volume(const MountEntry& a, const MountEntry& b) {
    return a.mount_point == b.mount_point && a.source == b.source &&
           a.major_minor == b.major_minor && a.fs_type == b.fs_type;
}

}  // namespace

// When /mnt/a changes from /dev/sdb1 to /dev/sdc1, neither row matches the other: the old one
// gives Disappeared, then the new one Updated. Going through `before` first keeps that order, so a
// consumer ends with the volume present.
std::vector<RawMountEvent> diff_mounts(const std::vector<DescribedMount>& before,
                                       const std::vector<DescribedMount>& after) {
    std::vector<RawMountEvent> events;
    for (const auto& old : before) {
        const bool kept = std::any_of(after.begin(), after.end(), [&](const DescribedMount& n) {
            return same_volume(n.mount, old.mount);
        });
        if (!kept) events.push_back({old.disk, MountEventKind::Disappeared});
    }
    for (const auto& now : after) {
        const bool known = std::any_of(before.begin(), before.end(), [&](const DescribedMount& o) {
            return same_volume(o.mount, now.mount);
        });
        if (!known) events.push_back({now.disk, MountEventKind::Updated});
    }
    return events;
}

LinuxMountEventSource::LinuxMountEventSource() : LinuxMountEventSource(default_disk_describer()) {}

LinuxMountEventSource::LinuxMountEventSource(std::shared_ptr<DiskDescriber> describer,
                                             std::string mountinfo)
    : describer_(std::move(describer)), mountinfo_(std::move(mountinfo)) {
    // Made here rather than in run(), so a stop() that comes first is kept: the counter is never
    // read back, and the first poll returns at once.
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

LinuxMountEventSource::~LinuxMountEventSource() {
    if (stop_fd_ >= 0) ::close(stop_fd_);
}

void LinuxMountEventSource::stop() {
    if (stop_fd_ >= 0) {
        const std::uint64_t one = 1;
        (void)!::write(stop_fd_, &one, sizeof one);
    }
}

void LinuxMountEventSource::run(const std::function<bool(RawMountEvent)>& send) {
    const int fd = ::open(mountinfo_.c_str(), O_RDONLY | O_CLOEXEC);
    auto text = fd >= 0 ? read_all(fd) : std::nullopt;
    // Without the eventfd, stop() could not end the poll below, which has no timeout.
    if (!text || stop_fd_ < 0) {
        TAVO_WARN(kTarget, "couldn't create a DiskArbitration session, mount events disabled");
        if (fd >= 0) ::close(fd);
        return;
    }
    // The starting table is only the baseline: volumes already mounted give no events.
    auto current = snapshot(*describer_, *text);
    bool listening = true;
    while (true) {
        pollfd fds[2] = {{fd, POLLPRI | POLLERR, 0}, {stop_fd_, POLLIN, 0}};
        const int n = ::poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Tested before the table, so a stop wins over a change signalled at the same time.
        if (fds[1].revents != 0) break;
        if ((fds[0].revents & (POLLPRI | POLLERR)) == 0) continue;
        auto changed = read_all(fd);
        if (!changed) break;
        auto next = snapshot(*describer_, *changed);
        for (auto& event : diff_mounts(current, next)) {
            TAVO_DEBUG(kTarget, "{}: {}",
                       event.kind == MountEventKind::Updated ? "disk updated" : "disk disappeared",
                       event.disk.debug());
            // Once the loop is gone, later events are dropped silently.
            if (listening) listening = send(std::move(event));
        }
        current = std::move(next);
    }
    ::close(fd);
}

void mount_loop(base::mpsc::Sender<MountEvent> consumer, std::shared_ptr<MountEventSource> source) {
    auto [raw_tx, raw_rx] = base::mpsc::unbounded<RawMountEvent>();
    // The thread shares ownership of the source, which keeps the eventfd open until run() returns,
    // even when this function has returned earlier.
    std::thread([source, tx = std::move(raw_tx)]() mutable {
        source->run(
            [&tx](RawMountEvent e) { return tx.send(std::move(e)) == base::SendStatus::Sent; });
        // Dropping the sender here tells the loop that no more events will come.
    }).detach();
    TAVO_DEBUG(kTarget, "starting mount loop");
    while (true) {
        auto raw = raw_rx.recv();
        if (!raw) {
            TAVO_WARN(kTarget, "exiting mounting event loop");
            return;
        }
        const MountEventKind kind = raw->kind;
        auto built = DriveInfo::from_raw_disk(std::move(raw->disk));
        if (auto* err = std::get_if<DiskError>(&built)) {
            TAVO_WARN(kTarget, "Failed to convert raw disk info into drive info, error: {}",
                      disk_error_text(*err));
            // A volume that cannot be converted costs only its own event.
            continue;
        }
        const auto status = consumer.send(MountEvent{kind, std::move(std::get<DriveInfo>(built))});
        if (status != base::SendStatus::Sent) {
            TAVO_WARN(kTarget, "forwarding mount event with error: `{}`", base::to_string(status));
            return;
        }
    }
}

}  // namespace tavo::os
