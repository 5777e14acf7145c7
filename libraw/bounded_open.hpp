#pragma once
// LibRaw identifies a file by walking its structure, and on some malformed files that walk
// never ends: a CR3 whose box sizes lead back to where they started has it seek to the same
// box forever (a 622-byte file spun for minutes). Each walk step seeks, so the files LibRaw
// opens here go through a stream that stops the open after more seeks than any real
// camera file takes, and LibRaw reports the file as corrupt.
#include <libraw/libraw.h>

#include <cstdint>
#include <filesystem>
#include <memory>

namespace tavo::libraw {

// Seeks allowed while LibRaw identifies one file. A camera's file takes a few hundred (its
// directories and boxes); a million is a fraction of a second of a walk that goes nowhere.
inline constexpr std::uint64_t kMostSeeksWhileOpening = 1'000'000;

class BoundedOpenStream final : public LibRaw_file_datastream {
  public:
    explicit BoundedOpenStream(const char* path, std::uint64_t most = kMostSeeksWhileOpening);
    int seek(INT64 offset, int whence) override;
    // Past the open: reading the picture seeks as it needs.
    void opened() { m_counting = false; }

  private:
    std::uint64_t m_most;
    std::uint64_t m_seeks = 0;
    bool m_counting = true;
};

// Opens `path` in `raw` through a bounded stream that `holder` keeps for as long as `raw`
// reads it (LibRaw does not own a stream it is given). LibRaw's own result: LIBRAW_SUCCESS,
// or its error, a data error for a file whose walk did not end.
int open_bounded(LibRaw& raw, const std::filesystem::path& path,
                 std::unique_ptr<BoundedOpenStream>& holder);

}  // namespace tavo::libraw
