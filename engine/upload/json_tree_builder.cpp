#include "engine/upload/json_tree_builder.hpp"

#include <utility>

namespace tavo::engine::upload::json {

base::Result<void> TreeBuilder::parse() {
    // The document's producer writes no byte-order mark, but the reader has always passed
    // one over.
    const base::json::SyntaxRules rules{kMaxNesting, true};
    base::json::SyntaxReader<TreeBuilder> reader(source_, rules, *this, lines_);
    const base::json::SyntaxOutcome outcome = reader.run();
    // A failure of the stream underneath explains whatever the reader saw after it.
    if (source_.error()) return *source_.error();
    switch (outcome) {
        case base::json::SyntaxOutcome::Read:
            return {};
        case base::json::SyntaxOutcome::Stopped:
            return std::move(*error_);
        case base::json::SyntaxOutcome::Refused:
            break;
    }
    const base::json::SyntaxFault& fault = reader.fault();
    return error_at(std::string(fault.message), {fault.at.line, fault.at.column});
}

bool TreeBuilder::fail(base::Error e) {
    if (!error_) error_ = std::move(e);
    return false;
}

bool TreeBuilder::attach(Value&& v, std::size_t end) {
    v.end = at(end);
    if (stack_.empty()) {
        root_ = std::move(v);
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
    Frame frame;
    frame.value.kind = kind;
    if (kind == Value::Kind::array && hooks_ != nullptr && stack_.size() == 1 &&
        stack_.front().value.kind == Value::Kind::object) {
        frame.streaming = hooks_->streams(stack_.front().key);
    }
    stack_.push_back(std::move(frame));
    return true;
}

bool TreeBuilder::close(std::size_t end) {
    Value v = std::move(stack_.back().value);
    stack_.pop_back();
    return attach(std::move(v), end);
}

bool TreeBuilder::on_null(std::size_t end) { return attach(Value{}, end); }

bool TreeBuilder::on_bool(bool b, std::size_t end) {
    Value v;
    v.kind = Value::Kind::boolean;
    v.boolean = b;
    return attach(std::move(v), end);
}

bool TreeBuilder::on_number(std::string_view text, bool integer, std::size_t end) {
    const base::json::NumberValue n = base::json::number_value(text, integer);
    Value v;
    switch (n.kind) {
        case base::json::NumberValue::Kind::Unsigned:
            v.kind = Value::Kind::unsigned_integer;
            v.unsigned_integer = n.u;
            break;
        case base::json::NumberValue::Kind::Signed:
            // "-0" is a whole number from 0, as the document's other zeros.
            if (n.i >= 0) {
                v.kind = Value::Kind::unsigned_integer;
                v.unsigned_integer = static_cast<std::uint64_t>(n.i);
            } else {
                v.kind = Value::Kind::signed_integer;
                v.signed_integer = n.i;
            }
            break;
        case base::json::NumberValue::Kind::Float:
            v.kind = Value::Kind::floating;
            v.floating = n.d;
            break;
        case base::json::NumberValue::Kind::OutOfRange:
            return fail(error_at("number out of range", at(end)));
    }
    return attach(std::move(v), end);
}

bool TreeBuilder::on_string(std::string& s, std::size_t end) {
    Value v;
    v.kind = Value::Kind::string;
    v.string = std::move(s);
    return attach(std::move(v), end);
}

bool TreeBuilder::on_begin_object(std::size_t) { return open(Value::Kind::object); }

bool TreeBuilder::on_key(std::string& k, std::size_t end) {
    Frame& frame = stack_.back();
    frame.key = std::move(k);
    frame.key_end = at(end);
    if (hooks_ != nullptr && stack_.size() == 1) {
        auto r = hooks_->root_key(frame.key, frame.key_end);
        if (!r) return fail(std::move(r).error());
    }
    return true;
}

bool TreeBuilder::on_end_object(std::size_t end) { return close(end); }

bool TreeBuilder::on_begin_array(std::size_t) { return open(Value::Kind::array); }

bool TreeBuilder::on_end_array(std::size_t end) { return close(end); }

}  // namespace tavo::engine::upload::json
