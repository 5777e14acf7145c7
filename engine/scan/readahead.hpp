#pragma once
// Read-ahead for the scan: while the workers read their photos, the kernel is asked to
// start reading the next few photos of the scan order, so that a photo's many small reads
// (headers, the embedded preview, the decode) find its bytes already in memory or on their
// way instead of waiting for the disk one read at a time. Only hints: nothing waits for
// them and a file that cannot be opened is skipped.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavo::engine::scan {

// The photos hinted ahead of the one just taken, per scan worker.
inline constexpr std::size_t kReadAheadPerWorker = 2;
// The bytes hinted from the start of each file: where its headers lie. Not the whole file:
// a scan reads little more than a megabyte of a photo (headers, the embedded preview), and
// whole files hinted made it read six times the bytes and go slower.
inline constexpr std::uint64_t kReadAheadBytes = std::uint64_t{128} << 10;

// Which photos of a fixed order to hint as the scan takes them, each at most once. The
// order may be taken out of turn (a viewed photo jumps ahead): the window then follows
// from where the scan is.
class ReadAheadWindow {
  public:
    ReadAheadWindow(std::size_t items, std::size_t depth);
    // Marks an item as never to be hinted (nothing is left to read for it).
    void skip(std::size_t item);
    // The items to hint now that `taken` was taken, in order: `taken` itself unless it was
    // hinted before, and of the `depth` items after it still to be read those not hinted
    // before. `taken` counts as read from then on.
    std::vector<std::size_t> advance(std::size_t taken);
    [[nodiscard]] std::size_t depth() const { return depth_; }

  private:
    enum class State : std::uint8_t { Waiting, Hinted, Read };
    std::vector<State> state_;
    std::size_t depth_;
};

// Asks the kernel to read the first `bytes` of each file (all of it for 0) into the page
// cache, without waiting for the reads. Returns how many files were hinted; a file that
// cannot be opened is left out. Blocks on the opens: run it on a blocking thread.
std::size_t hint_files(const std::vector<std::string>& paths, std::uint64_t bytes);

}  // namespace tavo::engine::scan
