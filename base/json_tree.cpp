#include "base/json_tree.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

namespace tavo::base::json {
namespace {

// Builds the tree from the syntax reader's events: the containers still open stand on a
// stack of their own, each moved into its parent when it closes.
class TreeBuilder {
  public:
    explicit TreeBuilder(const Lines& lines) : lines_(lines) {}

    bool on_null(std::size_t end) {
        slot(end);
        return true;
    }
    bool on_bool(bool value, std::size_t end) {
        Node& v = slot(end);
        v.type = Node::Type::Bool;
        v.boolean = value;
        return true;
    }
    bool on_number(std::string_view text, bool, std::size_t end) {
        Node& v = slot(end);
        v.type = Node::Type::Number;
        v.text.assign(text);
        return true;
    }
    bool on_string(std::string& text, std::size_t end) {
        Node& v = slot(end);
        v.type = Node::Type::String;
        v.text = std::move(text);
        return true;
    }
    bool on_begin_object(std::size_t) {
        open_.emplace_back().type = Node::Type::Object;
        return true;
    }
    bool on_begin_array(std::size_t) {
        open_.emplace_back().type = Node::Type::Array;
        return true;
    }
    bool on_end_object(std::size_t end) { return close(end); }
    bool on_end_array(std::size_t end) { return close(end); }
    bool on_key(std::string& key, std::size_t end) {
        Member& m = open_.back().members.emplace_back();
        m.key = std::move(key);
        m.key_end = static_cast<std::uint32_t>(end);
        return true;
    }
    bool on_colon(std::size_t end) {
        open_.back().members.back().after_colon = lines_.at(end);
        return true;
    }

    Node take() { return std::move(root_); }

  private:
    // The place of the value just read: the next element of the open array, the value of
    // the open object's last key, or the root.
    Node& place() {
        if (open_.empty()) return root_;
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
    bool close(std::size_t end) {
        Node done = std::move(open_.back());
        open_.pop_back();
        done.end = static_cast<std::uint32_t>(end);
        done.end_at = lines_.at(end);
        place() = std::move(done);
        return true;
    }

    const Lines& lines_;
    std::vector<Node> open_;
    Node root_;
};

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
    const std::size_t max_bytes =
        std::min<std::size_t>(limits.max_bytes, std::numeric_limits<std::uint32_t>::max());
    if (text.size() > max_bytes) return too_large(text.size(), max_bytes);
    Lines lines;
    TreeBuilder builder(lines);
    const SyntaxRules rules{limits.max_depth};
    SyntaxReader<TreeBuilder> reader(text, rules, builder, lines);
    if (reader.run() != SyntaxOutcome::Read) {
        const SyntaxFault& fault = reader.fault();
        return error_at(fault.message, fault.at).with_kind(ReadFailure{fault.fault, {}});
    }
    return builder.take();
}

bool is_integer_text(std::string_view number) {
    return number.find_first_of(".eE") == std::string_view::npos;
}

}  // namespace tavo::base::json
