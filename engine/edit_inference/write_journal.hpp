#pragma once
// The folders that a writing pass of edit inference writes sidecars into, kept on disk for
// as long as the pass runs. Each sidecar write makes a temporary file beside the photo
// first; a kill in the pass leaves it there, in a folder that nothing else of the engine
// lists. The next start reads the journals of writers that no longer run and removes the
// write temporaries they left in those folders.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <set>

namespace tavo::engine::edit_inference {

// Where the journals are: a folder of the inference's derived data.
std::filesystem::path write_journal_dir(const std::filesystem::path& derived_data_dir);

// A pass's journal: written (and synced) when it is made, removed when it goes. A journal
// that cannot be written is logged and the pass goes on without one: the temporaries of a
// kill are then only removed by a later run in the same folders.
class WriteJournal {
  public:
    WriteJournal(const std::filesystem::path& journal_dir,
                 const std::set<std::filesystem::path>& folders);
    WriteJournal(const WriteJournal&) = delete;
    WriteJournal& operator=(const WriteJournal&) = delete;
    ~WriteJournal();

  private:
    std::filesystem::path path_;
};

// Removes the stale write temporaries directly inside `folders` (os/write_temporaries.hpp):
// those whose writer no longer runs. Answers how many.
std::size_t remove_stale_sidecar_temporaries(const std::set<std::filesystem::path>& folders);

// At start: for every journal in `journal_dir` whose writer no longer runs, removes the
// stale write temporaries of its folders, then the journal. Answers how many temporaries
// went.
std::size_t sweep_write_journals(const std::filesystem::path& journal_dir);

}  // namespace tavo::engine::edit_inference
