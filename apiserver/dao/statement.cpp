/*
 * Wraps the MySQL C client's prepared-statement calls. Execute binds each Value as a LONGLONG or a
 * string parameter, with date-times written as text in the statement's zone. ReadRows stores the
 * whole result on the client, binds one buffer per column, fetches every row and turns each cell
 * back into an integer, a time or a text. Failures the client or server reports are read through
 * Errno and ErrorText. Failures found here are kept in local_error_, which takes precedence and is
 * cleared at the start of Execute and by FreeResult.
 */
#include "apiserver/dao/statement.h"

#include <errmsg.h>

#include <cstring>
#include <memory>
#include <vector>

namespace wxnotice::apiserver::dao {
namespace {

using pkg::util::Time;

// Kept as one constant because Errno recognises this failure by comparing local_error_ with it.
constexpr std::string_view kColumnsChanged =
    "sql: the columns of the result changed since the statement was prepared";

enum class ColumnKind { kInteger, kTime, kText };

// Every listed integer type is read into a signed 64-bit buffer; any type not listed falls to
// text.
ColumnKind KindOf(enum_field_types type) {
  switch (type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return ColumnKind::kInteger;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      return ColumnKind::kTime;
    default:
      return ColumnKind::kText;  // decimals, floats, TIME, texts, blobs: their text
  }
}

// Where one column of the current row lands.
struct ColumnBuffer {
  ColumnKind kind = ColumnKind::kText;
  long long integer = 0;
  MYSQL_TIME time{};
  std::vector<char> text;
  // Receives the byte count of the fetched value; for text it, not the buffer size, bounds the
  // copy into the row.
  unsigned long length = 0;
  my_bool is_null = 0;
  my_bool error = 0;
};

Time FromMysqlTime(const MYSQL_TIME& t, const cctz::time_zone& zone) {
  // The zero date has no civil second to convert, so it maps to the default Time, which mirrors
  // Execute sending the zero time as "0000-00-00".
  if (t.year == 0 && t.month == 0 && t.day == 0) return Time{};  // the zero time, in UTC
  cctz::civil_second civil(t.year, t.month, t.day, t.hour, t.minute, t.second);
  auto seconds = cctz::convert(civil, zone);
  // second_part is in microseconds and is added after the zone conversion; e.g. 12:00:00 with
  // second_part 250000 gives the converted instant plus 250000 µs.
  return Time{std::chrono::time_point_cast<std::chrono::microseconds>(seconds) +
                  std::chrono::microseconds(t.second_part),
              zone};
}

}  // namespace

bool IsClientError(unsigned number) {
  return (number >= 2000 && number < 3000) || (number >= 5000 && number < 6000);
}

std::string FormatError(unsigned number, std::string_view message) {
  if (IsClientError(number)) return std::string(message);
  // E.g. 1213 with message "Deadlock found" gives "Error 1213: Deadlock found", while a client
  // number such as 2013 gives the message unchanged.
  return "Error " + std::to_string(number) + ": " + std::string(message);
}

Statement::Statement(MYSQL* mysql, const cctz::time_zone& zone)
    : mysql_(mysql), stmt_(mysql_stmt_init(mysql)), zone_(zone) {}

Statement::~Statement() {
  if (stmt_) mysql_stmt_close(stmt_);
}

unsigned Statement::Errno() const {
  // This is the only local failure with a number, so callers can treat a renamed column like the
  // client's own changed-metadata error; every other local failure reports 0.
  if (local_error_ == kColumnsChanged) return CR_NEW_STMT_METADATA;
  if (!local_error_.empty()) return 0;
  // Without a statement handle, mysql_stmt_init failed, and the connection carries the error.
  return stmt_ ? mysql_stmt_errno(stmt_) : mysql_errno(mysql_);
}

std::string Statement::ErrorText() const {
  if (!local_error_.empty()) return local_error_;
  if (!stmt_) return FormatError(mysql_errno(mysql_), mysql_error(mysql_));
  return FormatError(mysql_stmt_errno(stmt_), mysql_stmt_error(stmt_));
}

bool Statement::Prepare(std::string_view sql) {
  // A null stmt_ makes Prepare fail, and ErrorText then reports the connection's error.
  if (!stmt_ || mysql_stmt_prepare(stmt_, sql.data(), sql.size()) != 0) return false;
  // Knowing each column's longest value lets one buffer hold every row.
  my_bool update_max_length = 1;
  mysql_stmt_attr_set(stmt_, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max_length);
  return true;
}

void Statement::FreeResult() {
  local_error_.clear();
  if (stmt_) mysql_stmt_free_result(stmt_);
}

bool Statement::Execute(std::span<const Value> args) {
  local_error_.clear();
  // A wrong argument count fails with a readable message before anything is sent to the server.
  if (mysql_stmt_param_count(stmt_) != args.size()) {
    local_error_ = "sql: expected " + std::to_string(mysql_stmt_param_count(stmt_)) +
                   " arguments, got " + std::to_string(args.size());
    return false;
  }
  std::vector<MYSQL_BIND> binds(args.size());
  // Each bind points into these vectors, so they are sized up front and must live until the
  // execute returns; growing them later would move the buffers.
  std::vector<long long> integers(args.size());
  std::vector<std::string> times(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    MYSQL_BIND& bind = binds[i];
    std::memset(&bind, 0, sizeof bind);
    if (const auto* n = std::get_if<int64_t>(&args[i])) {
      integers[i] = *n;
      bind.buffer_type = MYSQL_TYPE_LONGLONG;
      bind.buffer = &integers[i];
    } else {
      const std::string* text = std::get_if<std::string>(&args[i]);
      // Converting to zone_ first sends a time from any zone as this statement's wall-clock text.
      if (const auto* t = std::get_if<Time>(&args[i])) {
        // The zero time goes as the server's zero date.
        times[i] = t->IsZero() ? "0000-00-00" : pkg::util::FormatSql(Time{t->instant, zone_});
        text = &times[i];
      }
      bind.buffer_type = MYSQL_TYPE_STRING;
      bind.buffer = const_cast<char*>(text->data());
      bind.buffer_length = text->size();
    }
  }
  // With no parameters the bind call is skipped; a bind failure leaves the statement's own error
  // for ErrorText.
  if (!binds.empty() && mysql_stmt_bind_param(stmt_, binds.data())) return false;
  if (mysql_stmt_execute(stmt_) != 0) return false;
  if (ColumnsRenamed()) {
    local_error_ = kColumnsChanged;
    return false;
  }
  return true;
}

// The client notices a kept statement's changed result only when the number
// of columns changed; a renamed column would be read under its old name.
// The execute's own column definitions tell.
bool Statement::ColumnsRenamed() const {
  unsigned count = mysql_stmt_field_count(stmt_);
  // No result columns, no field definitions from this execute, or a different count all leave the
  // decision to the client, which already catches a count change.
  if (count == 0 || !mysql_->fields || mysql_->field_count != count) return false;
  for (unsigned i = 0; i < count; ++i) {
    const MYSQL_FIELD& now = mysql_->fields[i];
    const MYSQL_FIELD& prepared = stmt_->fields[i];
    if (std::string_view(now.name, now.name_length) !=
        std::string_view(prepared.name, prepared.name_length)) {
      return true;
    }
  }
  return false;
}

ExecResult Statement::Counts() const {
  return ExecResult{static_cast<int64_t>(mysql_stmt_affected_rows(stmt_)),
                    static_cast<int64_t>(mysql_stmt_insert_id(stmt_))};
}

bool Statement::ReadRows(Rows& out) {
  std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> meta(mysql_stmt_result_metadata(stmt_),
                                                                mysql_free_result);
  // Missing metadata means either no result set or a failure; the statement's error number tells
  // the two apart.
  if (!meta) {
    if (mysql_stmt_errno(stmt_) != 0) return false;
    return true;  // a statement without a result set
  }
  // Storing the whole result fills each field's max_length (enabled in Prepare), and the text
  // buffers below are sized from it.
  if (mysql_stmt_store_result(stmt_)) return false;

  unsigned count = mysql_num_fields(meta.get());
  MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
  std::vector<ColumnBuffer> columns(count);
  std::vector<MYSQL_BIND> binds(count);
  // Only the column names are reset; rows are appended to out.rows, so a caller reusing Rows must
  // clear them first.
  out.columns.clear();
  for (unsigned i = 0; i < count; ++i) {
    out.columns.emplace_back(fields[i].name, fields[i].name_length);
    ColumnBuffer& column = columns[i];
    MYSQL_BIND& bind = binds[i];
    std::memset(&bind, 0, sizeof bind);
    column.kind = KindOf(fields[i].type);
    switch (column.kind) {
      case ColumnKind::kInteger:
        bind.buffer_type = MYSQL_TYPE_LONGLONG;
        bind.buffer = &column.integer;
        // The flag tells the client how to widen an unsigned source column into the 64-bit buffer.
        bind.is_unsigned = (fields[i].flags & UNSIGNED_FLAG) != 0;
        break;
      case ColumnKind::kTime:
        bind.buffer_type = MYSQL_TYPE_DATETIME;
        bind.buffer = &column.time;
        break;
      case ColumnKind::kText:
        // One byte more than the longest stored value, e.g. max_length 40 gives a 41-byte buffer,
        // so every row of this result fits.
        column.text.resize(fields[i].max_length + 1);
        bind.buffer_type = MYSQL_TYPE_STRING;
        bind.buffer = column.text.data();
        bind.buffer_length = column.text.size();
        break;
    }
    bind.length = &column.length;
    bind.is_null = &column.is_null;
    bind.error = &column.error;
  }
  if (count > 0 && mysql_stmt_bind_result(stmt_, binds.data())) return false;

  while (true) {
    int status = mysql_stmt_fetch(stmt_);
    if (status == MYSQL_NO_DATA) break;
    // 1 is the fetch's error status; MYSQL_NO_DATA above is the normal end.
    if (status == 1) return false;
    // A truncated value fails the read rather than being stored in part.
    if (status == MYSQL_DATA_TRUNCATED) {
      local_error_ = "sql: a column value was truncated while reading the row";
      return false;
    }
    // Cells start empty, so a NULL column stays an empty Cell, which AssignCell turns into the
    // field's zero value.
    std::vector<Cell> row(count);
    for (unsigned i = 0; i < count; ++i) {
      const ColumnBuffer& column = columns[i];
      if (column.is_null) continue;
      switch (column.kind) {
        case ColumnKind::kInteger:
          row[i] = Value(static_cast<int64_t>(column.integer));
          break;
        case ColumnKind::kTime:
          row[i] = Value(FromMysqlTime(column.time, zone_));
          break;
        case ColumnKind::kText:
          // Copying by length keeps embedded zero bytes, e.g. in blobs.
          row[i] = Value(std::string(column.text.data(), column.length));
          break;
      }
    }
    out.rows.push_back(std::move(row));
  }
  return true;
}

}  // namespace wxnotice::apiserver::dao
