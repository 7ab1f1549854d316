#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "apiserver/dao/pool.h"
#include "apiserver/dao/record_columns.h"
#include "apiserver/dao/value.h"
#include "pkg/util/error.h"
#include "pkg/util/record.h"
#include "pkg/util/time.h"

// The storage operations. Records map to columns through their Fields()
// list (Field::column; empty: not stored). Table and column names come only
// from code; every value travels as a bound parameter. Errors that the
// server reports read "Error <number>: <message>"; failures of the client
// itself (connection refused or lost) carry the client's text.
namespace wxnotice::apiserver::dao {

namespace detail {

// Runs one writing statement in autocommit: the server commits it when it
// succeeds, and a failed one leaves nothing behind, as a transaction of its
// own would, with two round trips fewer. Nothing is sent once `wanted`
// says the write is no longer wanted (see Pool::Run).
pkg::util::Result<ExecResult> WriteStatement(Pool& pool, const std::string& sql,
                                                 std::span<const Value> args,
                                                 const StillWanted& wanted = nullptr);

std::string InsertSql(std::string_view table, const std::vector<std::string_view>& columns);
// The same of `rows` rows: "INSERT INTO `t` (...) VALUES (?, ...), (?, ...)".
std::string InsertSql(std::string_view table, const std::vector<std::string_view>& columns,
                      size_t rows);
std::string UpdateSql(std::string_view table, const std::vector<std::string_view>& set,
                      const std::vector<std::string_view>& where);
// "SELECT * FROM `table` [WHERE `a` = ? AND ...]" followed by tail.
std::string SelectSql(std::string_view table, const std::vector<std::string_view>& where,
                      std::string_view tail = {});
// SelectSql with one more condition: "`in_column` IN (?, ...)" of count
// placeholders.
std::string SelectInSql(std::string_view table, const std::vector<std::string_view>& where,
                        std::string_view in_column, size_t count);

// The time stamp columns that inserts and updates fill in.
inline bool IsCreatedAt(std::string_view column) { return column == "created_at"; }
inline bool IsUpdatedAt(std::string_view column) { return column == "updated_at"; }

}  // namespace detail

// Runs one read with its arguments bound, on a connection of the pool.
pkg::util::Result<Rows> Select(Pool& pool, const std::string& sql, std::span<const Value> args = {});

// The error of a first-row select that found nothing.
inline constexpr char kRecordNotFound[] = "record not found";

namespace detail {

// The statement of a record insert, and where the assigned id goes.
struct InsertStatement {
  std::string_view table;
  std::string sql;
  std::vector<std::string_view> columns;
  std::vector<Value> values;
  int64_t* id = nullptr;  // the record's `id` when it was zero
};

template <pkg::util::Record R>
InsertStatement BuildInsert(const cctz::time_zone& zone, std::string_view table, R& record) {
  const pkg::util::Time now = pkg::util::NowMillis(zone);
  InsertStatement statement;
  std::vector<std::string_view>& columns = statement.columns;
  int64_t* id = nullptr;
  pkg::util::ForEachField(record, [&](const auto& field, auto& value) {
    using T = std::decay_t<decltype(value)>;
    if (field.column.empty()) return;
    if constexpr (std::is_same_v<T, int64_t>) {
      if (field.column == "id") {
        id = &value;
        if (value == 0) return;
      }
    }
    if constexpr (std::is_same_v<T, pkg::util::Time>) {
      if ((IsCreatedAt(field.column) || IsUpdatedAt(field.column)) && value.IsZero()) {
        value = now;
      }
    }
    columns.push_back(field.column);
    statement.values.emplace_back(value);
  });
  statement.table = table;
  statement.sql = InsertSql(table, columns);
  if (id && *id == 0) statement.id = id;
  return statement;
}

}  // namespace detail

// Record insert: one row holding every stored field except `id`, zero
// values included; `id` only when non-zero. A zero created_at/updated_at is
// set, in the record and the row, to now rounded to the millisecond (one
// reading). Returns the rows inserted and, when `id` was zero, sets it to
// the id the database assigned. `wanted` as for WriteStatement.
template <pkg::util::Record R>
pkg::util::Result<int64_t> Insert(Pool& pool, std::string_view table, R& record,
                                  const StillWanted& wanted = nullptr) {
  auto statement = detail::BuildInsert(pool.Zone(), table, record);
  auto done = detail::WriteStatement(pool, statement.sql, statement.values, wanted);
  if (!done) return done.Err();
  if (statement.id) *statement.id = done->insert_id;
  return done->affected;
}

// The same insert on conn, inside the transaction the caller holds open;
// zone is the pool's.
template <pkg::util::Record R>
pkg::util::Result<int64_t> Insert(Connection& conn, const cctz::time_zone& zone,
                                  std::string_view table, R& record) {
  auto statement = detail::BuildInsert(zone, table, record);
  auto done = conn.Exec(statement.sql, statement.values);
  if (!done) return done.Err();
  if (statement.id) *statement.id = done->insert_id;
  return done->affected;
}

namespace detail {
// One statement storing several single-row inserts of the same columns.
pkg::util::Result<std::vector<int64_t>> InsertRows(Connection& conn,
                                                   std::span<const InsertStatement> rows);
}  // namespace detail

// Record insert of several records of the same stored fields, each with a
// zero `id`, into table on conn in autocommit: one statement where the
// server returns the ids it assigns (INSERT ... RETURNING), so all rows or
// none are stored; elsewhere one statement per row inside one transaction.
// Sets each record's id, created_at and updated_at as the single insert does.
template <pkg::util::Record R>
pkg::util::MaybeError InsertAll(Connection& conn, const cctz::time_zone& zone,
                                std::string_view table, std::span<R* const> records) {
  std::vector<detail::InsertStatement> rows;
  rows.reserve(records.size());
  for (R* record : records) rows.push_back(detail::BuildInsert(zone, table, *record));
  auto ids = detail::InsertRows(conn, rows);
  if (!ids) return ids.Err();
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].id) *rows[i].id = (*ids)[i];
  }
  return std::nullopt;
}

// Record insert into the record's own table, R::kTable (Message: "message").
template <pkg::util::Record R>
requires requires { R::kTable; }
pkg::util::Result<int64_t> Insert(Pool& pool, R& record, const StillWanted& wanted = nullptr) {
  return Insert(pool, R::kTable, record, wanted);
}

// Record update of `table` under `where`: sets every stored field that is
// not zero, except `id`, and always updated_at = now rounded to the
// millisecond (also in the record). A non-zero `id` becomes one more
// condition. Returns the rows the server counts as changed (rows matched
// but left as they were do not count). `wanted` as for WriteStatement.
template <pkg::util::Record R>
pkg::util::Result<int64_t> Update(Pool& pool, std::string_view table, R& record,
                                  const Conditions& where, const StillWanted& wanted = nullptr) {
  const pkg::util::Time now = pkg::util::NowMillis(pool.Zone());
  std::vector<std::string_view> columns;
  std::vector<Value> values;
  Conditions conditions = where;
  pkg::util::ForEachField(record, [&](const auto& field, auto& value) {
    using T = std::decay_t<decltype(value)>;
    if (field.column.empty()) return;
    if (field.column == "id") {
      if (!IsZeroValue(value)) conditions.insert_or_assign("id", Value(value));
      return;
    }
    if constexpr (std::is_same_v<T, pkg::util::Time>) {
      if (detail::IsUpdatedAt(field.column)) value = now;
    }
    if (IsZeroValue(value)) return;
    columns.push_back(field.column);
    values.emplace_back(value);
  });
  if (columns.empty()) return int64_t{0};
  std::vector<std::string_view> where_columns;
  for (const auto& [column, value] : conditions) {
    where_columns.push_back(column);
    values.push_back(value);
  }
  auto done = detail::WriteStatement(pool, detail::UpdateSql(table, columns, where_columns),
                                         values, wanted);
  if (!done) return done.Err();
  return done->affected;
}

// Column update: sets exactly the columns of `set` (ascending by name)
// under `where`, adding no time stamp. Nothing to set: no statement,
// success, 0. Returns the rows changed.
pkg::util::Result<int64_t> UpdateColumns(Pool& pool, std::string_view table, const Conditions& set,
                                         const Conditions& where);

namespace detail {

// The WHERE columns and values of where, in its order.
inline void SplitConditions(const Conditions& where, std::vector<std::string_view>& columns,
                            std::vector<Value>& values) {
  for (const auto& [column, value] : where) {
    columns.push_back(column);
    values.push_back(value);
  }
}

}  // namespace detail

// Condition select: every column of `table` where each condition holds
// (equalities joined by AND, ascending by column name; none: all rows), in
// the server's order. No row: an empty list.
template <pkg::util::Record R>
pkg::util::Result<std::vector<R>> Find(Pool& pool, std::string_view table,
                                       const Conditions& where) {
  std::vector<std::string_view> columns;
  std::vector<Value> values;
  detail::SplitConditions(where, columns, values);
  auto rows = Select(pool, detail::SelectSql(table, columns), values);
  if (!rows) return rows.Err();
  return RowsToRecords<R>(*rows);
}

// Condition select with one more condition: `column` IN (values). No
// values: no row.
template <pkg::util::Record R>
pkg::util::Result<std::vector<R>> FindIn(Pool& pool, std::string_view table, const Conditions& where,
                                         std::string_view column,
                                         const std::vector<std::string>& values) {
  if (values.empty()) return std::vector<R>{};
  std::vector<std::string_view> columns;
  std::vector<Value> args;
  detail::SplitConditions(where, columns, args);
  args.insert(args.end(), values.begin(), values.end());
  auto rows = Select(pool, detail::SelectInSql(table, columns, column, values.size()), args);
  if (!rows) return rows.Err();
  return RowsToRecords<R>(*rows);
}

// The same select on conn, inside the transaction the caller holds open.
template <pkg::util::Record R>
pkg::util::Result<std::vector<R>> Find(Connection& conn, std::string_view table,
                                       const Conditions& where) {
  std::vector<std::string_view> columns;
  std::vector<Value> values;
  detail::SplitConditions(where, columns, values);
  auto rows = conn.Query(detail::SelectSql(table, columns), values);
  if (!rows) return rows.Err();
  return RowsToRecords<R>(*rows);
}

// First-row select by example: the row of `table` with the lowest id whose
// columns equal the non-zero stored fields of `example` (in field order).
// No row: the error kRecordNotFound.
template <pkg::util::Record R>
pkg::util::Result<R> First(Pool& pool, std::string_view table, const R& example) {
  std::vector<std::string_view> columns;
  std::vector<Value> values;
  pkg::util::ForEachField(example, [&](const auto& field, const auto& value) {
    if (field.column.empty() || IsZeroValue(value)) return;
    columns.push_back(field.column);
    values.emplace_back(value);
  });
  auto rows =
      Select(pool, detail::SelectSql(table, columns, " ORDER BY `id` LIMIT 1"), values);
  if (!rows) return rows.Err();
  auto records = RowsToRecords<R>(*rows);
  if (!records) return records.Err();
  if (records->empty()) return pkg::util::Error(kRecordNotFound);
  return std::move(records->front());
}

// Raw select: sql as given, without parameters; rows into records by
// column name.
template <pkg::util::Record R>
pkg::util::Result<std::vector<R>> Raw(Pool& pool, const std::string& sql) {
  auto rows = Select(pool, sql, {});
  if (!rows) return rows.Err();
  return RowsToRecords<R>(*rows);
}

// Raw statement: sql with "?" placeholders bound in order to args.
pkg::util::MaybeError Exec(Pool& pool, const std::string& sql, const std::vector<Value>& args);

}  // namespace wxnotice::apiserver::dao
