#pragma once
// Building value trees from a byte stream with the JSON parser's event interface, so
// that each value knows where it ended and a large array can be handed on element by
// element instead of being held whole. Internal to the upload documents.

#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "engine/upload/json_tree.hpp"

namespace tavo::engine::upload::json {

// Bytes read one at a time, counting lines and columns of what was consumed. The base
// reads a string in memory; streams override `refill`.
class ByteSource {
  public:
    explicit ByteSource(std::string_view text) : data_(text.data()), size_(text.size()) {}
    virtual ~ByteSource() = default;
    ByteSource(const ByteSource&) = delete;
    ByteSource& operator=(const ByteSource&) = delete;

    // Whether no byte is left; reads more from the stream when the buffer is used up.
    bool at_end() {
        if (pos_ < size_) return false;
        if (ended_) return true;
        pos_ = 0;
        size_ = 0;
        if (!refill() || size_ == 0) {
            ended_ = true;
            return true;
        }
        return false;
    }
    [[nodiscard]] char peek() const { return data_[pos_]; }
    void advance() {
        previous_ = position_;
        last_ = data_[pos_];
        if (data_[pos_] == '\n') {
            ++position_.line;
            position_.column = 0;
        } else {
            ++position_.column;
        }
        ++pos_;
    }
    [[nodiscard]] const Position& position() const { return position_; }
    // Where a number ended: the parser reads one byte past a number (unless the input
    // ends with its last digit) before it reports it.
    [[nodiscard]] const Position& number_end() const {
        return (last_ >= '0' && last_ <= '9') ? position_ : previous_;
    }
    // A failure of the underlying stream; the parser then sees the end of the input.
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
    Position position_;
    Position previous_;
    char last_ = 0;
};

// The parser's view of a ByteSource; a default-constructed iterator is the end.
class SourceIterator {
  public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = char;

    SourceIterator() = default;
    explicit SourceIterator(ByteSource* source) : source_(source) {}
    char operator*() const { return source_->peek(); }
    SourceIterator& operator++() {
        source_->advance();
        return *this;
    }
    SourceIterator operator++(int) {
        SourceIterator old = *this;
        source_->advance();
        return old;
    }
    friend bool operator==(const SourceIterator& a, const SourceIterator& b) {
        return a.done() == b.done();
    }

  private:
    [[nodiscard]] bool done() const { return source_ == nullptr || source_->at_end(); }
    ByteSource* source_ = nullptr;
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

    // The parser's event interface.
    bool null();
    bool boolean(bool v);
    bool number_integer(std::int64_t v);
    bool number_unsigned(std::uint64_t v);
    bool number_float(double v, const std::string& text);
    bool string(std::string& v);
    template <typename Binary>
    bool binary(Binary&) {
        return fail(error_at("unexpected binary value", source_.position()));
    }
    bool start_object(std::size_t);
    bool key(std::string& k);
    bool end_object();
    bool start_array(std::size_t);
    bool end_array();
    template <typename Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& ex) {
        syntax_error(ex.what());
        return false;
    }

  private:
    struct Frame {
        Value value;
        std::string key;
        Position key_end;
        bool streaming = false;
    };
    bool fail(base::Error e);
    bool open(Value::Kind kind);
    bool close();
    bool attach(Value&& v, bool number = false);
    void syntax_error(std::string_view what);

    ByteSource& source_;
    TreeHooks* hooks_;
    std::vector<Frame> stack_;
    Value root_;
    bool root_done_ = false;
    std::optional<base::Error> error_;
};

}  // namespace tavo::engine::upload::json
