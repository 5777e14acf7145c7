#pragma once
// A private temporary folder for one render: made with mkdtemp (mode 0700, a name no
// other process can have chosen first) in the system's temporary folder, and removed with
// everything in it when the workspace is dropped.

#include <filesystem>

#include "base/error.hpp"

namespace tavo::edit {

class EditWorkspace {
  public:
    // "<temp>/tavo_ai-edit-workspace-" followed by 6 random letters and digits.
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

  private:
    explicit EditWorkspace(std::filesystem::path path) : m_path(std::move(path)) {}
    void remove();
    std::filesystem::path m_path;
};

}  // namespace tavo::edit
