/*
 * Holds the process-wide language choice and maps the page's codes to it.
 */
#include "desktop/core/ui_language.hpp"

#include <atomic>

namespace tavo::desktop {

namespace {

// Atomic because threads may share it; relaxed order is enough, as no other data is published
// through it.
std::atomic<UiLanguage> g_language{UiLanguage::Vietnamese};

}  // namespace

UiLanguage ui_language() { return g_language.load(std::memory_order_relaxed); }

void set_ui_language(UiLanguage language) { g_language.store(language, std::memory_order_relaxed); }

std::optional<UiLanguage> ui_language_from_code(std::string_view code) {
    // Codes match exactly, so "EN" gives none.
    if (code == "en") return UiLanguage::English;
    if (code == "vi") return UiLanguage::Vietnamese;
    return std::nullopt;
}

}  // namespace tavo::desktop
