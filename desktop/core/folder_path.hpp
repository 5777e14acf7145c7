#pragma once
// A folder in the one form every store of the application keys it by: white space trimmed
// at both ends, Unicode form C, no trailing "/" ("/" itself stays). A command makes it once
// from the page's text, at its door; everything after takes the typed value and never
// trims or normalises the folder again. Since text becomes a folder path only through
// `from_text`, two spellings of one folder ("/a/b" and " /a/b/") can never reach a cache,
// a lock, the pending ratings or a state file's name as two folders.

#include <compare>
#include <string>
#include <string_view>
#include <utility>

namespace tavo::desktop {

// The canonical key form of a folder text: white space trimmed at both ends, Unicode form
// C, trailing "/" removed ("/" itself stays). The empty text stands for no folder.
std::string normalize_folder_path(std::string_view folder);

class FolderPath {
  public:
    // No folder: the empty text.
    FolderPath() = default;

    // The folder path of a text (`normalize_folder_path`).
    static FolderPath from_text(std::string_view text);

    [[nodiscard]] const std::string& text() const noexcept { return m_text; }
    [[nodiscard]] bool empty() const noexcept { return m_text.empty(); }
    // Absolute: the only folders any command works on.
    [[nodiscard]] bool is_absolute() const noexcept {
        return !m_text.empty() && m_text.front() == '/';
    }

    auto operator<=>(const FolderPath&) const = default;

  private:
    explicit FolderPath(std::string text) : m_text(std::move(text)) {}
    std::string m_text;
};

}  // namespace tavo::desktop
