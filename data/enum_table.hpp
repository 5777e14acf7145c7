#pragma once
// Tables tying the values of an enumeration to their stored codes and their texts.
// Internal to the data component.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tavo::data::detail {

template <typename E>
struct EnumEntry {
    E value;
    std::string_view text;
};

template <typename E, std::size_t N>
constexpr std::string_view text_of(const std::array<EnumEntry<E>, N>& table, E value) {
    for (const auto& entry : table) {
        if (entry.value == value) return entry.text;
    }
    return {};
}

template <typename E, std::size_t N>
constexpr std::optional<E> value_of_code(const std::array<EnumEntry<E>, N>& table,
                                         std::int64_t code) {
    for (const auto& entry : table) {
        if (static_cast<std::int64_t>(entry.value) == code) return entry.value;
    }
    return std::nullopt;
}

template <typename E, std::size_t N>
constexpr std::optional<E> value_of_text(const std::array<EnumEntry<E>, N>& table,
                                         std::string_view text) {
    for (const auto& entry : table) {
        if (entry.text == text) return entry.value;
    }
    return std::nullopt;
}

// The texts in table order, for readers that list the accepted names.
template <typename E, std::size_t N>
constexpr std::array<std::string_view, N> texts_of(const std::array<EnumEntry<E>, N>& table) {
    std::array<std::string_view, N> texts{};
    for (std::size_t i = 0; i < N; ++i) texts[i] = table[i].text;
    return texts;
}

}  // namespace tavo::data::detail
