/*
 * Replaces the program's global operator new and delete with wrappers over malloc and free that
 * feed two atomic counters, the current bytes and their peak, which the query functions read.
 */
#include "cloud/bench/allocation_meter.hpp"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::int64_t> g_in_use{0};
std::atomic<std::int64_t> g_peak{0};

void note(std::int64_t delta) {
    const std::int64_t now = g_in_use.fetch_add(delta) + delta;
    std::int64_t seen = g_peak.load();
    // A failed exchange reloads seen, so the loop ends once another thread has recorded a peak at
    // least as high as now.
    while (now > seen && !g_peak.compare_exchange_weak(seen, now)) {
    }
}

}  // namespace

namespace tavo::cloud::bench {

std::int64_t bytes_in_use() { return g_in_use.load(); }

std::int64_t restart_peak() {
    const std::int64_t now = g_in_use.load();
    g_peak.store(now);
    return now;
}

std::int64_t peak_bytes() { return g_peak.load(); }

}  // namespace tavo::cloud::bench

// Every allocation carries its size in front of it, so that a release knows what it frees.
void* operator new(std::size_t size) {
    // A whole max_align_t is set aside, not just a size_t, so that the returned pointer keeps
    // malloc's alignment.
    auto* block = static_cast<std::size_t*>(std::malloc(size + sizeof(std::max_align_t)));
    if (block == nullptr) throw std::bad_alloc();
    *block = size;
    note(static_cast<std::int64_t>(size));
    return reinterpret_cast<char*>(block) + sizeof(std::max_align_t);
}
void operator delete(void* p) noexcept {
    if (p == nullptr) return;
    auto* block = reinterpret_cast<std::size_t*>(static_cast<char*>(p) - sizeof(std::max_align_t));
    note(-static_cast<std::int64_t>(*block));
    std::free(block);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
