#include "base/json_reader.hpp"

#include <algorithm>
#include <optional>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tavo::base::json {
namespace {

// Builds the value from the parser's events (the parser itself keeps its own stack, so
// nothing here recurses), counting depth and refusing repeated members.
template <typename Json>
class Builder {
  public:
    using number_integer_t = typename Json::number_integer_t;
    using number_unsigned_t = typename Json::number_unsigned_t;
    using number_float_t = typename Json::number_float_t;
    using string_t = typename Json::string_t;
    using binary_t = typename Json::binary_t;

    Builder(Json& root, const ReadLimits& limits) : root_(root), limits_(limits) {}

    // Elements of the outermost object's arrays under these members go to `sink`.
    void stream(const std::vector<std::string_view>& members, const ElementSink& sink) {
        streamed_ = &members;
        sink_ = &sink;
    }

    bool null() { return add(nullptr); }
    bool boolean(bool v) { return add(v); }
    bool number_integer(number_integer_t v) { return add(v); }
    bool number_unsigned(number_unsigned_t v) { return add(v); }
    bool number_float(number_float_t v, const string_t&) { return add(v); }
    bool string(string_t& v) { return add(std::move(v)); }
    bool binary(binary_t& v) { return add(Json::binary(std::move(v))); }

    bool start_object(std::size_t) { return open(Json::object()); }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_array() { return close(); }

    bool key(string_t& k) {
        if (limits_.reject_duplicates && !keys_.back().insert(k).second) {
            failure_ = ReadFailure{Fault::DuplicateMember, k};
            message_ = fmt::format("duplicate member \"{}\"", k);
            return false;
        }
        key_ = std::move(k);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        if (sink_error_) return false;
        failure_ = ReadFailure{Fault::Syntax, {}};
        message_ = e.what();
        return false;
    }

    [[nodiscard]] Error error() const {
        if (sink_error_) return *sink_error_;
        Error error(message_.empty() ? std::string("invalid JSON") : message_);
        return std::move(error).with_kind(failure_.value_or(ReadFailure{}));
    }

  private:
    template <typename V>
    bool add(V&& value) {
        if (streamed_member()) {
            // A plain value of a streamed member goes out whole; a null is left in its place.
            std::string member = key_;
            place(Json(nullptr));
            return hand_out(member, std::nullopt, Json(std::forward<V>(value)));
        }
        place(Json(std::forward<V>(value)));
        return !in_streamed_array() || hand_out_element();
    }

    // The member about to be read is one of the outermost object's streamed ones.
    [[nodiscard]] bool streamed_member() const {
        return sink_ != nullptr && stack_.size() == 1 && root_.is_object() &&
               std::find(streamed_->begin(), streamed_->end(), key_) != streamed_->end();
    }

    // The value being built is one element of a streamed array (which sits right below the
    // outermost object, and holds that one element only).
    [[nodiscard]] bool in_streamed_array() const {
        return streaming_member_.has_value() && !streaming_whole_ && stack_.size() == 2;
    }

    bool hand_out(std::string_view member, std::optional<std::size_t> index, Json&& value) {
        if constexpr (std::is_same_v<Json, nlohmann::json>) {
            auto handled = (*sink_)(member, index, std::move(value));
            if (!handled.ok()) {
                sink_error_ = std::move(handled).error();
                return false;
            }
        }
        return true;
    }

    bool hand_out_element() {
        auto& array = stack_.back()->template get_ref<typename Json::array_t&>();
        Json element = std::move(array.back());
        array.pop_back();
        return hand_out(*streaming_member_, handed_++, std::move(element));
    }

    Json* place(Json&& value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Json& top = *stack_.back();
        if (top.is_array()) {
            auto& array = top.template get_ref<typename Json::array_t&>();
            array.push_back(std::move(value));
            return &array.back();
        }
        auto& object = top.template get_ref<typename Json::object_t&>();
        if constexpr (std::is_same_v<Json, nlohmann::ordered_json>) {
            if (limits_.reject_duplicates) {
                // The key is known to be new: appending skips the ordered map's linear
                // search, which would make a wide object quadratic to read.
                auto& items = static_cast<typename Json::object_t::Container&>(object);
                items.emplace_back(std::move(key_), std::move(value));
                return &items.back().second;
            }
        }
        Json& slot = object[std::move(key_)];
        slot = std::move(value);
        return &slot;
    }

    bool open(Json container) {
        if (stack_.size() >= limits_.max_depth) {
            failure_ = ReadFailure{Fault::TooDeep, {}};
            message_ = fmt::format("JSON nested too deep: more than {} levels", limits_.max_depth);
            return false;
        }
        const bool streams = streamed_member();
        std::string member = streams ? key_ : std::string();
        const bool whole = !container.is_array();
        stack_.push_back(place(std::move(container)));
        if (streams) {
            streaming_member_ = std::move(member);
            streaming_whole_ = whole;
            handed_ = 0;
        }
        // One key set per open container (arrays too), so that the levels stay aligned.
        if (limits_.reject_duplicates) keys_.emplace_back();
        return true;
    }

    bool close() {
        stack_.pop_back();
        if (limits_.reject_duplicates) keys_.pop_back();
        if (stack_.size() == 1 && streaming_member_) {
            // The streamed member's own value ended: an array handed out already, an object
            // now, whole, with a null left in its place.
            const std::string member = *std::exchange(streaming_member_, std::nullopt);
            if (!streaming_whole_) return true;
            if constexpr (std::is_same_v<Json, nlohmann::json>) {
                Json& slot = root_[member];
                Json whole = std::exchange(slot, Json(nullptr));
                return hand_out(member, std::nullopt, std::move(whole));
            }
            return true;
        }
        return !in_streamed_array() || hand_out_element();
    }

    Json& root_;
    const ReadLimits& limits_;
    std::vector<Json*> stack_;
    std::vector<std::unordered_set<std::string>> keys_;
    string_t key_;
    std::optional<ReadFailure> failure_;
    std::string message_;
    const std::vector<std::string_view>* streamed_ = nullptr;
    const ElementSink* sink_ = nullptr;
    // The streamed member being read, while one is; whether its value goes out whole (it
    // is no array), and how many of its elements went out so far.
    std::optional<std::string> streaming_member_;
    bool streaming_whole_ = false;
    std::size_t handed_ = 0;
    std::optional<Error> sink_error_;
};

template <typename Json>
Result<Json> read_as(std::string_view text, const ReadLimits& limits,
                     const std::vector<std::string_view>* streamed = nullptr,
                     const ElementSink* sink = nullptr) {
    if (text.size() > limits.max_bytes) {
        return Error(fmt::format("JSON text too large: {} bytes, more than the {} allowed",
                                 text.size(), limits.max_bytes))
            .with_kind(ReadFailure{Fault::TooLarge, {}});
    }
    // The JSON library takes a NUL byte for the end of its input, and would read a text
    // that goes on past one; no JSON text holds one (inside a string it must be escaped).
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        return Error(fmt::format("syntax error: a NUL byte at offset {}", nul))
            .with_kind(ReadFailure{Fault::Syntax, {}});
    }
    Json root;
    Builder<Json> builder(root, limits);
    if (sink != nullptr) builder.stream(*streamed, *sink);
    const bool ok = Json::sax_parse(text.begin(), text.end(), &builder,
                                    nlohmann::detail::input_format_t::json, true);
    if (!ok) return builder.error();
    return root;
}

}  // namespace

Result<nlohmann::json> read(std::string_view text, const ReadLimits& limits) {
    return read_as<nlohmann::json>(text, limits);
}

Result<nlohmann::ordered_json> read_ordered(std::string_view text, const ReadLimits& limits) {
    return read_as<nlohmann::ordered_json>(text, limits);
}

Result<nlohmann::json> read_streaming(std::string_view text, const ReadLimits& limits,
                                      const std::vector<std::string_view>& streamed,
                                      const ElementSink& on_element) {
    return read_as<nlohmann::json>(text, limits, &streamed, &on_element);
}

const ReadFailure* find_failure(const Error& error) { return error.find_kind<ReadFailure>(); }

}  // namespace tavo::base::json
