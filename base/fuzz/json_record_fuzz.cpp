// Fuzz target: any bytes as an outside JSON text read into a tree under small bounds, then
// into a record by a table under each set of record rules. A text that reads is within its
// bounds, every value's recorded end lies inside the text and names the place counted
// afresh, and the library's own parser agrees that the text is JSON; a record read ends with
// the record or an error, never anything else. The same text read in pieces, with the
// outermost object's arrays handed out element by element, reads as the whole text did:
// the same refusal, or the same tree with those elements handed out as they stood in it;
// with numbers beyond a double's range refused, it is refused exactly when it holds one.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_record.hpp"
#include "base/json_tree.hpp"
#include "base/tests/json_pieces.hpp"

namespace {

using namespace tavo::base;
using namespace tavo::base::json;
using tavo::base::testing::Pieces;
using tavo::base::testing::placed_key;
using tavo::base::testing::StreamedHooks;
using tavo::base::testing::tree_shape;

constexpr ReadLimits kLimits{4096, 16};

// Checks every value's place; returns the depth below `node`.
std::size_t check(std::string_view text, const Node& node, std::size_t previous_end) {
    if (node.end > text.size() || node.end < previous_end) std::abort();
    const Position p = position_at(text, node.end);
    if (p.line != node.end_at.line || p.column != node.end_at.column) std::abort();
    std::size_t deepest = 0;
    std::size_t last = previous_end;
    for (const Node& item : node.items) {
        deepest = std::max(deepest, check(text, item, last));
        last = item.end;
    }
    for (const Member& member : node.members) {
        if (member.key_end > member.value.end || member.key_end < last) std::abort();
        deepest = std::max(deepest, check(text, member.value, member.key_end));
        last = member.value.end;
    }
    const bool container = node.type == Node::Type::Array || node.type == Node::Type::Object;
    return container ? deepest + 1 : 0;
}

bool has_huge_number(const Node& node) {
    if (node.type == Node::Type::Number) {
        const double d = std::strtod(node.text.c_str(), nullptr);
        return !std::isfinite(d);
    }
    for (const Node& item : node.items)
        if (has_huge_number(item)) return true;
    for (const Member& member : node.members)
        if (has_huge_number(member.value)) return true;
    return false;
}

struct Record {
    std::string name;
    std::optional<bool> flag;
    std::vector<std::string> tags;
    std::optional<std::string> other;
};

Result<std::string> text_of(const Node& v) {
    if (v.type != Node::Type::String) return Error("not a string");
    return v.text;
}
Result<bool> flag_of(const Node& v) {
    if (v.type != Node::Type::Bool) return Error("not a boolean");
    return v.boolean;
}
Result<std::vector<std::string>> tags_of(const Node& v) {
    if (v.type != Node::Type::Array) return Error("not a sequence");
    std::vector<std::string> out;
    for (const Node& item : v.items) {
        auto t = text_of(item);
        if (!t.ok()) return std::move(t).error();
        out.push_back(std::move(t).value());
    }
    return out;
}
// Reads the text in pieces as the whole read did; aborts where the two disagree.
void check_in_pieces(std::string_view text, const Result<Node>& whole) {
    if (text.size() > kLimits.max_bytes) return;
    Pieces pieces(text, 1 + text.size() % 7);
    StreamedHooks hooks;
    hooks.stream_every = true;
    const auto tree = read_tree(pieces, TreeRules{kLimits.max_depth}, &hooks);
    if (tree.ok() != whole.ok()) std::abort();
    if (!tree.ok()) {
        if (tree.error().message() != whole.error().message()) std::abort();
        return;
    }
    Node expected = *whole;
    std::vector<std::string> elements;
    std::vector<std::string> keys;
    for (Member& m : expected.members) {
        keys.push_back(placed_key(m.key, m.key_end_at));
        if (expected.type != Node::Type::Object || m.value.type != Node::Type::Array) continue;
        for (const Node& item : m.value.items) elements.push_back(tree_shape(item));
        m.value.items.clear();
    }
    if (tree_shape(*tree) != tree_shape(expected) || hooks.elements != elements ||
        hooks.keys != keys)
        std::abort();

    Pieces again(text, 3);
    const auto bounded = read_tree(again, TreeRules{kLimits.max_depth, false, true});
    if (bounded.ok() == has_huge_number(*whole)) std::abort();
}

std::string kind_of(const Node& v) { return std::to_string(static_cast<int>(v.type)); }

constexpr Field<Record> kFields[] = {
    field<&Record::name, text_of>("name", Need::Required),
    field<&Record::flag, nullable<flag_of>>("the_flag", Need::Optional, "f"),
    field<&Record::tags, tags_of>("tags"),
    field<&Record::other, nullable<text_of>>("other"),
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto tree = read_tree(text, kLimits);
    const bool parsed = nlohmann::json::accept(text);
    check_in_pieces(text, tree);
    if (!tree.ok()) {
        const ReadFailure* failure = find_failure(tree.error());
        if (failure == nullptr || tree.error().message().empty()) std::abort();
        if (failure->fault == Fault::TooLarge && size <= kLimits.max_bytes) std::abort();
        // The library skips a leading byte-order mark, and stops at a NUL byte.
        if (failure->fault == Fault::Syntax && parsed && text.substr(0, 3) != "\xEF\xBB\xBF" &&
            text.find('\0') == std::string_view::npos)
            std::abort();
        return 0;
    }
    if (size > kLimits.max_bytes) std::abort();
    if (check(text, *tree, 0) > kLimits.max_depth) std::abort();
    if (tree->end > size) std::abort();
    // The library refuses a number beyond a double's range, which the tree keeps as text.
    if (!parsed && !has_huge_number(*tree)) std::abort();

    for (const ArrayForm array : {ArrayForm::None, ArrayForm::Exact, ArrayForm::UpTo}) {
        for (const RepeatAt repeat : {RepeatAt::Value, RepeatAt::AfterColon, RepeatAt::Record}) {
            Record record;
            const auto read = read_record(*tree, record, kFields,
                                          {.name = "struct Record",
                                           .array = array,
                                           .hyphenated = true,
                                           .repeat_at = repeat,
                                           .describe = &kind_of});
            if (!read.ok() && read.error().message().empty()) std::abort();
            if (read.ok() && tree->type == Node::Type::Object && record.name.empty()) {
                // A required field read: the name was given, if only as "".
                bool given = false;
                for (const Member& m : tree->members) given = given || m.key == "name";
                if (!given) std::abort();
            }
        }
    }
    return 0;
}
