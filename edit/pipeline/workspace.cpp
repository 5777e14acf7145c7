#include "edit/pipeline/workspace.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "base/log.hpp"

namespace tavo::edit {
namespace fs = std::filesystem;
namespace {
constexpr const char* kTarget = "tavo_ai_edit";
}  // namespace

base::Result<EditWorkspace> EditWorkspace::create_in(const fs::path& parent) {
    std::string name = (parent / "tavo_ai-edit-workspace-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) {
        const int err = errno;
        return base::Error::format("{} (os error {})", std::strerror(err), err)
            .context(fmt::format("Failed to create a workspace in {}", parent.string()));
    }
    return EditWorkspace(fs::path(name));
}

base::Result<EditWorkspace> EditWorkspace::create() {
    std::error_code ec;
    const fs::path temp = fs::temp_directory_path(ec);
    return create_in(ec ? fs::path("/tmp") : temp);
}

EditWorkspace::EditWorkspace(EditWorkspace&& other) noexcept
    : m_path(std::exchange(other.m_path, {})) {}

EditWorkspace& EditWorkspace::operator=(EditWorkspace&& other) noexcept {
    if (this != &other) {
        remove();
        m_path = std::exchange(other.m_path, {});
    }
    return *this;
}

EditWorkspace::~EditWorkspace() { remove(); }

void EditWorkspace::remove() {
    if (m_path.empty()) return;
    TAVO_DEBUG(kTarget, "Dropping workspace: {}", m_path.string());
    std::error_code ec;
    // remove_all does not follow links: a link inside goes, its target stays.
    fs::remove_all(m_path, ec);
    if (ec) {
        TAVO_WARN(kTarget, "Failed to remove temp edit workspace '{}': {}", m_path.string(),
                  ec.message());
    }
    m_path.clear();
}

}  // namespace tavo::edit
