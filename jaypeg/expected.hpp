#pragma once
// Expected<T, E>: a value or a typed error. The codec keeps its own error types so that
// callers can tell the kinds apart; `into_result` turns one into the engine's Result.

#include <utility>
#include <variant>

#include "base/error.hpp"

namespace tavo::jaypeg {

template <typename T, typename E>
class [[nodiscard]] Expected {
  public:
    Expected(T value) : m_v(std::in_place_index<0>, std::move(value)) {}  // NOLINT
    Expected(E error) : m_v(std::in_place_index<1>, std::move(error)) {}  // NOLINT

    [[nodiscard]] bool ok() const { return m_v.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(m_v); }
    const T& value() const& { return std::get<0>(m_v); }
    T&& value() && { return std::get<0>(std::move(m_v)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }

    const E& error() const& { return std::get<1>(m_v); }
    E&& error() && { return std::get<1>(std::move(m_v)); }

    // The value, or an Error whose message is the error's display text.
    base::Result<T> into_result() && {
        if (ok()) return std::move(*this).value();
        return error().to_error();
    }

  private:
    std::variant<T, E> m_v;
};

}  // namespace tavo::jaypeg
