// Fuzz target: any bytes as an outside JSON text, read under small bounds. A text that
// reads is within its bounds, and its compact text reads back as the same value; a text
// that does not read says which rule it broke, and one refused for its syntax is no JSON
// to the JSON library either, while one that reads is JSON to it. The tree reads the same
// syntax with the same faults, the streamed read agrees with the whole one, and so does the
// form that names a repeat as the record readers do; the syntax read in pieces gives the
// events, places and faults of the text read whole.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_reader.hpp"
#include "base/json_tree.hpp"
#include "base/tests/json_pieces.hpp"

namespace {

std::size_t depth_of(const nlohmann::ordered_json& value) {
    // Bounded by the reader's depth, so the recursion here is bounded too.
    if (!value.is_structured()) return 0;
    std::size_t deepest = 0;
    for (const auto& item : value) deepest = std::max(deepest, depth_of(item));
    return deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::base::json;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const ReadLimits limits{4096, 16};

    const auto value = read_ordered(text, limits);
    // The library stops at a NUL byte, which the reader refuses wherever it stands.
    const bool library_judges = text.find('\0') == std::string_view::npos;
    const bool library_reads = library_judges && nlohmann::json::accept(text);
    if (!value.ok()) {
        const ReadFailure* failure = find_failure(value.error());
        if (failure == nullptr || value.error().message().empty()) std::abort();
        if (failure->fault == Fault::TooLarge && size <= limits.max_bytes) std::abort();
        if (failure->fault == Fault::Syntax && library_reads) std::abort();
    } else {
        if (library_judges && !library_reads) std::abort();
        if (size > limits.max_bytes || depth_of(*value) > limits.max_depth) std::abort();
        const std::string compact =
            value->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        const auto again = read_ordered(compact, {compact.size(), limits.max_depth});
        // Invalid UTF-8 inside strings is replaced in the dump, so only a valid text must
        // read back equal.
        if (!again.ok()) std::abort();
        const std::string strict_dump = [&] {
            try {
                return value->dump();
            } catch (const nlohmann::json::exception&) {
                return std::string();
            }
        }();
        if (!strict_dump.empty() && *again != *value) std::abort();
    }
    // The tree is read by the same parser: the same faults in the same words, but for the
    // value's passing over a byte-order mark and refusing a number beyond a double's range.
    if (!text.starts_with("\xEF\xBB\xBF")) {
        const auto tree = read_tree(text, limits);
        const ReadFailure* failure = value.ok() ? nullptr : find_failure(value.error());
        const Fault fault = failure != nullptr ? failure->fault : Fault::Syntax;
        const bool out_of_range =
            !value.ok() && value.error().message().starts_with("number out of range");
        const bool nul = text.find('\0') != std::string_view::npos;
        if (value.ok() && !tree.ok()) std::abort();
        if (nul && tree.ok()) std::abort();
        if (!value.ok() && !nul && fault != Fault::DuplicateMember && !out_of_range) {
            if (tree.ok() || find_failure(tree.error())->fault != fault) std::abort();
            if (fault == Fault::Syntax && tree.error().message() != value.error().message())
                std::abort();
        }
    }
    // Both forms agree on whether the text reads.
    const auto plain = read(text, limits);
    if (plain.ok() != value.ok()) std::abort();
    // The record readers' form refuses what the plain one refuses, for the same rule, in the
    // same words but for a repeat's.
    const auto fields = read_fields(text, limits);
    if (fields.ok() != plain.ok()) std::abort();
    if (!plain.ok()) {
        const ReadFailure* a = find_failure(plain.error());
        const ReadFailure* b = find_failure(fields.error());
        if (a == nullptr || b == nullptr || a->fault != b->fault || a->member != b->member)
            std::abort();
        const std::string want = a->fault == Fault::DuplicateMember
                                     ? "duplicate field `" + a->member + "`"
                                     : plain.error().message();
        if (fields.error().message() != want) std::abort();
    }
    // So does the streamed read, and its handed-out elements put back give the same value.
    nlohmann::json rebuilt = nlohmann::json::object();
    const std::vector<std::string_view> streamed{"a", "data"};
    const auto streamed_value = read_streaming(
        text, limits, streamed,
        [&](std::string_view member, std::optional<std::size_t> index, nlohmann::json&& e) {
            auto& slot = rebuilt[std::string(member)];
            if (!index) {
                slot = std::move(e);
            } else {
                if (*index != slot.size()) std::abort();  // in order, none left out
                slot.push_back(std::move(e));
            }
            return tavo::base::Result<void>();
        });
    if (streamed_value.ok() != plain.ok()) std::abort();
    if (plain.ok()) {
        nlohmann::json whole = *streamed_value;
        if (whole.is_object()) {
            for (auto& [member, value] : rebuilt.items()) whole[member] = std::move(value);
        }
        if (whole != *plain) std::abort();
    }
    // Read in pieces, as a text too large to hold is, the syntax reads the same.
    if (size > 0) {
        const std::size_t piece = 1 + data[0] % 8;
        using tavo::base::testing::syntax_events;
        if (syntax_events(text, piece, limits.max_depth) !=
            syntax_events(text, 0, limits.max_depth))
            std::abort();
    }
    return 0;
}
