/*
 * Builds and walks chains of errors. Each context() call puts a new outermost link in front, and
 * the readers follow cause_ inwards until it is null. Links are shared as const, so copies of an
 * Error share their causes.
 */
#include "base/error.hpp"

namespace tavo::base {

Error Error::context(std::string message) const& {
    Error outer(std::move(message));
    outer.cause_ = std::make_shared<const Error>(*this);
    return outer;
}

Error Error::context(std::string message) && {
    Error outer(std::move(message));
    outer.cause_ = std::make_shared<const Error>(std::move(*this));
    return outer;
}

std::vector<std::string> Error::messages() const {
    std::vector<std::string> out;
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) out.push_back(e->message_);
    return out;
}

std::string Error::chain() const {
    std::string out;
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
        // Tests the text so far, not the position: an empty top message over "b" gives "b", with
        // no leading separator.
        if (!out.empty()) out += ": ";
        out += e->message_;
    }
    return out;
}

std::string Error::long_form() const {
    std::string out = message_;
    if (!cause_) return out;
    out += "\n\nCaused by:";
    const auto msgs = messages();
    if (msgs.size() == 2) {
        out += "\n    " + msgs[1];
        return out;
    }
    for (std::size_t i = 1; i < msgs.size(); ++i) {
        // Causes count from 0: messages a, b, c print a, then "0: b" and "1: c".
        out += fmt::format("\n    {}: {}", i - 1, msgs[i]);
    }
    return out;
}

const Error& Error::root_cause() const {
    const Error* e = this;
    while (e->cause_) e = e->cause_.get();
    return *e;
}

std::optional<int> Error::status() const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
        // context() sets no status on the link it adds, so a 404 wrapped twice is still found
        // here.
        if (e->status_) return e->status_;
    }
    return std::nullopt;
}

}  // namespace tavo::base
