#include "base/json_reader.hpp"

#include <algorithm>
#include <optional>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json_syntax.hpp"
#include "base/json_tree.hpp"

namespace tavo::base::json {
namespace {

// Builds the value from the syntax reader's events without recursing, refusing repeated
// members and handing out the streamed members' values.
template <typename Json>
class Builder {
  public:
    using object_t = typename Json::object_t;
    using array_t = typename Json::array_t;

    Builder(Json& root, const ReadLimits& limits, const Lines& lines)
        : root_(root), limits_(limits), lines_(lines) {}

    // Elements of the outermost object's arrays under these members go to `sink`.
    void stream(const std::vector<std::string_view>& members, const ElementSink& sink) {
        streamed_ = &members;
        sink_ = &sink;
    }

    bool on_null(std::size_t) { return add(Json(nullptr)); }
    bool on_bool(bool v, std::size_t) { return add(Json(v)); }
    bool on_number(std::string_view text, bool integer, std::size_t end) {
        const NumberValue n = number_value(text, integer);
        switch (n.kind) {
            case NumberValue::Kind::Unsigned:
                return add(Json(n.u));
            case NumberValue::Kind::Signed:
                return add(Json(n.i));
            case NumberValue::Kind::Float:
                return add(Json(n.d));
            case NumberValue::Kind::OutOfRange:
                break;
        }
        error_ = error_at("number out of range", lines_.at(end))
                     .with_kind(ReadFailure{Fault::Syntax, {}});
        return false;
    }
    bool on_string(std::string& v, std::size_t) { return add(Json(std::move(v))); }

    bool on_begin_object(std::size_t) { return open(Json(nlohmann::json::value_t::object)); }
    bool on_begin_array(std::size_t) { return open(Json(nlohmann::json::value_t::array)); }
    bool on_end_object(std::size_t) { return close(); }
    bool on_end_array(std::size_t) { return close(); }

    bool on_key(std::string& k, std::size_t) {
        // Whether the member is one the outermost object streams.
        stream_key_ = sink_ != nullptr && stack_.size() == 1 &&
                      std::find(streamed_->begin(), streamed_->end(), k) != streamed_->end();
        if (stream_key_) member_ = k;
        auto& object = stack_.back()->template get_ref<object_t&>();
        if (!limits_.reject_duplicates) {
            // The last of two members of one name wins, in the place of the first.
            slot_ = &object[std::move(k)];
            return true;
        }
        if constexpr (std::is_same_v<Json, nlohmann::ordered_json>) {
            if (known(object, k)) return duplicate(k);
            // The key is known to be new: appending skips the ordered map's linear search.
            auto& items = static_cast<typename object_t::Container&>(object);
            items.emplace_back(std::move(k), nullptr);
            slot_ = &items.back().second;
        } else {
            const auto [it, inserted] = object.try_emplace(std::move(k));
            if (!inserted) return duplicate(k);
            slot_ = &it->second;
        }
        return true;
    }
    bool on_colon(std::size_t) { return true; }

    Error take_error() { return std::move(*error_); }

  private:
    bool duplicate(const std::string& k) {
        error_ = Error(fmt::format("duplicate member \"{}\"", k))
                     .with_kind(ReadFailure{Fault::DuplicateMember, k});
        return false;
    }

    // Whether an ordered object holds `k` already: a look along its few members, or, once
    // it is wide, in a set of its keys kept beside it, so that a wide object is not
    // quadratic to read.
    bool known(const object_t& object, const std::string& k) {
        constexpr std::size_t kNarrow = 16;
        const std::size_t level = stack_.size() - 1;
        if (object.size() < kNarrow) {
            for (const auto& item : object)
                if (item.first == k) return true;
            return false;
        }
        if (wide_keys_.size() <= level) wide_keys_.resize(level + 1);
        auto& keys = wide_keys_[level];
        if (keys.empty()) {
            for (const auto& item : object) keys.insert(item.first);
        }
        return !keys.insert(k).second;
    }

    bool add(Json&& value) {
        if (stream_key_ && stack_.size() == 1) {
            // A plain value of a streamed member goes out whole; a null is left in its place.
            stream_key_ = false;
            return hand_out(member_, std::nullopt, std::move(value));
        }
        place(std::move(value));
        return !in_streamed_array() || hand_out_element();
    }

    // The value being built is one element of a streamed array (which sits right below the
    // outermost object, and holds that one element only).
    [[nodiscard]] bool in_streamed_array() const {
        return streaming_ && !streaming_whole_ && stack_.size() == 2;
    }

    bool hand_out(std::string_view member, std::optional<std::size_t> index, Json&& value) {
        if constexpr (std::is_same_v<Json, nlohmann::json>) {
            auto handled = (*sink_)(member, index, std::move(value));
            if (!handled.ok()) {
                error_ = std::move(handled).error();
                return false;
            }
        }
        return true;
    }

    bool hand_out_element() {
        auto& array = stack_.back()->template get_ref<array_t&>();
        Json element = std::move(array.back());
        array.pop_back();
        return hand_out(member_, handed_++, std::move(element));
    }

    Json* place(Json&& value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Json& top = *stack_.back();
        if (top.is_array()) {
            auto& array = top.template get_ref<array_t&>();
            array.push_back(std::move(value));
            return &array.back();
        }
        *slot_ = std::move(value);
        return slot_;
    }

    bool open(Json container) {
        const bool streams = stream_key_ && stack_.size() == 1;
        const bool whole = !container.is_array();
        stack_.push_back(place(std::move(container)));
        if (streams) {
            stream_key_ = false;
            streaming_ = true;
            streaming_whole_ = whole;
            handed_ = 0;
        }
        if (stack_.size() - 1 < wide_keys_.size()) wide_keys_[stack_.size() - 1].clear();
        return true;
    }

    bool close() {
        Json* done = stack_.back();
        stack_.pop_back();
        if (stack_.size() == 1 && streaming_) {
            // The streamed member's own value ended: an array handed out already, an object
            // now, whole, with a null left in its place.
            streaming_ = false;
            if (!streaming_whole_) return true;
            return hand_out(member_, std::nullopt, std::exchange(*done, Json(nullptr)));
        }
        return !in_streamed_array() || hand_out_element();
    }

    Json& root_;
    const ReadLimits& limits_;
    const Lines& lines_;
    std::vector<Json*> stack_;
    // Where the value of the open object's last key goes.
    Json* slot_ = nullptr;
    std::vector<std::unordered_set<std::string>> wide_keys_;
    std::optional<Error> error_;
    const std::vector<std::string_view>* streamed_ = nullptr;
    const ElementSink* sink_ = nullptr;
    // The key just read names a streamed member; the streamed member being read, while
    // one is; whether its value goes out whole (it is no array), and how many of its
    // elements went out so far.
    bool stream_key_ = false;
    std::string member_;
    bool streaming_ = false;
    bool streaming_whole_ = false;
    std::size_t handed_ = 0;
};

template <typename Json>
Result<Json> read_as(std::string_view text, const ReadLimits& limits,
                     const std::vector<std::string_view>* streamed = nullptr,
                     const ElementSink* sink = nullptr) {
    if (text.size() > limits.max_bytes) return too_large(text.size(), limits.max_bytes);
    // Said by its offset: a NUL byte in a text most often means the text is no text.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        return Error(fmt::format("syntax error: a NUL byte at offset {}", nul))
            .with_kind(ReadFailure{Fault::Syntax, {}});
    }
    Json root;
    Lines lines;
    Builder<Json> builder(root, limits, lines);
    if (sink != nullptr) builder.stream(*streamed, *sink);
    const SyntaxRules rules{limits.max_depth, true};
    SyntaxReader<Builder<Json>> reader(text, rules, builder, lines);
    switch (reader.run()) {
        case SyntaxOutcome::Read:
            return root;
        case SyntaxOutcome::Stopped:
            return builder.take_error();
        case SyntaxOutcome::Refused:
            break;
    }
    const SyntaxFault& fault = reader.fault();
    if (fault.fault == Fault::TooDeep) {
        return Error(fmt::format("JSON nested too deep: more than {} levels", limits.max_depth))
            .with_kind(ReadFailure{Fault::TooDeep, {}});
    }
    return error_at(fault.message, fault.at).with_kind(ReadFailure{Fault::Syntax, {}});
}

}  // namespace

Result<nlohmann::json> read(std::string_view text, const ReadLimits& limits) {
    return read_as<nlohmann::json>(text, limits);
}

Result<nlohmann::ordered_json> read_ordered(std::string_view text, const ReadLimits& limits) {
    return read_as<nlohmann::ordered_json>(text, limits);
}

Result<nlohmann::json> read_fields(std::string_view text, const ReadLimits& limits) {
    auto value = read_as<nlohmann::json>(text, limits);
    if (value.ok()) return value;
    const ReadFailure* failure = find_failure(value.error());
    if (failure == nullptr || failure->fault != Fault::DuplicateMember) return value;
    ReadFailure kind = *failure;
    return Error(fmt::format("duplicate field `{}`", kind.member)).with_kind(std::move(kind));
}

Result<nlohmann::json> read_streaming(std::string_view text, const ReadLimits& limits,
                                      const std::vector<std::string_view>& streamed,
                                      const ElementSink& on_element) {
    return read_as<nlohmann::json>(text, limits, &streamed, &on_element);
}

const ReadFailure* find_failure(const Error& error) { return error.find_kind<ReadFailure>(); }

}  // namespace tavo::base::json
