/*
 * Turns built SQL and its values into running statements, and result columns into typed values.
 * Both execute and the load templates go through prepare, which picks a fresh or a reused
 * statement and binds the values in order; rows are then read through Row. Its readers share one
 * null and range check, and the optional ones handle NULL first and then delegate to the plain
 * reader. Errors are returned as results up to the caller.
 */
#include "query/sql.hpp"

#include "query/stored_time.hpp"

namespace tavo::query {
namespace {

constexpr std::string_view kUnexpectedNull = "Unexpected null for non-null column";

// Merges several lambdas into one object whose overloads std::visit chooses between by the type
// held. prepare needs one for each alternative of Value::Storage.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// Must write the form parse_stored_time reads, since Row::timestamp goes through it.
Value::Value(Timestamp t) : v_(format_stored_time(t)) {}

// Three values append "(?, ?, ?)". The flag marks the whole statement as prepared for each use,
// even when the group has a fixed size.
Sql& Sql::values_group(std::initializer_list<Value> values) {
    per_use_ = true;
    raw("(");
    bool first = true;
    for (const auto& v : values) {
        if (!first) raw(", ");
        first = false;
        bind(v);
    }
    return raw(")");
}

// ---------------------------------------------------------------------------------------------
// Row

bool Row::is_null(int i) const { return stmt_.column_is_null(i); }

Result<void> Row::not_null(int i) const {
    // The range comes first because SQLite leaves the result undefined for a column index outside
    // the row; five columns allow 0 to 4.
    if (i < 0 || i >= stmt_.column_count())
        return Error::format("Column index {} is out of range", i);
    if (stmt_.column_is_null(i)) return Error(std::string(kUnexpectedNull));
    return {};
}

Result<Uuid> Row::uuid(int i) const {
    TAVO_TRY_VOID(not_null(i));
    // Read in place: every row of a listing holds a few ids, none needs a copy of its own.
    const void* data = sqlite3_column_blob(stmt_.handle(), i);
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_.handle(), i));
    // SQLite returns a null pointer for a zero-length blob, reported here as 0 bytes. An id stored
    // as 36-character text fails with "found 36".
    if (data == nullptr || size != Uuid::size())
        return Error::format("invalid length: expected 16 bytes, found {}",
                             data == nullptr ? 0 : size);
    return Uuid::from_slice(data, size);
}

// Only NULL gives an empty result; a value of the wrong length is still an error. The other
// optional readers follow the same pattern.
Result<std::optional<Uuid>> Row::opt_uuid(int i) const {
    if (is_null(i)) return std::optional<Uuid>{};
    TAVO_TRY(Uuid id, uuid(i));
    return std::optional<Uuid>(id);
}

Result<std::int32_t> Row::i32(int i) const {
    TAVO_TRY_VOID(not_null(i));
    return static_cast<std::int32_t>(stmt_.column_int(i));
}

Result<std::optional<std::int32_t>> Row::opt_i32(int i) const {
    if (is_null(i)) return std::optional<std::int32_t>{};
    TAVO_TRY(std::int32_t v, i32(i));
    return std::optional<std::int32_t>(v);
}

Result<std::int64_t> Row::i64(int i) const {
    TAVO_TRY_VOID(not_null(i));
    return stmt_.column_int(i);
}

Result<std::optional<std::int64_t>> Row::opt_i64(int i) const {
    if (is_null(i)) return std::optional<std::int64_t>{};
    TAVO_TRY(std::int64_t v, i64(i));
    return std::optional<std::int64_t>(v);
}

Result<double> Row::f64(int i) const {
    TAVO_TRY_VOID(not_null(i));
    return stmt_.column_double(i);
}

Result<float> Row::f32(int i) const {
    TAVO_TRY(double v, f64(i));
    // Value widens a float to double when binding, so narrowing it again restores the same float.
    return static_cast<float>(v);
}

Result<std::optional<float>> Row::opt_f32(int i) const {
    if (is_null(i)) return std::optional<float>{};
    TAVO_TRY(float v, f32(i));
    return std::optional<float>(v);
}

Result<bool> Row::boolean(int i) const {
    TAVO_TRY_VOID(not_null(i));
    // Any nonzero integer reads as true, though Value writes only 0 and 1.
    return stmt_.column_int(i) != 0;
}

Result<std::optional<bool>> Row::opt_bool(int i) const {
    if (is_null(i)) return std::optional<bool>{};
    TAVO_TRY(bool v, boolean(i));
    return std::optional<bool>(v);
}

Result<std::string> Row::text(int i) const {
    TAVO_TRY_VOID(not_null(i));
    return stmt_.column_text(i);
}

Result<std::optional<std::string>> Row::opt_text(int i) const {
    if (is_null(i)) return std::optional<std::string>{};
    TAVO_TRY(std::string v, text(i));
    return std::optional<std::string>(std::move(v));
}

Result<Blob> Row::blob(int i) const {
    TAVO_TRY_VOID(not_null(i));
    return stmt_.column_blob(i);
}

Result<std::optional<Blob>> Row::opt_blob(int i) const {
    if (is_null(i)) return std::optional<Blob>{};
    TAVO_TRY(Blob v, blob(i));
    return std::optional<Blob>(std::move(v));
}

Result<Timestamp> Row::timestamp(int i) const {
    TAVO_TRY(std::string v, text(i));
    return parse_stored_time(v);
}

Result<std::optional<Timestamp>> Row::opt_timestamp(int i) const {
    if (is_null(i)) return std::optional<Timestamp>{};
    TAVO_TRY(Timestamp v, timestamp(i));
    return std::optional<Timestamp>(v);
}

// Compares names exactly, including case; if two columns share a name, the first one wins.
Result<int> Row::index_of(std::string_view name) const {
    const int n = stmt_.column_count();
    for (int i = 0; i < n; ++i) {
        const char* column = sqlite3_column_name(stmt_.handle(), i);
        if (column != nullptr && name == column) return i;
    }
    return Error::format("Column `{}` was not present in query", name);
}

// ---------------------------------------------------------------------------------------------
// Running statements

Result<db::Statement> prepare(db::Connection& conn, const Sql& sql) {
    TAVO_TRY(db::Statement stmt,
             sql.prepared_per_use() ? conn.prepare(sql.text()) : conn.prepare_cached(sql.text()));
    const int expected = sqlite3_bind_parameter_count(stmt.handle());
    // SQLite treats an unbound parameter as NULL, so without this check a forgotten value would be
    // stored or compared as NULL unnoticed.
    if (expected != static_cast<int>(sql.binds().size())) {
        return Error::format("Statement expects {} bound values, {} were given", expected,
                             sql.binds().size());
    }
    // SQLite numbers parameters from 1, while result columns start at 0. NULLs are bound
    // explicitly too, so a reused statement keeps no value from its previous run.
    int index = 1;
    for (const Value& value : sql.binds()) {
        Result<void> bound =
            std::visit(Overloaded{
                           [&](std::monostate) { return stmt.bind_null(index); },
                           [&](std::int64_t v) { return stmt.bind_int(index, v); },
                           [&](double v) { return stmt.bind_double(index, v); },
                           [&](const std::string& v) { return stmt.bind_text(index, v); },
                           [&](const Blob& v) { return stmt.bind_blob(index, v); },
                       },
                       value.storage());
        if (!bound.ok()) return std::move(bound).error();
        ++index;
    }
    return stmt;
}

// `verb`, `table` and `columns` become SQL text and must come from code, not data. Columns "a, b"
// with two values end in "(a, b) VALUES (?, ?)"; a differing count is rejected by SQLite when
// preparing.
Sql write_row(std::string_view verb, std::string_view table, std::string_view columns,
              std::vector<Value> values) {
    Sql sql;
    sql << verb << " INTO `" << table << "` (" << columns << ") VALUES (";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) sql << ", ";
        sql.bind(std::move(values[i]));
    }
    return sql << ")";
}

// Names and values grow together: the nth name belongs to the nth value.
RowValues& RowValues::add(std::string_view column, Value value) {
    if (!columns_.empty()) columns_ += ", ";
    columns_ += column;
    values_.push_back(std::move(value));
    return *this;
}

// With REPLACE, a column left out gets its default, not the value of the old row. Use add to write
// NULL explicitly.
RowValues& RowValues::add_present(std::string_view column, Value value) {
    if (!value.is_null()) add(column, std::move(value));
    return *this;
}

// Moves the values out, so the builder is used up and must be called as an rvalue.
Sql RowValues::write(std::string_view verb, std::string_view table) && {
    return write_row(verb, table, columns_, std::move(values_));
}

Result<std::int64_t> execute(db::Connection& conn, const Sql& sql) {
    TAVO_TRY(db::Statement stmt, prepare(conn, sql));
    // Steps past any rows the statement returns, discarding them, because its work is complete
    // only at the end.
    while (true) {
        TAVO_TRY(const bool has_row, stmt.step());
        if (!has_row) break;
    }
    // Only data-changing statements set the change count; a read changes nothing.
    if (sqlite3_stmt_readonly(stmt.handle()) != 0) return std::int64_t{0};
    // Read before anything else runs on the connection, as another write would replace the count.
    const std::int64_t changed = conn.changes();
    if (changed < 0) return Error::format("Negative change count {}", changed);
    return changed;
}

}  // namespace tavo::query
