#pragma once
// A private temporary folder for one render: made with mkdtemp (mode 0700, a name no
// other process can have chosen first) in the system's temporary folder, and removed with
// everything in it when the workspace is dropped. Its name carries the writer's process
// id, so that the folders of a killed engine (with the photos staged in them) are found
// and removed at the next start-up.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.hpp"

namespace tavo::edit {

class EditWorkspace {
  public:
    // "<temp>/tavo_ai-edit-workspace-<pid>-" followed by 6 random letters and digits.
    static base::Result<EditWorkspace> create();
    // The same under `parent` (tests).
    static base::Result<EditWorkspace> create_in(const std::filesystem::path& parent);

    EditWorkspace(EditWorkspace&& other) noexcept;
    EditWorkspace& operator=(EditWorkspace&& other) noexcept;
    EditWorkspace(const EditWorkspace&) = delete;
    EditWorkspace& operator=(const EditWorkspace&) = delete;
    ~EditWorkspace();

    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }
    // Gives the folder up: it stays on disk when this is dropped.
    void release() { m_path.clear(); }

    // The writer's process id of a workspace folder name; none for any other name (and for
    // the names without one that earlier engines made).
    static std::optional<pid_t> parse_writer(std::string_view name);

    // Removes, with everything in them, the workspace folders (never a link) directly in
    // `parent` whose writer no longer runs, or that are older than a day at `now` (also
    // those of earlier engines, whose names carry no writer). Answers how many.
    static std::size_t remove_stale(
        const std::filesystem::path& parent,
        std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
    // The same in the system's temporary folder.
    static std::size_t remove_stale();

  private:
    explicit EditWorkspace(std::filesystem::path path) : m_path(std::move(path)) {}
    void remove();
    std::filesystem::path m_path;
};

}  // namespace tavo::edit
