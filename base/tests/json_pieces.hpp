#pragma once
// What the JSON reader's tests and fuzz targets share to hold a read in pieces to the read
// of the whole text: a text handed out a few bytes at a time, the syntax reader's events
// and fault as text, a tree as text with every place in it, and hooks that keep what a
// streamed read hands out. Each writes everything it sees, so two reads compare as text.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_syntax.hpp"
#include "base/json_tree.hpp"

namespace tavo::base::testing {

// `depth` arrays, each inside the one before.
inline std::string nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// A text handed out `piece` bytes at a time.
class Pieces : public base::json::TextSource {
  public:
    Pieces(std::string_view text, std::size_t piece) : text_(text), piece_(piece) {}
    bool more(std::string& buffer) override {
        if (text_.empty()) return false;
        const std::size_t n = std::min(piece_, text_.size());
        buffer.append(text_.substr(0, n));
        text_.remove_prefix(n);
        return true;
    }

  private:
    std::string_view text_;
    std::size_t piece_;
};

// Every event of the syntax reader with its place, one a line.
class SyntaxEvents {
  public:
    explicit SyntaxEvents(const base::json::Lines& lines) : lines_(lines) {}
    bool on_null(std::size_t end) { return note("null", end); }
    bool on_bool(bool v, std::size_t end) { return note(v ? "true" : "false", end); }
    bool on_number(std::string_view text, bool integer, std::size_t end) {
        return note(std::string(integer ? "int " : "num ") + std::string(text), end);
    }
    bool on_string(std::string& v, std::size_t end) { return note("str " + v, end); }
    bool on_begin_object(std::size_t end) { return note("{", end); }
    bool on_end_object(std::size_t end) { return note("}", end); }
    bool on_begin_array(std::size_t end) { return note("[", end); }
    bool on_end_array(std::size_t end) { return note("]", end); }
    bool on_key(std::string& k, std::size_t end) { return note("key " + k, end); }
    bool on_colon(std::size_t end) { return note(":", end); }
    std::string seen;

  private:
    bool note(const std::string& what, std::size_t end) {
        const base::json::Position at = lines_.at(end);
        seen += what + " @" + std::to_string(end) + " " + std::to_string(at.line) + ":" +
                std::to_string(at.column) + "\n";
        return true;
    }
    const base::json::Lines& lines_;
};

// The syntax reader's events and fault for `text` read whole (`piece` 0) or in pieces of
// `piece` bytes, nested at most `max_depth` deep, a leading byte-order mark passed over.
inline std::string syntax_events(std::string_view text, std::size_t piece, std::size_t max_depth) {
    using namespace base::json;
    Lines lines;
    SyntaxEvents events(lines);
    const SyntaxRules rules{max_depth, true};
    Pieces pieces(text, piece);
    std::optional<SyntaxReader<SyntaxEvents>> reader;
    if (piece == 0) {
        reader.emplace(text, rules, events, lines);
    } else {
        reader.emplace(pieces, rules, events, lines);
    }
    const SyntaxOutcome outcome = reader->run();
    std::string out = events.seen;
    if (outcome == SyntaxOutcome::Refused) {
        const SyntaxFault& f = reader->fault();
        out += "refused: " + std::string(f.message) + " " + std::to_string(f.at.line) + ":" +
               std::to_string(f.at.column);
    }
    return out;
}

// A tree as text, every place in it included.
inline std::string tree_shape(const base::json::Node& n) {
    std::string out = std::to_string(static_cast<int>(n.type)) + ":" + n.text +
                      (n.boolean ? "!" : "") + "@" + std::to_string(n.end) + "/" +
                      std::to_string(n.end_at.line) + ":" + std::to_string(n.end_at.column);
    for (const base::json::Node& item : n.items) out += " [" + tree_shape(item) + "]";
    for (const base::json::Member& m : n.members) {
        out += " {" + m.key + "@" + std::to_string(m.key_end) + "/" +
               std::to_string(m.key_end_at.line) + ":" + std::to_string(m.key_end_at.column) + "/" +
               std::to_string(m.after_colon.line) + ":" + std::to_string(m.after_colon.column) +
               " " + tree_shape(m.value) + "}";
    }
    return out;
}

// A root key as the hooks below keep it: the key and the place just past it.
inline std::string placed_key(const std::string& key, base::json::Position key_end) {
    return key + "@" + std::to_string(key_end.line) + ":" + std::to_string(key_end.column);
}

// Hands out the elements of the outermost object's arrays named in `streamed` (every one
// when `stream_every`), keeps each root key and element as text, and refuses a root key or
// an element as told.
class StreamedHooks : public base::json::TreeHooks {
  public:
    std::vector<std::string> streamed;
    bool stream_every = false;
    std::string refused_key;
    std::size_t refuse_element = SIZE_MAX;
    std::vector<std::string> keys;
    std::vector<std::string> elements;

    base::Result<void> root_key(const std::string& key, base::json::Position key_end) override {
        keys.push_back(placed_key(key, key_end));
        if (!refused_key.empty() && key == refused_key) return base::Error("refused key " + key);
        return base::ok();
    }
    bool streams(const std::string& key) override {
        return stream_every || std::find(streamed.begin(), streamed.end(), key) != streamed.end();
    }
    base::Result<void> element(base::json::Node&& value) override {
        if (elements.size() == refuse_element) return base::Error("refused element");
        elements.push_back(tree_shape(value));
        return base::ok();
    }
};

}  // namespace tavo::base::testing
