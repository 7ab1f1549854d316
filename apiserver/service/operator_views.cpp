/*
 * Builds the read-only queries behind the operators' pages and turns their rows into the header's
 * structs. Every list goes through Keyset, which pages on an integer key from a cursor and runs
 * one extra probe query for the far side of the cursor. The overview is put together section by
 * section (type loads, recent runs, sends per hour, failure causes), each from its own statements
 * on the shared pool. SQL is built from fixed fragments such as TimeText, kStateColumn,
 * kMessageColumns and kZoneText, and request values are only bound as arguments. SearchTime checks
 * and rewrites filter times before SearchMessages uses them.
 */
#include "apiserver/service/operator_views.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "apiserver/dao/operations.h"
#include "apiserver/dao/server_error.h"
#include "apiserver/service/delivery_store.h"
#include "apiserver/service/run_store.h"

namespace wxnotice::apiserver::service {

using dao::CellInteger;
using dao::CellText;
using dao::Value;
using pkg::util::Error;
using pkg::util::Result;

namespace {

// A date-time column as text in the database's zone.
std::string TimeText(std::string_view column) {
  // Formatting on the database side makes every time reach the pages as second-precision text, so
  // the stored milliseconds are dropped.
  return "date_format(" + std::string(column) + ",'%Y-%m-%d %H:%i:%s')";
}

// A null cell, such as a delivery with no errcode, becomes nullopt instead of being read as an
// integer.
std::optional<int64_t> CellOptional(const dao::Cell& cell) {
  if (!cell) return std::nullopt;
  return CellInteger(cell);
}

// "pending", "finished" or "cancelled", from status and whether a cancel
// is recorded: a cancelled message is finished by the operator.
const std::string kStateColumn =
    "case when m.status=0 then 'pending' when exists (select 1 from operator_action a"
    " where a.message_id=m.id and a.action='cancel') then 'cancelled' else 'finished' end";

// The column order here is the index order that ToMessageRow reads, from id at 0 to target at 8.
// ReadMessage appends msg_content as index 9, so inserting a column here shifts that index.
const std::string kMessageColumns = "m.id, m.sys_name, m.pasture_id, m.service_id, " +
                                    TimeText("m.created_at") + ", " + TimeText("m.updated_at") + ", " +
                                    kStateColumn + ", m.push_count, m.target";

// Maps cells by position to kMessageColumns, so r must hold at least nine cells.
MessageRow ToMessageRow(const std::vector<dao::Cell>& r) {
  return MessageRow{CellInteger(r[0]), CellText(r[1]), CellInteger(r[2]), CellInteger(r[3]),
                    CellText(r[4]),    CellText(r[5]), CellText(r[6]),    CellInteger(r[7]),
                    CellText(r[8])};
}

// Zero-pads values below 10: 7 gives "07" and 15 gives "15".
std::string TwoDigits(int64_t n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// The session's offset from UTC now: "+08:00", "-05:00", "+00:00".
const std::string kZoneText =
    "concat(if(now() >= convert_tz(now(), @@session.time_zone, '+00:00'), '+', ''),"
    " time_format(timediff(now(), convert_tz(now(), @@session.time_zone, '+00:00')), '%H:%i'))";

// Runs the page query of a list newest first by `key` (an integer column):
// `select` names the row's columns (key first is not required), `from`
// holds the tables and conditions ("from t where ..."), args binds them.
// One row more than a page tells whether the list goes on; the other side
// is asked with a query for one key.
template <class Row, class ToRow>
Result<ListPage<Row>> Keyset(dao::Pool& pool, const std::string& select, const std::string& from,
                             std::vector<Value> args, const std::string& key, const Cursor& cursor, ToRow to_row) {
  // With no cursor, or with a before cursor, the page is read descending towards older rows. Only
  // an after cursor reads ascending, towards newer rows.
  bool forward = !cursor.after;  // towards older rows
  std::string sql = select + " " + from;
  // args stays unchanged for the probe query below, which binds the same filter values but not
  // this page's key bound or limit.
  std::vector<Value> page_args = args;
  if (cursor.after) {
    // Every `from` passed in ends inside a where clause ("where 1=1" or a join condition), so the
    // key bound can always be appended with "and".
    sql += " and " + key + " > ?";
    page_args.push_back(*cursor.after);
  } else if (cursor.before) {
    sql += " and " + key + " < ?";
    page_args.push_back(*cursor.before);
  }
  // Asks for one row more than a page. If 201 rows come back, a row exists beyond the page, so
  // `more` is true and only 200 are kept.
  sql += " order by " + key + (forward ? " desc" : " asc") + " limit ?";
  page_args.push_back(kPageSize + 1);
  auto rows = dao::Select(pool, sql, page_args);
  if (!rows) return rows.Err();
  ListPage<Row> page;
  bool more = static_cast<int64_t>(rows->rows.size()) > kPageSize;
  for (const auto& r : rows->rows) {
    // Drops the extra probe row so that a page never holds more than kPageSize rows.
    if (static_cast<int64_t>(page.rows.size()) == kPageSize) break;
    page.rows.push_back(to_row(r));
  }
  // An after page was read ascending, and reversing it restores newest-first order on every page.
  if (!forward) std::reverse(page.rows.begin(), page.rows.end());
  (forward ? page.older : page.newer) = more;
  // Beyond the cursor's own side: any row at or past it.
  if (cursor.before || cursor.after) {
    // Checks the far side of the cursor, cursor row included. With after=500 it asks for any key
    // <= 500, which means older rows exist. With before=500 it asks for any key >= 500, which
    // means newer rows exist. Without a cursor the page starts at the newest row, so newer stays
    // false.
    std::vector<Value> other_args = args;
    other_args.push_back(cursor.after ? *cursor.after : *cursor.before);
    auto other = dao::Select(pool, "select 1 " + from + " and " + key + (cursor.after ? " <= ?" : " >= ?") + " limit 1",
                             other_args);
    if (!other) return other.Err();
    (forward ? page.newer : page.older) = !other->rows.empty();
  }
  return page;
}

// Fills types, pending and due. Pending per type comes from a subquery over the type's three keys,
// so types sharing those keys report the same count. Due per type comes from the
// kDueJoin/kDueWhere query grouped by type id. A type with no due row gets 0 from the map's
// default.
pkg::util::MaybeError ReadTypeLoads(dao::Pool& pool, Overview& out) {
  auto pending = dao::Select(pool,
                             "select mt.id, mt.type_name, mt.sys_name, mt.pasture_id, mt.service_id,"
                             " (select count(*) from message m where m.status=0 and m.sys_name=mt.sys_name"
                             " and m.pasture_id=mt.pasture_id and m.service_id=mt.service_id)"
                             " from message_type mt order by mt.sys_name, mt.pasture_id, mt.service_id, mt.id");
  if (!pending) return pending.Err();
  auto due = dao::Select(pool, std::string("select mt.id, count(distinct m.id) from") + kDueJoin + kDueWhere +
                                   " group by mt.id");
  if (!due) return due.Err();
  std::map<int64_t, int64_t> due_by_type;
  for (const auto& r : due->rows) due_by_type[CellInteger(r[0])] = CellInteger(r[1]);
  // Keeps the order of the pending query (by keys, then id), so types come out grouped by
  // sys_name, pasture and service.
  for (const auto& r : pending->rows) {
    TypeLoad load{CellInteger(r[0]), CellText(r[1]), CellText(r[2]), CellInteger(r[3]), CellInteger(r[4]),
                  CellInteger(r[5]), due_by_type[CellInteger(r[0])]};
    out.types.push_back(std::move(load));
  }
  // The totals are counted over all messages, not summed from the per-type rows, because types
  // sharing keys would count the same messages twice.
  auto totals = dao::Select(pool, "select count(*) from message where status=0");
  if (!totals) return totals.Err();
  // A count(*) without group by always returns one row, so rows[0] is present.
  out.pending = CellInteger(totals->rows[0][0]);
  auto due_total = CountDue(pool);
  if (!due_total) return due_total.Err();
  out.due = *due_total;
  return std::nullopt;
}

// Sends per clock hour: the current hour and the 23 before it.
pkg::util::MaybeError ReadHours(dao::Pool& pool, Overview& out) {
  // The window and the buckets both use the database's clock truncated to the hour, so the hours
  // follow the database's now() and not the server's clock.
  const std::string hour_start = "date_format(now(3),'%Y-%m-%d %H:00:00')";
  // timestampdiff gives the number of whole hours between each send's hour and the current hour: 0
  // for the current hour, 23 for the oldest. The "- interval 23 hour" bound keeps the query to
  // those 24 hours.
  auto rows = dao::Select(pool, "select timestampdiff(hour, date_format(last_attempt_at,'%Y-%m-%d %H:00:00'), " +
                               hour_start + "), count(*) from delivery where state='sent' and last_attempt_at >= " +
                               hour_start + " - interval 23 hour group by 1");
  if (!rows) return rows.Err();
  // hour(now()) is used below to label the buckets. The time text and the zone go to the page as
  // read.
  auto clock = dao::Select(pool, "select " + TimeText("now()") + ", hour(now()), " + kZoneText);
  if (!clock) return clock.Err();
  const auto& c = clock->rows[0];
  out.now = CellText(c[0]);
  out.zone = CellText(c[2]);

  // Index 0 is the oldest hour and 23 the current one, so ago=0 lands at 23 and ago=23 at 0. Hours
  // without sends stay 0, and differences outside 0..23 are ignored.
  std::vector<int64_t> sends(24, 0);
  for (const auto& r : rows->rows) {
    int64_t ago = CellInteger(r[0]);
    if (ago >= 0 && ago < 24) sends[23 - ago] = CellInteger(r[1]);
  }
  int64_t now_hour = CellInteger(c[1]);
  for (int64_t i = 0; i < 24; ++i) {
    // Labels start one hour after now and wrap. At now_hour 14, i=0 gives "15:00" (the hour 23
    // hours back) and i=23 gives "14:00".
    out.hours.push_back({TwoDigits((now_hour + 1 + i) % 24) + ":00", sends[i]});
  }
  return std::nullopt;
}

// Groups the failed and retrying deliveries of the last 24 hours by errcode, and a null errcode
// forms its own group. max(errmsg) picks one text of each group as its example. The groups are
// ordered by count descending, with ties broken by errcode.
pkg::util::MaybeError ReadCauses(dao::Pool& pool, Overview& out) {
  auto rows = dao::Select(pool,
                          "select errcode, count(*), max(errmsg) from delivery where state in ('failed','retrying')"
                          " and last_attempt_at >= now(3) - interval 24 hour group by errcode order by 2 desc, 1");
  if (!rows) return rows.Err();
  // Cells are read out of query order: errcode (0), example (2), count (1).
  for (const auto& r : rows->rows) out.causes.push_back({CellOptional(r[0]), CellText(r[2]), CellInteger(r[1])});
  return std::nullopt;
}

// Returns true only for a non-empty run of decimal digits. The unsigned char cast keeps isdigit
// defined for bytes above 127.
bool Digits(std::string_view text) {
  if (text.empty()) return false;
  for (char ch : text) {
    if (!std::isdigit(static_cast<unsigned char>(ch))) return false;
  }
  return true;
}

}  // namespace

// Checks the text position by position. part checks both length and digits, so within only reads
// positions already known to hold two digits.
std::optional<std::string> SearchTime(std::string_view text, bool end_of_day) {
  // YYYY-MM-DD, then optionally [ T]HH:MM and :SS
  auto part = [&](size_t at, size_t size) { return at + size <= text.size() && Digits(text.substr(at, size)); };
  auto within = [&](size_t at, int low, int high) {
    int value = (text[at] - '0') * 10 + (text[at + 1] - '0');
    return value >= low && value <= high;
  };
  // Only the ranges 1..12 for the month and 1..31 for the day are checked. The day is not compared
  // with the month's length.
  if (!part(0, 4) || text.size() < 10 || text[4] != '-' || !part(5, 2) || text[7] != '-' || !part(8, 2) ||
      !within(5, 1, 12) || !within(8, 1, 31)) {
    return std::nullopt;
  }
  // The stored times have milliseconds: an end takes in the whole of its
  // last second.
  const char* last = end_of_day ? ".999" : "";
  std::string date(text.substr(0, 10));
  if (text.size() == 10) return date + (end_of_day ? " 23:59:59" : " 00:00:00") + last;
  // Position 10 may be a space or a T, and the result always uses a space.
  if ((text[10] != ' ' && text[10] != 'T') || !part(11, 2) || text.size() < 16 || text[13] != ':' || !part(14, 2) ||
      !within(11, 0, 23) || !within(14, 0, 59)) {
    return std::nullopt;
  }
  std::string time(text.substr(11, 5));
  // A minute alone is widened to cover its seconds. "2024-05-01T08:30" gives "2024-05-01
  // 08:30:59.999" as an end and "2024-05-01 08:30:00" as a start.
  if (text.size() == 16) return date + " " + time + (end_of_day ? ":59" : ":00") + last;
  // Only exactly 19 characters pass here, so any trailing text such as a fraction or a zone is
  // refused.
  if (text.size() != 19 || text[16] != ':' || !part(17, 2) || !within(17, 0, 59)) return std::nullopt;
  return date + " " + std::string(text.substr(11, 8)) + last;
}

// Reads the sections in order. The first failure ends the read, is wrapped with its section's
// name, and the partly filled overview is discarded.
Result<Overview> OperatorViews::ReadOverview() const {
  Overview out;
  if (auto err = ReadTypeLoads(pool_, out)) return Error("overview: types", *err);
  auto runs = ReadRuns(kOverviewRuns);
  if (!runs) return Error("overview", runs.Err());
  out.runs = std::move(*runs);
  if (auto err = ReadHours(pool_, out)) return Error("overview: sends per hour", *err);
  if (auto err = ReadCauses(pool_, out)) return Error("overview: failures", *err);
  return out;
}

Result<std::vector<model::MessageType>> OperatorViews::ReadTypes() const {
  auto types = dao::Raw<model::MessageType>(
      pool_, "select * from message_type order by sys_name, pasture_id, service_id, id");
  if (!types) return Error("types", types.Err());
  return types;
}

// A select of an expression with no from returns exactly one row, so rows[0][0] is present.
Result<std::string> OperatorViews::ReadZone() const {
  auto rows = dao::Select(pool_, "select " + kZoneText);
  if (!rows) return Error("zone", rows.Err());
  return CellText(rows->rows[0][0]);
}

Result<ListPage<MessageRow>> OperatorViews::SearchMessages(const MessageFilter& f, const Cursor& cursor) const {
  // Fixed fragments only; every value is bound. A recipient is found
  // through its index (the column holds at most 128 characters of it),
  // read first and in key order whatever the statistics say, and confirmed
  // in the message's own list.
  std::string from = "from message m where 1=1";
  // m.id is the page key without a recipient, so cursors carry message ids.
  std::string key = "m.id";
  std::vector<Value> args;
  if (!f.recipient.empty()) {
    // straight_join makes the database read message_recipient first. The key becomes r.message_id,
    // which equals m.id through the join, so cursor ids stay message ids. left(?,128) matches the
    // stored prefix. A longer recipient could match others sharing its first 128 characters, and
    // the json_contains condition below rules those out.
    from = "from message_recipient r straight_join message m on m.id=r.message_id where r.openid=left(?,128)";
    key = "r.message_id";
    args.push_back(f.recipient);
  }
  // Appends each condition together with its bound value, so the placeholders and args stay in the
  // same order.
  auto add = [&](const std::string& condition, Value value) {
    from += condition;
    args.push_back(std::move(value));
  };
  if (f.id) add(" and m.id=?", *f.id);
  if (!f.recipient.empty()) add(" and json_contains(m.target, json_quote(?))", f.recipient);
  if (!f.sys_name.empty()) add(" and m.sys_name=?", f.sys_name);
  if (f.pasture_id) add(" and m.pasture_id=?", *f.pasture_id);
  if (!f.from.empty()) add(" and m.created_at>=?", f.from);
  if (!f.to.empty()) add(" and m.created_at<=?", f.to);
  // Compares the derived state text, so a value other than the three states matches no message.
  if (!f.state.empty()) add(" and " + kStateColumn + "=?", f.state);
  auto page = Keyset<MessageRow>(pool_, "select " + kMessageColumns, from, std::move(args), key, cursor, ToMessageRow);
  if (!page) return Error("search messages", page.Err());
  return page;
}

Result<std::optional<MessageDetail>> OperatorViews::ReadMessage(int64_t id, const Cursor& deliveries_cursor) const {
  // The single id argument is reused by the message, delivery and action queries.
  std::vector<Value> args{id};
  auto rows = dao::Select(pool_, "select " + kMessageColumns + ", m.msg_content from message m where m.id=?", args);
  if (!rows) return Error("message", rows.Err());
  // An unknown id is a successful empty result, not an error.
  if (rows->rows.empty()) return std::optional<MessageDetail>();
  MessageDetail out;
  out.row = ToMessageRow(rows->rows[0]);
  out.content = CellText(rows->rows[0][9]);

  // The type is found by the message's three keys. When several types share them the lowest id is
  // taken, and when none matches, type stays empty.
  std::vector<Value> keys{out.row.sys_name, out.row.pasture_id, out.row.service_id};
  auto type = dao::Select(
      pool_, "select * from message_type where sys_name=? and pasture_id=? and service_id=? order by id limit 1", keys);
  if (!type) return Error("message type", type.Err());
  auto types = dao::RowsToRecords<model::MessageType>(*type);
  if (!types) return Error("message type", types.Err());
  if (!types->empty()) out.type = (*types)[0];

  // Deliveries are paged by delivery id with the caller's own cursor, independent of any message
  // list cursor.
  auto deliveries = Keyset<DeliveryRow>(
      pool_,
      "select id, openid, push_no, state, attempts, errcode, errmsg, platform_msgid, " + TimeText("next_attempt_at") +
          ", " + TimeText("first_attempt_at") + ", " + TimeText("last_attempt_at"),
      "from delivery where message_id=?", args, "id", deliveries_cursor, [](const std::vector<dao::Cell>& r) {
        return DeliveryRow{CellInteger(r[0]), CellText(r[1]), CellInteger(r[2]), CellText(r[3]),
                           CellInteger(r[4]), CellOptional(r[5]), CellText(r[6]), CellText(r[7]),
                           CellText(r[8]), CellText(r[9]), CellText(r[10])};
      });
  if (!deliveries) return Error("deliveries", deliveries.Err());
  out.deliveries = std::move(*deliveries);
  // Actions are not paged: all of the message's actions come back in id order.
  auto actions = dao::Select(pool_,
                             "select action, openid, push_no, state, errcode, errmsg, " + TimeText("requested_at") +
                                 ", " + TimeText("done_at") + " from operator_action where message_id=? order by id",
                             args);
  if (!actions) return Error("operator actions", actions.Err());
  for (const auto& r : actions->rows) {
    out.actions.push_back({CellText(r[0]), CellText(r[1]), CellInteger(r[2]), CellText(r[3]), CellOptional(r[4]),
                           CellText(r[5]), CellText(r[6]), CellText(r[7])});
  }
  auto zone = ReadZone();
  if (!zone) return zone.Err();
  out.zone = *zone;
  return std::optional<MessageDetail>(std::move(out));
}

namespace {

// The duration is microseconds integer-divided by 1000, so it is truncated to whole milliseconds.
const std::string kRunColumns = "select id, instance, " + TimeText("started_at") +
                                ", timestampdiff(microsecond, started_at, ended_at) div 1000,"
                                " due, claimed, sent, failed, skipped";

RunRow ToRunRow(const std::vector<dao::Cell>& r) {
  return {CellInteger(r[0]), CellText(r[1]), CellText(r[2]), CellInteger(r[3]), CellInteger(r[4]),
          CellInteger(r[5]), CellInteger(r[6]), CellInteger(r[7]), CellInteger(r[8])};
}

}  // namespace

// Orders by started_at and breaks ties by id, whereas ReadRunsPage orders by id alone.
Result<std::vector<RunRow>> OperatorViews::ReadRuns(int64_t limit) const {
  std::vector<Value> args{limit};
  auto rows = dao::Select(pool_, kRunColumns + " from job_run order by started_at desc, id desc limit ?", args);
  if (!rows) return Error("runs", rows.Err());
  std::vector<RunRow> out;
  for (const auto& r : rows->rows) out.push_back(ToRunRow(r));
  return out;
}

Result<ListPage<RunRow>> OperatorViews::ReadRunsPage(const Cursor& cursor) const {
  // "where 1=1" gives Keyset a where clause to append the key bound to.
  auto page = Keyset<RunRow>(pool_, kRunColumns, "from job_run where 1=1", {}, "id", cursor, ToRunRow);
  if (!page) return Error("runs", page.Err());
  return page;
}

}  // namespace wxnotice::apiserver::service
