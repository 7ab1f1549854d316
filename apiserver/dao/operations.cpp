/*
 * Builds the SQL text of inserts, updates and selects from table and column names, and runs
 * statements on a pool or a connection. The builders quote every name with backticks and write one
 * "?" per value, so callers must bind values in the order the columns were passed: set columns
 * before where columns for updates, where columns before the IN list for selects. InsertRows
 * stores a batch of prepared record inserts either as one multi-row INSERT ... RETURNING or, where
 * the server lacks RETURNING, one statement per row inside one transaction.
 */
#include "apiserver/dao/operations.h"

namespace wxnotice::apiserver::dao {
namespace detail {
namespace {

using pkg::util::Result;

// Names come from code only; the quotes keep words such as `user` apart
// from the grammar.
void AppendName(std::string& sql, std::string_view name) {
  sql += '`';
  sql += name;
  sql += '`';
}

// Joins "`col` = ?" pairs with separator: columns {a, b} with " AND " give "`a` = ? AND `b` = ?";
// no columns append nothing.
void AppendAssignments(std::string& sql, const std::vector<std::string_view>& columns,
                       std::string_view separator) {
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) sql += separator;
    AppendName(sql, columns[i]);
    sql += " = ?";
  }
}

void AppendWhere(std::string& sql, const std::vector<std::string_view>& where) {
  // No conditions add no WHERE clause, so the statement covers every row of the table.
  if (where.empty()) return;
  sql += " WHERE ";
  AppendAssignments(sql, where, " AND ");
}

}  // namespace

std::string InsertSql(std::string_view table, const std::vector<std::string_view>& columns) {
  return InsertSql(table, columns, 1);
}

std::string InsertSql(std::string_view table, const std::vector<std::string_view>& columns,
                      size_t rows) {
  std::string sql = "INSERT INTO ";
  AppendName(sql, table);
  sql += " (";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) sql += ", ";
    AppendName(sql, columns[i]);
  }
  sql += ") VALUES ";
  // Placeholders number columns times rows: columns {a, b} and rows 2 give "INSERT INTO `t` (`a`,
  // `b`) VALUES (?, ?), (?, ?)", bound row by row.
  for (size_t row = 0; row < rows; ++row) {
    sql += row > 0 ? ", (" : "(";
    for (size_t i = 0; i < columns.size(); ++i) sql += i > 0 ? ", ?" : "?";
    sql += ')';
  }
  return sql;
}

std::string UpdateSql(std::string_view table, const std::vector<std::string_view>& set,
                      const std::vector<std::string_view>& where) {
  std::string sql = "UPDATE ";
  AppendName(sql, table);
  sql += " SET ";
  // The SET placeholders come before the WHERE ones, so the values must be the set values followed
  // by the condition values.
  AppendAssignments(sql, set, ", ");
  AppendWhere(sql, where);
  return sql;
}

std::string SelectSql(std::string_view table, const std::vector<std::string_view>& where,
                      std::string_view tail) {
  std::string sql = "SELECT * FROM ";
  AppendName(sql, table);
  AppendWhere(sql, where);
  // The tail is appended as is and needs its own leading space, as in " ORDER BY `id` LIMIT 1".
  sql += tail;
  return sql;
}

std::string SelectInSql(std::string_view table, const std::vector<std::string_view>& where,
                        std::string_view in_column, size_t count) {
  std::string sql = SelectSql(table, where);
  // where {a}, in_column b, count 3 give "SELECT * FROM `t` WHERE `a` = ? AND `b` IN (?, ?, ?)".
  sql += where.empty() ? " WHERE " : " AND ";
  AppendName(sql, in_column);
  sql += " IN (";
  for (size_t i = 0; i < count; ++i) sql += i > 0 ? ", ?" : "?";
  sql += ')';
  return sql;
}

Result<std::vector<int64_t>> InsertRows(Connection& conn, std::span<const InsertStatement> rows) {
  std::vector<int64_t> ids;
  // An empty batch sends no statement and returns no ids.
  if (rows.empty()) return ids;
  ids.reserve(rows.size());
  // All values are laid out row after row to match the VALUES lists; the table and columns of the
  // first row stand for every row, and the rows' own sql is not used here.
  if (conn.SupportsReturning()) {
    std::vector<Value> values;
    for (const InsertStatement& row : rows) {
      values.insert(values.end(), row.values.begin(), row.values.end());
    }
    const InsertStatement& first = rows.front();
    std::string sql = InsertSql(first.table, first.columns, rows.size()) + " RETURNING `id`";
    auto returned = conn.QueryWrite(sql, values);
    if (!returned) return returned.Err();
    // The server returns the rows in the order of the VALUES lists.
    for (const auto& row : returned->rows) ids.push_back(CellInteger(row.at(0)));
    // A count of returned ids that differs from the rows sent is an error, since ids are matched
    // to records by position.
    if (ids.size() != rows.size()) {
      return pkg::util::Error("insert returned " + std::to_string(ids.size()) + " ids for " +
                              std::to_string(rows.size()) + " rows");
    }
    return ids;
  }
  // A single row needs no transaction: in autocommit it is stored whole or not at all, and the
  // server reports its id as insert_id.
  if (rows.size() == 1) {
    auto done = conn.Exec(rows.front().sql, rows.front().values);
    if (!done) return done.Err();
    ids.push_back(done->insert_id);
    return ids;
  }
  // Several rows share one transaction, so a failing row or a failing commit rolls back the rows
  // before it and none are stored.
  if (auto err = conn.Begin()) return *err;
  for (const InsertStatement& row : rows) {
    auto done = conn.Exec(row.sql, row.values);
    if (!done) {
      conn.RollbackOrBreak();
      return done.Err();
    }
    ids.push_back(done->insert_id);
  }
  if (auto err = conn.Commit()) {
    conn.RollbackOrBreak();
    return *err;
  }
  return ids;
}

Result<ExecResult> WriteStatement(Pool& pool, const std::string& sql,
                                      std::span<const Value> args, const StillWanted& wanted) {
  return pool.Run([&](Connection& conn) { return conn.Exec(sql, args); }, wanted);
}

}  // namespace detail

Result<Rows> Select(Pool& pool, const std::string& sql, std::span<const Value> args) {
  return pool.Run([&](Connection& conn) { return conn.Query(sql, args); });
}

pkg::util::Result<int64_t> UpdateColumns(Pool& pool, std::string_view table, const Conditions& set,
                                         const Conditions& where) {
  // With nothing to set, no statement is sent, since "UPDATE `t` SET" with no assignment is not
  // valid SQL.
  if (set.empty()) return int64_t{0};
  std::vector<std::string_view> set_columns, where_columns;
  std::vector<Value> values;
  for (const auto& [column, value] : set) {
    set_columns.push_back(column);
    values.push_back(value);
  }
  // Condition values follow the set values, matching the placeholder order of UpdateSql.
  for (const auto& [column, value] : where) {
    where_columns.push_back(column);
    values.push_back(value);
  }
  auto done = detail::WriteStatement(pool, detail::UpdateSql(table, set_columns, where_columns),
                                         values);
  if (!done) return done.Err();
  return done->affected;
}

// Only the error is kept; the affected count and insert id are dropped.
pkg::util::MaybeError Exec(Pool& pool, const std::string& sql, const std::vector<Value>& args) {
  auto done = pool.Run([&](Connection& conn) { return conn.Exec(sql, args); });
  return done.ErrorOrNone();
}

}  // namespace wxnotice::apiserver::dao
