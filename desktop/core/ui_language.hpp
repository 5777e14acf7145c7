#pragma once
// The language the photographer chose for the window, which every text the desktop makes
// for the page is written in: notices, failures, a run's lines. The page names it with
// every call it makes (see the bridge in window/gtk_shell.cpp), so a text made after the
// choice changed, by a call or by work that call started, is in the new language. Until
// the page has said, the window's own default holds: Vietnamese.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tavo::desktop {

enum class UiLanguage : std::uint8_t { Vietnamese, English };

UiLanguage ui_language();
void set_ui_language(UiLanguage language);

// The page's code for a language, "en" or "vi"; none for any other text.
std::optional<UiLanguage> ui_language_from_code(std::string_view code);

// One of the two texts, by the chosen language.
inline std::string_view ui_text(std::string_view english, std::string_view vietnamese) {
    return ui_language() == UiLanguage::English ? english : vietnamese;
}

// A text with values filled in, in the chosen language: both forms are checked against
// the values when compiled.
template <typename... Args>
std::string ui_format(fmt::format_string<Args...> english, fmt::format_string<Args...> vietnamese,
                      Args&&... args) {
    return ui_language() == UiLanguage::English
               ? fmt::format(english, std::forward<Args>(args)...)
               : fmt::format(vietnamese, std::forward<Args>(args)...);
}

// Holds a language for a scope, then gives back the one before (tests, one thread).
class ScopedUiLanguage {
  public:
    explicit ScopedUiLanguage(UiLanguage language) : m_before(ui_language()) {
        set_ui_language(language);
    }
    ~ScopedUiLanguage() { set_ui_language(m_before); }
    ScopedUiLanguage(const ScopedUiLanguage&) = delete;
    ScopedUiLanguage& operator=(const ScopedUiLanguage&) = delete;

  private:
    UiLanguage m_before;
};

}  // namespace tavo::desktop
