#include "engine/upload/json_tree_builder.hpp"

#include <nlohmann/json.hpp>

namespace tavo::engine::upload::json {

base::Result<void> TreeBuilder::parse() {
    const bool ok = nlohmann::json::sax_parse(SourceIterator(&source_), SourceIterator(), this,
                                              nlohmann::json::input_format_t::json,
                                              /*strict=*/true);
    // A failure of the stream underneath explains whatever the parser saw after it.
    if (source_.error()) return *source_.error();
    if (error_) return *error_;
    if (!ok) return error_at("invalid JSON", source_.position());
    return {};
}

bool TreeBuilder::fail(base::Error e) {
    if (!error_) error_ = std::move(e);
    return false;
}

void TreeBuilder::syntax_error(std::string_view what) {
    if (root_done_) {
        fail(trailing_characters(source_.position()));
        return;
    }
    // The parser's messages start with its exception kind in brackets.
    if (!what.empty() && what.front() == '[') {
        if (auto close = what.find("] "); close != std::string_view::npos) {
            what.remove_prefix(close + 2);
        }
    }
    fail(base::Error(std::string(what)));
}

bool TreeBuilder::attach(Value&& v, bool number) {
    v.end = number ? source_.number_end() : source_.position();
    if (stack_.empty()) {
        root_ = std::move(v);
        root_done_ = true;
        return true;
    }
    Frame& parent = stack_.back();
    if (parent.value.kind == Value::Kind::object) {
        parent.value.members.push_back(Member{std::move(parent.key), parent.key_end, std::move(v)});
        parent.key.clear();
        return true;
    }
    if (parent.streaming) {
        auto r = hooks_->element(std::move(v));
        if (!r) return fail(std::move(r).error());
        return true;
    }
    parent.value.items.push_back(std::move(v));
    return true;
}

bool TreeBuilder::open(Value::Kind kind) {
    if (stack_.size() >= kMaxNesting) {
        return fail(error_at("recursion limit exceeded", source_.position()));
    }
    Frame frame;
    frame.value.kind = kind;
    if (kind == Value::Kind::array && hooks_ != nullptr && stack_.size() == 1 &&
        stack_.front().value.kind == Value::Kind::object) {
        frame.streaming = hooks_->streams(stack_.front().key);
    }
    stack_.push_back(std::move(frame));
    return true;
}

bool TreeBuilder::close() {
    Value v = std::move(stack_.back().value);
    stack_.pop_back();
    return attach(std::move(v));
}

bool TreeBuilder::null() { return attach(Value{}); }

bool TreeBuilder::boolean(bool b) {
    Value v;
    v.kind = Value::Kind::boolean;
    v.boolean = b;
    return attach(std::move(v));
}

bool TreeBuilder::number_integer(std::int64_t i) {
    Value v;
    if (i >= 0) {
        v.kind = Value::Kind::unsigned_integer;
        v.unsigned_integer = static_cast<std::uint64_t>(i);
    } else {
        v.kind = Value::Kind::signed_integer;
        v.signed_integer = i;
    }
    return attach(std::move(v), /*number=*/true);
}

bool TreeBuilder::number_unsigned(std::uint64_t u) {
    Value v;
    v.kind = Value::Kind::unsigned_integer;
    v.unsigned_integer = u;
    return attach(std::move(v), /*number=*/true);
}

bool TreeBuilder::number_float(double d, const std::string&) {
    Value v;
    v.kind = Value::Kind::floating;
    v.floating = d;
    return attach(std::move(v), /*number=*/true);
}

bool TreeBuilder::string(std::string& s) {
    Value v;
    v.kind = Value::Kind::string;
    v.string = std::move(s);
    return attach(std::move(v));
}

bool TreeBuilder::start_object(std::size_t) { return open(Value::Kind::object); }

bool TreeBuilder::key(std::string& k) {
    Frame& frame = stack_.back();
    frame.key = std::move(k);
    frame.key_end = source_.position();
    if (hooks_ != nullptr && stack_.size() == 1) {
        auto r = hooks_->root_key(frame.key, frame.key_end);
        if (!r) return fail(std::move(r).error());
    }
    return true;
}

bool TreeBuilder::end_object() { return close(); }

bool TreeBuilder::start_array(std::size_t) { return open(Value::Kind::array); }

bool TreeBuilder::end_array() { return close(); }

}  // namespace tavo::engine::upload::json
