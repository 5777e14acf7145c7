#pragma once
// The statement layer under every typed query: SQL text built with positional parameters
// and the values bound to them, running it on a connection, and reading rows back with
// the stored encodings (UUIDs as 16-byte blobs, booleans as 0/1, timestamps as text).
//
// Values never become SQL text: every value is a bound parameter.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "db/sqlite.hpp"

namespace tavo::query {

using base::Error;
using base::Result;
using base::Timestamp;
using base::Uuid;
using Blob = std::vector<std::uint8_t>;

// A list of values is never bound more than this many at a time: longer lists run as
// consecutive runs of at most this size.
inline constexpr std::size_t kMaxIdsPerStatement = 200;

// The error of a statement built without any assignment.
inline constexpr std::string_view kNoChangesToSave =
    "There are no changes to save. This query cannot be built";

// One bound value, in its stored encoding.
class Value {
  public:
    using Storage = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

    Value() = default;                                                         // NULL
    Value(std::nullptr_t) {}                                                   // NOLINT
    Value(bool v) : v_(std::int64_t{v ? 1 : 0}) {}                             // NOLINT
    Value(std::int32_t v) : v_(std::int64_t{v}) {}                             // NOLINT
    Value(std::int64_t v) : v_(v) {}                                           // NOLINT
    Value(float v) : v_(static_cast<double>(v)) {}                             // NOLINT
    Value(double v) : v_(v) {}                                                 // NOLINT
    Value(std::string v) : v_(std::move(v)) {}                                 // NOLINT
    Value(std::string_view v) : v_(std::string(v)) {}                          // NOLINT
    Value(const char* v) : v_(std::string(v)) {}                               // NOLINT
    Value(Blob v) : v_(std::move(v)) {}                                        // NOLINT
    Value(const Uuid& id) : v_(Blob(id.bytes().begin(), id.bytes().end())) {}  // NOLINT
    Value(Timestamp t);  // NOLINT: "%F %T%.f" text
    template <typename T>
    Value(const std::optional<T>& v) {  // NOLINT: absent binds NULL
        if (v) *this = Value(*v);
    }

    [[nodiscard]] const Storage& storage() const { return v_; }
    [[nodiscard]] bool is_null() const { return v_.index() == 0; }

    friend bool operator==(const Value&, const Value&) = default;

  private:
    Storage v_;
};

// SQL text and the values of its parameters, in order.
class Sql {
  public:
    Sql() = default;
    explicit Sql(std::string_view text) : text_(text) {}

    // Appends SQL text (never a value).
    Sql& raw(std::string_view text) {
        text_ += text;
        return *this;
    }
    Sql& operator<<(std::string_view text) { return raw(text); }
    // Appends one parameter "?" bound to `value`.
    Sql& bind(Value value) {
        text_ += '?';
        binds_.push_back(std::move(value));
        return *this;
    }
    // Binds a value to a parameter already written into the text (numbered forms).
    Sql& add_bind(Value value) {
        binds_.push_back(std::move(value));
        return *this;
    }
    // Appends the membership test "(column IN (?, ?, ...))" with one parameter per value,
    // or "(1=0)" for an empty list.
    template <typename T>
    Sql& in_list(std::string_view column, std::span<const T> values) {
        per_use_ = true;
        if (values.empty()) return raw("(1=0)");
        raw("(").raw(column).raw(" IN (");
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i > 0) raw(", ");
            bind(Value(values[i]));
        }
        return raw("))");
    }
    // Appends one parenthesised group of parameters "(?, ?, ...)".
    Sql& values_group(std::initializer_list<Value> values);

    [[nodiscard]] const std::string& text() const { return text_; }
    [[nodiscard]] const std::vector<Value>& binds() const { return binds_; }
    // Whether the text changes with the number of values (an IN list, a group of row
    // values): such a statement is prepared for each use; any other is prepared once
    // per connection and reused.
    [[nodiscard]] bool prepared_per_use() const { return per_use_; }

  private:
    std::string text_;
    std::vector<Value> binds_;
    bool per_use_ = false;
};

// Consecutive runs of at most `size` items, in order; none for an empty list.
template <typename T>
std::vector<std::span<const T>> chunks(std::span<const T> items,
                                       std::size_t size = kMaxIdsPerStatement) {
    std::vector<std::span<const T>> out;
    for (std::size_t start = 0; start < items.size(); start += size)
        out.push_back(items.subspan(start, std::min(size, items.size() - start)));
    return out;
}

// One result row. Columns are numbered from 0; every reader fails on a value that does
// not decode, and the first failing row fails the whole read.
class Row {
  public:
    explicit Row(const db::Statement& stmt) : stmt_(stmt) {}

    [[nodiscard]] bool is_null(int i) const;

    [[nodiscard]] Result<Uuid> uuid(int i) const;
    [[nodiscard]] Result<std::optional<Uuid>> opt_uuid(int i) const;
    [[nodiscard]] Result<std::int32_t> i32(int i) const;
    [[nodiscard]] Result<std::optional<std::int32_t>> opt_i32(int i) const;
    [[nodiscard]] Result<std::int64_t> i64(int i) const;
    [[nodiscard]] Result<std::optional<std::int64_t>> opt_i64(int i) const;
    [[nodiscard]] Result<double> f64(int i) const;
    [[nodiscard]] Result<float> f32(int i) const;
    [[nodiscard]] Result<std::optional<float>> opt_f32(int i) const;
    [[nodiscard]] Result<bool> boolean(int i) const;
    [[nodiscard]] Result<std::optional<bool>> opt_bool(int i) const;
    [[nodiscard]] Result<std::string> text(int i) const;
    [[nodiscard]] Result<std::optional<std::string>> opt_text(int i) const;
    [[nodiscard]] Result<Blob> blob(int i) const;
    [[nodiscard]] Result<std::optional<Blob>> opt_blob(int i) const;
    [[nodiscard]] Result<Timestamp> timestamp(int i) const;
    [[nodiscard]] Result<std::optional<Timestamp>> opt_timestamp(int i) const;

    // The index of a result column by name: "Column `{}` was not present in query".
    [[nodiscard]] Result<int> index_of(std::string_view name) const;

  private:
    Result<void> not_null(int i) const;
    const db::Statement& stmt_;
};

// Prepares `sql` (or takes the connection's prepared statement for its text, see
// Sql::prepared_per_use) and binds its values.
Result<db::Statement> prepare(db::Connection& conn, const Sql& sql);

// Runs a statement to its end and returns the rows it changed.
Result<std::int64_t> execute(db::Connection& conn, const Sql& sql);

// "`verb` INTO `table` (columns) VALUES (?, ...)" with `values` bound in order: a write of
// one row (INSERT, REPLACE, INSERT OR IGNORE ...).
Sql write_row(std::string_view verb, std::string_view table, std::string_view columns,
              std::vector<Value> values);

// The columns and values of a one-row write, built a column at a time; a column whose
// value is absent is left out, so that the table's default stands.
class RowValues {
  public:
    RowValues& add(std::string_view column, Value value);
    RowValues& add_present(std::string_view column, Value value);
    // The write_row of the columns added, in order.
    [[nodiscard]] Sql write(std::string_view verb, std::string_view table) &&;

  private:
    std::string columns_;
    std::vector<Value> values_;
};

// Runs a query and decodes every row with `decode` (Row -> Result<T>).
template <typename T, typename Decode>
Result<std::vector<T>> load(db::Connection& conn, const Sql& sql, Decode&& decode) {
    TAVO_TRY(db::Statement stmt, prepare(conn, sql));
    std::vector<T> out;
    while (true) {
        TAVO_TRY(const bool has_row, stmt.step());
        if (!has_row) break;
        Result<T> row = decode(Row(stmt));
        if (!row.ok()) return std::move(row).error();
        out.push_back(std::move(*row));
    }
    return out;
}

// Runs a query and decodes its first row, if any.
template <typename T, typename Decode>
Result<std::optional<T>> load_first(db::Connection& conn, const Sql& sql, Decode&& decode) {
    TAVO_TRY(db::Statement stmt, prepare(conn, sql));
    TAVO_TRY(const bool has_row, stmt.step());
    if (!has_row) return std::optional<T>{};
    Result<T> row = decode(Row(stmt));
    if (!row.ok()) return std::move(row).error();
    return std::optional<T>(std::move(*row));
}

}  // namespace tavo::query
