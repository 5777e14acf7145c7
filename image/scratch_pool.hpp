#pragma once
// Buffers for the large intermediates of a photo's processing (a resize's middle pass, a
// model's input tensor), reused from photo to photo rather than faulted in afresh each time.
// A lease takes a kept buffer, or an empty one, and hands it back when it ends. The pool
// keeps at most `max_kept` buffers and none whose storage is above `max_bytes`, so what it
// holds stays bounded however many threads pass through it: a blocking pool may start
// dozens of threads, of which only about one per core works at a time.

#include <sched.h>

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tavo::image {

namespace detail {

// The pools of the process, so that a finished job can have all of them hand their kept
// buffers back. Never destroyed: a blocking thread may still take a lease while statics go.
class PoolRegistry {
  public:
    struct Member {
        virtual void release() = 0;

      protected:
        ~Member() = default;
    };

    static PoolRegistry& shared() {
        static auto* registry = new PoolRegistry;
        return *registry;
    }

    void add(Member* pool) {
        const std::lock_guard lock(mu_);
        members_.push_back(pool);
    }
    void remove(Member* pool) {
        const std::lock_guard lock(mu_);
        std::erase(members_, pool);
    }
    void release_all() {
        const std::lock_guard lock(mu_);
        for (Member* pool : members_) pool->release();
    }

  private:
    std::mutex mu_;
    std::vector<Member*> members_;
};

}  // namespace detail

// Every pool lets go of the buffers it keeps (those leased stay with their users and come
// back as usual): once a scan is finished, an idle process holds none of its photos' memory.
inline void release_scratch_pools() { detail::PoolRegistry::shared().release_all(); }

// `Buffer` is the vector kind kept: a vector of another allocator (one that leaves its
// elements unwritten, say) is kept as well.
template <typename T, typename Buffer = std::vector<T>>
class ScratchPool final : detail::PoolRegistry::Member {
  public:
    ScratchPool(std::size_t max_kept, std::size_t max_bytes)
        : max_kept_(max_kept), max_bytes_(max_bytes) {
        detail::PoolRegistry::shared().add(this);
    }
    ScratchPool(const ScratchPool&) = delete;
    ScratchPool& operator=(const ScratchPool&) = delete;
    ~ScratchPool() { detail::PoolRegistry::shared().remove(this); }

    // Drops every kept buffer, and each leased one as it comes back: a photo still at work
    // when its scan finished would otherwise leave its buffer here for good.
    void release() override {
        std::vector<Buffer> dropped;
        {
            const std::lock_guard lock(mu_);
            dropped.swap(kept_);
            ++releases_;
        }
    }

    // One per core this process may run on: no more photos than that are worked on at one
    // moment, however many wait between their steps (a container or `taskset` may grant
    // fewer cores than the machine has).
    static std::size_t default_kept() {
        cpu_set_t cores;
        CPU_ZERO(&cores);
        if (::sched_getaffinity(0, sizeof cores, &cores) == 0) {
            return std::max<std::size_t>(1, static_cast<std::size_t>(CPU_COUNT(&cores)));
        }
        return std::max<std::size_t>(1, std::thread::hardware_concurrency());
    }

    class Lease {
      public:
        Lease(ScratchPool& pool, Buffer buffer, std::size_t releases)
            : pool_(&pool), buffer_(std::move(buffer)), releases_(releases) {}
        Lease(Lease&& other) noexcept
            : pool_(std::exchange(other.pool_, nullptr)),
              buffer_(std::move(other.buffer_)),
              releases_(other.releases_) {}
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Lease& operator=(Lease&&) = delete;
        ~Lease() {
            if (pool_ != nullptr) pool_->give_back(std::move(buffer_), releases_);
        }

        // The buffer, with whatever size and contents its last user left.
        Buffer& operator*() { return buffer_; }
        Buffer* operator->() { return &buffer_; }

      private:
        ScratchPool* pool_;
        Buffer buffer_;
        std::size_t releases_;  // the pool's releases when it was taken
    };

    Lease take() {
        Buffer buffer;
        std::size_t releases = 0;
        {
            const std::lock_guard lock(mu_);
            if (!kept_.empty()) {
                buffer = std::move(kept_.back());
                kept_.pop_back();
            }
            releases = releases_;
        }
        return Lease(*this, std::move(buffer), releases);
    }

    // Buffers kept at this moment.
    [[nodiscard]] std::size_t kept() const {
        const std::lock_guard lock(mu_);
        return kept_.size();
    }

  private:
    void give_back(Buffer buffer, std::size_t releases) {
        if (buffer.capacity() == 0 || buffer.capacity() * sizeof(T) > max_bytes_) return;
        const std::lock_guard lock(mu_);
        if (releases == releases_ && kept_.size() < max_kept_) kept_.push_back(std::move(buffer));
    }

    const std::size_t max_kept_;
    const std::size_t max_bytes_;
    mutable std::mutex mu_;
    std::vector<Buffer> kept_;
    std::size_t releases_ = 0;
};

}  // namespace tavo::image
