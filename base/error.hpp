#pragma once
// Errors are values: an Error is a message with an optional HTTP status, chained
// onto the error that caused it, and optionally a typed kind: the failing library's own
// record of what went wrong (a codec's error kind, a database result code), kept beside
// the text so that callers can react to the kind of failure without reading messages.
// Result<T> holds either a value or an Error.

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace tavo::base {

class Error {
  public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, int status) : message_(std::move(message)), status_(status) {}

    template <typename... Args>
    static Error format(fmt::format_string<Args...> f, Args&&... args) {
        return Error(fmt::format(f, std::forward<Args>(args)...));
    }

    // Wraps this error as the cause of a new one carrying `message`.
    [[nodiscard]] Error context(std::string message) const&;
    [[nodiscard]] Error context(std::string message) &&;

    // The top message only.
    [[nodiscard]] const std::string& message() const { return message_; }
    // The top message, then each cause: "a: b: c".
    [[nodiscard]] std::string chain() const;
    // The top message, then "Caused by:" with one numbered line per cause.
    [[nodiscard]] std::string long_form() const;
    // Every message from the top down.
    [[nodiscard]] std::vector<std::string> messages() const;

    [[nodiscard]] const Error* cause() const { return cause_.get(); }
    // The innermost error of the chain (this one when it has no cause).
    [[nodiscard]] const Error& root_cause() const;

    // Attaches a typed kind to this link; the message stays as it is.
    template <typename K>
    Error& with_kind(K kind) & {
        kind_ = std::make_shared<const std::any>(std::move(kind));
        return *this;
    }
    template <typename K>
    [[nodiscard]] Error&& with_kind(K kind) && {
        kind_ = std::make_shared<const std::any>(std::move(kind));
        return std::move(*this);
    }
    // The kind this link carries, when it is a K.
    template <typename K>
    [[nodiscard]] const K* kind() const {
        return kind_ ? std::any_cast<K>(kind_.get()) : nullptr;
    }
    // The first K along the chain, from this link inwards.
    template <typename K>
    [[nodiscard]] const K* find_kind() const {
        for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
            if (const K* k = e->kind<K>()) return k;
        }
        return nullptr;
    }

    // The HTTP status of the outermost link that set one.
    [[nodiscard]] std::optional<int> status() const;
    Error& with_status(int status) & {
        status_ = status;
        return *this;
    }
    [[nodiscard]] Error&& with_status(int status) && {
        status_ = status;
        return std::move(*this);
    }

  private:
    std::string message_;
    std::optional<int> status_;
    std::shared_ptr<const Error> cause_;
    std::shared_ptr<const std::any> kind_;
};

// Printing an Error shows its top message, like a plain display of the value.
inline std::string to_string(const Error& e) { return e.message(); }

struct ErrorTag {};

// Result<T>: a value or an Error. Result<void> carries only success or an Error.
template <typename T>
class [[nodiscard]] Result {
  public:
    using value_type = T;

    Result(const T& value)
        : v_(std::in_place_index<0>, value) {}  // NOLINT(google-explicit-constructor)
    Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}    // NOLINT
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
    template <typename U, typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                      !std::is_same_v<std::decay_t<U>, T> &&
                                                      !std::is_same_v<std::decay_t<U>, Error> &&
                                                      !std::is_same_v<std::decay_t<U>, Result<T>>>>
    Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

    [[nodiscard]] bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }

    const Error& error() const& { return std::get<1>(v_); }
    Error&& error() && { return std::get<1>(std::move(v_)); }

    T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

    // Adds a context message on failure; a success passes through unchanged.
    Result<T> context(std::string message) && {
        if (ok()) return std::move(*this);
        return std::move(*this).error().context(std::move(message));
    }

  private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
  public:
    using value_type = void;
    Result() = default;
    Result(Error error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

    [[nodiscard]] bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    void value() const {}
    const Error& error() const& { return *error_; }
    Error&& error() && { return std::move(*error_); }

    Result<void> context(std::string message) && {
        if (ok()) return {};
        return std::move(*error_).context(std::move(message));
    }

  private:
    std::optional<Error> error_;
};

inline Result<void> ok() { return {}; }

}  // namespace tavo::base

// TAVO_TRY(var, expr): evaluates a Result expression; returns its error from the
// enclosing function on failure, else moves the value into `var`.
#define TAVO_CONCAT_INNER(a, b) a##b
#define TAVO_CONCAT(a, b) TAVO_CONCAT_INNER(a, b)
#define TAVO_TRY(var, expr)                                         \
    auto TAVO_CONCAT(tavo_try_, __LINE__) = (expr);                 \
    if (!TAVO_CONCAT(tavo_try_, __LINE__).ok())                     \
        return std::move(TAVO_CONCAT(tavo_try_, __LINE__)).error(); \
    var = std::move(TAVO_CONCAT(tavo_try_, __LINE__)).value()

// TAVO_TRY_VOID(expr): like TAVO_TRY for a Result<void>.
#define TAVO_TRY_VOID(expr)                                                 \
    do {                                                                    \
        auto tavo_try_void_ = (expr);                                       \
        if (!tavo_try_void_.ok()) return std::move(tavo_try_void_).error(); \
    } while (0)

// TAVO_TRY_CTX(var, expr, message): TAVO_TRY with a context message added on failure.
#define TAVO_TRY_CTX(var, expr, message)                                             \
    auto TAVO_CONCAT(tavo_try_, __LINE__) = (expr);                                  \
    if (!TAVO_CONCAT(tavo_try_, __LINE__).ok())                                      \
        return std::move(TAVO_CONCAT(tavo_try_, __LINE__)).error().context(message); \
    var = std::move(TAVO_CONCAT(tavo_try_, __LINE__)).value()

// TAVO_CO_TRY(var, expr) and TAVO_CO_TRY_VOID(expr): the same for coroutines, which leave
// with co_return.
#define TAVO_CO_TRY(var, expr)                                            \
    auto TAVO_CONCAT(tavo_co_try_, __LINE__) = (expr);                    \
    if (!TAVO_CONCAT(tavo_co_try_, __LINE__).ok())                        \
        co_return std::move(TAVO_CONCAT(tavo_co_try_, __LINE__)).error(); \
    var = std::move(TAVO_CONCAT(tavo_co_try_, __LINE__)).value()
#define TAVO_CO_TRY_VOID(expr)                                                       \
    do {                                                                             \
        auto tavo_co_try_void_ = (expr);                                             \
        if (!tavo_co_try_void_.ok()) co_return std::move(tavo_co_try_void_).error(); \
    } while (0)
