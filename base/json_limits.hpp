#pragma once
// The bounds a strict JSON reader holds an outside text to, and how it says which one a
// refused text broke. Light on purpose: the tree reader's users need these without the
// JSON library's headers.

#include <cstddef>
#include <string>

#include "base/error.hpp"

namespace tavo::base::json {

inline constexpr std::size_t kDefaultMaxDepth = 256;

struct ReadLimits {
    // The most bytes the text may hold; a longer text is refused unread.
    std::size_t max_bytes;
    // The most levels of arrays and objects, the outermost counting as one.
    std::size_t max_depth = kDefaultMaxDepth;
    bool reject_duplicates = true;
};

// Which rule a refused text broke; attached to the error as its kind.
enum class Fault { Syntax, TooLarge, TooDeep, DuplicateMember };

struct ReadFailure {
    Fault fault = Fault::Syntax;
    // The repeated member's name (DuplicateMember only).
    std::string member;
};

// The failure a read attached to `error` or one of its causes, if any.
const ReadFailure* find_failure(const Error& error);

}  // namespace tavo::base::json
