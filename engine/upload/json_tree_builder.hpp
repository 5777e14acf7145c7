#pragma once
// Building value trees from a byte stream on base's JSON syntax reader, so that each value
// knows where it ended and a large array can be handed on element by element instead of
// being held whole. Internal to the upload documents.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json_syntax.hpp"
#include "engine/upload/json_tree.hpp"

namespace tavo::engine::upload::json {

// The text in pieces: the base reads a string in memory; streams override `refill`.
class ByteSource : public base::json::TextSource {
  public:
    explicit ByteSource(std::string_view text) : data_(text.data()), size_(text.size()) {}
    ByteSource(const ByteSource&) = delete;
    ByteSource& operator=(const ByteSource&) = delete;

    // Appends the next piece to `buffer`; false at the end of the stream or on a failure.
    bool more(std::string& buffer) override {
        if (pos_ >= size_) {
            if (ended_) return false;
            pos_ = 0;
            size_ = 0;
            if (!refill() || size_ == 0) {
                ended_ = true;
                return false;
            }
        }
        buffer.append(data_ + pos_, size_ - pos_);
        pos_ = size_;
        return true;
    }
    // A failure of the underlying stream; the reader then sees the end of the text.
    [[nodiscard]] const std::optional<base::Error>& error() const { return error_; }

  protected:
    ByteSource() = default;
    // Points data_/size_ at the next bytes; false at the end of the stream or on a
    // failure (then error_ is set).
    virtual bool refill() { return false; }

    const char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t pos_ = 0;
    std::optional<base::Error> error_;

  private:
    bool ended_ = false;
};

// What a reader may do while the tree is built.
class TreeHooks {
  public:
    virtual ~TreeHooks() = default;
    // Each key of the root object, before its value is read.
    virtual base::Result<void> root_key(const std::string& key, const Position& key_end) {
        (void)key;
        (void)key_end;
        return {};
    }
    // Whether the elements of an array that is the value of the root member `key` are
    // handed to `element` one by one (the array then stays empty in the tree).
    virtual bool streams(const std::string& key) {
        (void)key;
        return false;
    }
    virtual base::Result<void> element(Value&& value) {
        (void)value;
        return {};
    }
};

inline constexpr std::size_t kMaxNesting = 128;

class TreeBuilder {
  public:
    explicit TreeBuilder(ByteSource& source, TreeHooks* hooks = nullptr)
        : source_(source), hooks_(hooks) {}

    // Parses one value followed only by whitespace.
    base::Result<void> parse();
    Value take_root() { return std::move(root_); }

    // The syntax reader's events.
    bool on_null(std::size_t end);
    bool on_bool(bool v, std::size_t end);
    bool on_number(std::string_view text, bool integer, std::size_t end);
    bool on_string(std::string& v, std::size_t end);
    bool on_begin_object(std::size_t end);
    bool on_key(std::string& k, std::size_t end);
    bool on_colon(std::size_t) { return true; }
    bool on_end_object(std::size_t end);
    bool on_begin_array(std::size_t end);
    bool on_end_array(std::size_t end);

  private:
    struct Frame {
        Value value;
        std::string key;
        Position key_end;
        bool streaming = false;
    };
    [[nodiscard]] Position at(std::size_t end) const {
        const base::json::Position p = lines_.at(end);
        return {p.line, p.column};
    }
    bool fail(base::Error e);
    bool open(Value::Kind kind);
    bool close(std::size_t end);
    bool attach(Value&& v, std::size_t end);

    ByteSource& source_;
    TreeHooks* hooks_;
    base::json::Lines lines_;
    std::vector<Frame> stack_;
    Value root_;
    std::optional<base::Error> error_;
};

}  // namespace tavo::engine::upload::json
