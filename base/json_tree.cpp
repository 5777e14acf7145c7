/*
 * Turns JSON text into a tree of nodes by handling the syntax reader's events. The reader and the
 * builder share one line counter, which the reader advances and the builder only reads to place
 * values. A scalar goes straight to its place, while a container is filled on a stack and moved to
 * its place when it closes; numbers are stored as written. An error from a hook or the range rule
 * is kept in the builder and becomes the result, and the reader's own refusals become errors with
 * their line and column.
 */
#include "base/json_tree.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace tavo::base::json {
namespace {

// Builds the tree from the syntax reader's events: the containers still open stand on a
// stack of their own, each moved into its parent when it closes. With hooks, the elements
// of a streamed array under the outermost object are handed out instead of kept.
class TreeBuilder {
  public:
    TreeBuilder(const Lines& lines, TreeHooks* hooks, bool refuse_out_of_range)
        : lines_(lines), hooks_(hooks), refuse_out_of_range_(refuse_out_of_range) {}

    // Sets no type, so it relies on its place being a fresh Node, which is null.
    bool on_null(std::size_t end) { return settle(slot(end)); }
    bool on_bool(bool value, std::size_t end) {
        Node& v = slot(end);
        v.type = Node::Type::Bool;
        v.boolean = value;
        return settle(v);
    }
    bool on_number(std::string_view text, bool integer, std::size_t end) {
        // The cheap look at the text comes first, so that ordinary numbers are not converted here.
        // `1e-999` passes the rule, as it reads as zero; `1e999` is refused.
        if (refuse_out_of_range_ && may_be_out_of_range(text, integer) &&
            number_value(text, integer).kind == NumberValue::Kind::OutOfRange) {
            return fail(error_at("number out of range", lines_.at(end))
                            .with_kind(ReadFailure{Fault::Syntax, {}}));
        }
        Node& v = slot(end);
        v.type = Node::Type::Number;
        v.text.assign(text);
        return settle(v);
    }
    bool on_string(std::string& text, std::size_t end) {
        Node& v = slot(end);
        v.type = Node::Type::String;
        // The reader clears its buffer before it reads the next string, so the text can be taken
        // without a copy.
        v.text = std::move(text);
        return settle(v);
    }
    bool on_begin_object(std::size_t) {
        // The parent gets nothing until this node closes. As nothing else can reach the parent
        // meanwhile, the order of its elements holds.
        open_.emplace_back().type = Node::Type::Object;
        return true;
    }
    bool on_begin_array(std::size_t) {
        // `members.back()` exists here: inside an object, a key event comes before each value.
        if (hooks_ != nullptr && open_.size() == 1 && open_.front().type == Node::Type::Object &&
            hooks_->streams(open_.front().members.back().key)) {
            // The stack's size once this array is pushed: the outermost object and the array.
            streamed_level_ = 2;
        }
        open_.emplace_back().type = Node::Type::Array;
        return true;
    }
    bool on_end_object(std::size_t end) { return close(end); }
    bool on_end_array(std::size_t end) { return close(end); }
    bool on_key(std::string& key, std::size_t end) {
        Member& m = open_.back().members.emplace_back();
        m.key = std::move(key);
        m.key_end = static_cast<std::uint32_t>(end);
        m.key_end_at = lines_.at(end);
        // Runs before the value is read, so a hook can stop the read without paying for that
        // value.
        if (hooks_ != nullptr && open_.size() == 1) {
            auto r = hooks_->root_key(m.key, m.key_end_at);
            if (!r.ok()) return fail(std::move(r).error());
        }
        return true;
    }
    bool on_colon(std::size_t end) {
        open_.back().members.back().after_colon = lines_.at(end);
        return true;
    }

    Node take() { return std::move(root_); }
    // Why a hook or a rule of the tree stopped the read.
    std::optional<Error>& stopped() { return error_; }

  private:
    // Only a number of many digits or with an exponent can leave a double's range.
    static bool may_be_out_of_range(std::string_view text, bool integer) {
        // Without an exponent, 300 characters stay below 1e300, well under the largest double of
        // about 1.8e308.
        return text.size() > 300 ||
               (!integer && text.find_first_of("eE") != std::string_view::npos);
    }
    [[nodiscard]] bool streaming() const { return open_.size() == streamed_level_; }
    // The place of the value just read: the next element of the open array, the value of
    // the open object's last key, or the root; an element of a streamed array is read into
    // a place of its own.
    Node& place() {
        // Must come before the streaming test: with no streamed array the level is 0, which an
        // empty stack's size would match, and the root would go to `element_`.
        if (open_.empty()) return root_;
        if (streaming()) return element_;
        Node& top = open_.back();
        if (top.type == Node::Type::Array) return top.items.emplace_back();
        return top.members.back().value;
    }
    Node& slot(std::size_t end) {
        Node& v = place();
        v.end = static_cast<std::uint32_t>(end);
        v.end_at = lines_.at(end);
        return v;
    }
    // Hands a streamed element out once it is read whole.
    bool settle(Node& v) {
        // The address tells a streamed element from a kept value, as place() gives out `element_`
        // only while streaming.
        if (&v != &element_) return true;
        auto r = hooks_->element(std::move(element_));
        // The next element must start from a fresh node, with nothing left of the one moved out.
        element_ = Node();
        if (!r.ok()) return fail(std::move(r).error());
        return true;
    }
    bool close(std::size_t end) {
        Node done = std::move(open_.back());
        open_.pop_back();
        // Must precede place(). When the streamed array closes, the stack falls from 2 to 1 and
        // the level is reset, so the array, now empty, becomes its key's value. When an object
        // inside it closes, the stack falls from 3 to 2, the level stays, and the object is handed
        // out as an element.
        if (open_.size() + 1 == streamed_level_) streamed_level_ = 0;
        done.end = static_cast<std::uint32_t>(end);
        done.end_at = lines_.at(end);
        Node& v = place();
        v = std::move(done);
        return settle(v);
    }
    bool fail(Error e) {
        // The first error is kept, and returning false makes the reader stop.
        if (!error_) error_ = std::move(e);
        return false;
    }

    const Lines& lines_;
    TreeHooks* hooks_;
    bool refuse_out_of_range_;
    // The depth of the open streamed array's elements' parent (0: none open).
    std::size_t streamed_level_ = 0;
    std::vector<Node> open_;
    Node root_;
    Node element_;
    std::optional<Error> error_;
};

// `Text` is a string view or a TextSource, and picks the matching constructor of the reader.
template <typename Text>
Result<Node> read_with(Text& text, const TreeRules& tree_rules, TreeHooks* hooks) {
    Lines lines;
    TreeBuilder builder(lines, hooks, tree_rules.refuse_out_of_range);
    const SyntaxRules rules{tree_rules.max_depth, tree_rules.skip_byte_order_mark};
    SyntaxReader<TreeBuilder> reader(text, rules, builder, lines);
    switch (reader.run()) {
        case SyntaxOutcome::Read:
            return builder.take();
        case SyntaxOutcome::Stopped:
            // An error is present here, because each handler that returns false does so through
            // fail().
            return std::move(*builder.stopped());
        case SyntaxOutcome::Refused:
            break;
    }
    const SyntaxFault& fault = reader.fault();
    return error_at(fault.message, fault.at).with_kind(ReadFailure{fault.fault, {}});
}

// With `float_as_read` a float is shown as the double it reads as, otherwise as written: `1.50`
// gives 1.5 or 1.50. Integers are shown as written either way.
std::string describe_value(const Node& v, bool float_as_read) {
    switch (v.type) {
        case Node::Type::Null:
            return "null";
        case Node::Type::Bool:
            return v.boolean ? "boolean `true`" : "boolean `false`";
        case Node::Type::Number: {
            if (is_integer_text(v.text)) return fmt::format("integer `{}`", v.text);
            if (!float_as_read) return fmt::format("floating point `{}`", v.text);
            double d = 0;
            std::from_chars(v.text.data(), v.text.data() + v.text.size(), d);
            return fmt::format("floating point `{}`", d);
        }
        case Node::Type::String:
            return fmt::format("string \"{}\"", v.text);
        case Node::Type::Array:
            return "sequence";
        case Node::Type::Object:
            return "map";
    }
    return "value";
}

}  // namespace

std::string describe(const Node& value) { return describe_value(value, false); }
std::string describe_read(const Node& value) { return describe_value(value, true); }

Error error_at(std::string_view message, Position at) {
    return Error(fmt::format("{} at line {} column {}", message, at.line, at.column));
}

Position position_at(std::string_view text, std::size_t offset) {
    Position p;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++p.line;
            p.column = 0;
        } else {
            ++p.column;
        }
    }
    return p;
}

Result<Node> read_tree(std::string_view text, const ReadLimits& limits) {
    // Nodes keep their offsets in 32 bits, so a larger limit is lowered to what those can hold.
    const std::size_t max_bytes =
        std::min<std::size_t>(limits.max_bytes, std::numeric_limits<std::uint32_t>::max());
    if (text.size() > max_bytes) return too_large(text.size(), max_bytes);
    return read_with(text, TreeRules{limits.max_depth}, nullptr);
}

Result<Node> read_tree(TextSource& source, const TreeRules& rules, TreeHooks* hooks) {
    return read_with(source, rules, hooks);
}

// With these defaults each key is accepted and no array is streamed, so the whole tree is kept.
Result<void> TreeHooks::root_key(const std::string&, Position) { return ok(); }
bool TreeHooks::streams(const std::string&) { return false; }
Result<void> TreeHooks::element(Node&&) { return ok(); }

// The node must be a number: number_value looks at the first character, so its text may not be
// empty.
NumberValue number_of(const Node& number) {
    return number_value(number.text, is_integer_text(number.text));
}

// Judges the spelling, not the value: `1e2` is no integer here, though it equals 100. This matches
// the flag the reader sends with a number.
bool is_integer_text(std::string_view number) {
    return number.find_first_of(".eE") == std::string_view::npos;
}

}  // namespace tavo::base::json
