/*
 * Builds the database reads behind the operators' pages: the overview (per-type loads, recent job
 * runs, sends per clock hour, failure causes), the type list, message search, one message with its
 * deliveries and operator actions, and the runs list. It also holds the two writes, requesting a
 * retry and cancelling a message. Every statement is built from fixed SQL fragments, with values
 * bound as `?` arguments. Times come back as text formatted in the database's zone by TimeText.
 * ReadOverview calls its readers one after another, and the first failure ends it with an error
 * labelled by the part that failed.
 */
#include "apiserver/admin/queries.h"

#include <cctype>
#include <map>

#include "apiserver/dao/operations.h"
#include "apiserver/service/delivery_store.h"
#include "apiserver/service/run_store.h"

namespace wxnotice::apiserver::admin {

using dao::CellInteger;
using dao::CellText;
using dao::Value;
using pkg::util::Error;
using pkg::util::Result;

namespace {

// A date-time column as text in the database's zone.
std::string TimeText(std::string_view column) {
  // The format gives "YYYY-MM-DD HH:MM:SS" and drops the stored milliseconds. The column text is
  // spliced into the SQL, so callers pass fixed column expressions only.
  return "date_format(" + std::string(column) + ",'%Y-%m-%d %H:%i:%s')";
}

// A NULL cell gives nullopt instead of an integer. This is used for errcode, which the delivery
// and action rows may lack.
std::optional<int64_t> CellOptional(const dao::Cell& cell) {
  if (!cell) return std::nullopt;
  return CellInteger(cell);
}

Result<dao::Rows> Select(dao::Pool& pool, const std::string& sql, const std::vector<Value>& args = {}) {
  return dao::detail::Select(pool, sql, args);
}

// "pending", "finished" or "cancelled", from status and whether a cancel
// is recorded: a cancelled message is finished by the operator.
const std::string kStateColumn =
    "case when m.status=0 then 'pending' when exists (select 1 from operator_action a"
    " where a.message_id=m.id and a.action='cancel') then 'cancelled' else 'finished' end";

// The order here is the positional contract for ToMessageRow: 0 id, 1 sys_name, 2 pasture_id, 3
// service_id, 4 created, 5 updated, 6 state, 7 push_count, 8 target. ReadMessage appends
// msg_content as index 9.
const std::string kMessageColumns = "m.id, m.sys_name, m.pasture_id, m.service_id, " +
                                    TimeText("m.created_at") + ", " + TimeText("m.updated_at") + ", " +
                                    kStateColumn + ", m.push_count, m.target";

// Cells are read by position, so reordering kMessageColumns means changing these indices too.
MessageRow ToMessageRow(const std::vector<dao::Cell>& r) {
  return MessageRow{CellInteger(r[0]), CellText(r[1]), CellInteger(r[2]), CellInteger(r[3]),
                    CellText(r[4]),    CellText(r[5]), CellText(r[6]),    CellInteger(r[7]),
                    CellText(r[8])};
}

// Pads to two digits for clock text. For example, 7 gives "07" and 15 gives "15".
std::string TwoDigits(int64_t n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// Pending counts per type come from a correlated subquery that matches a message to its type by
// sys_name, pasture_id and service_id. Due counts come from a second grouped query keyed by type
// id, and the two are merged through a map. The overall due total is taken from service::CountDue
// rather than summed from the per-type figures.
pkg::util::MaybeError ReadTypeLoads(dao::Pool& pool, Overview& out) {
  auto pending = Select(pool,
                        "select mt.id, mt.type_name, mt.sys_name, mt.pasture_id, mt.service_id,"
                        " (select count(*) from message m where m.status=0 and m.sys_name=mt.sys_name"
                        " and m.pasture_id=mt.pasture_id and m.service_id=mt.service_id)"
                        " from message_type mt order by mt.sys_name, mt.pasture_id, mt.service_id, mt.id");
  if (!pending) return pending.Err();
  auto due = Select(pool, std::string("select mt.id, count(distinct m.id) from") + service::kDueJoin +
                              service::kDueWhere + " group by mt.id");
  if (!due) return due.Err();
  std::map<int64_t, int64_t> due_by_type;
  for (const auto& r : due->rows) due_by_type[CellInteger(r[0])] = CellInteger(r[1]);
  for (const auto& r : pending->rows) {
    TypeLoad load{CellInteger(r[0]), CellText(r[1]), CellText(r[2]), CellInteger(r[3]), CellInteger(r[4]),
                  CellInteger(r[5]), due_by_type[CellInteger(r[0])]};
    out.types.push_back(std::move(load));
  }
  auto totals = Select(pool, "select count(*) from message where status=0");
  if (!totals) return totals.Err();
  // count(*) without group by always yields exactly one row, so rows[0] is present.
  out.pending = CellInteger(totals->rows[0][0]);
  auto due_total = service::CountDue(pool);
  if (!due_total) return due_total.Err();
  out.due = *due_total;
  return std::nullopt;
}

// Sends per clock hour: the current hour and the 23 before it.
pkg::util::MaybeError ReadHours(dao::Pool& pool, Overview& out) {
  // The current time truncated to the start of its hour, for example 14:00:00 when it is 14:37.
  const std::string hour_start = "date_format(now(3),'%Y-%m-%d %H:00:00')";
  // For each send, the value is the number of whole hours between its hour and the current hour: 0
  // for this hour and 23 for the oldest. The window starts 23 hours before the current hour began,
  // which gives 24 buckets.
  auto rows = Select(pool, "select timestampdiff(hour, date_format(last_attempt_at,'%Y-%m-%d %H:00:00'), " +
                               hour_start + "), count(*) from delivery where state='sent' and last_attempt_at >= " +
                               hour_start + " - interval 23 hour group by 1");
  if (!rows) return rows.Err();
  auto clock = Select(pool, "select " + TimeText("now()") + ", hour(now()), minute(now()), second(now())");
  if (!clock) return clock.Err();
  const auto& c = clock->rows[0];
  out.now = CellText(c[0]);
  // Next firing from the database clock. At 14:05:42 the second is at least 30, so the minute
  // becomes 6 and the result is "14:06:30". At 14:59:45 the minute rolls to 60, giving "15:00:30".
  // At 23:59:45 the hour wraps to "00:00:30".
  int64_t hour = CellInteger(c[1]), minute = CellInteger(c[2]), second = CellInteger(c[3]);
  // The scheduler fires at second 30 of every minute.
  if (second >= 30) minute += 1;
  if (minute == 60) {
    minute = 0;
    hour = (hour + 1) % 24;
  }
  out.next_firing = TwoDigits(hour) + ":" + TwoDigits(minute) + ":30";

  // Slots run oldest first: ago 0 fills slot 23 and ago 23 fills slot 0. Values outside 0..23 are
  // ignored, and hours with no sends stay 0.
  std::vector<int64_t> sends(24, 0);
  for (const auto& r : rows->rows) {
    int64_t ago = CellInteger(r[0]);
    if (ago >= 0 && ago < 24) sends[23 - ago] = CellInteger(r[1]);
  }
  // The unadjusted clock hour is used here, not the one bumped for next_firing. With now_hour 14,
  // slot 0 is labelled "15:00" (23 hours ago) and slot 23 is labelled "14:00" (this hour).
  int64_t now_hour = CellInteger(c[1]);
  for (int64_t i = 0; i < 24; ++i) {
    out.hours.push_back({TwoDigits((now_hour + 1 + i) % 24) + ":00", sends[i]});
  }
  return std::nullopt;
}

pkg::util::MaybeError ReadCauses(dao::Pool& pool, Overview& out) {
  // Failed and retrying deliveries of the last 24 hours are grouped by errcode, largest count
  // first with ties ordered by code. max(errmsg) picks one sample message per code.
  auto rows = Select(pool,
                     "select errcode, count(*), max(errmsg) from delivery where state in ('failed','retrying')"
                     " and last_attempt_at >= now(3) - interval 24 hour group by errcode order by 2 desc, 1");
  if (!rows) return rows.Err();
  // The columns are reordered into {code, sample message, count}. A NULL errcode becomes its own
  // cause with no code.
  for (const auto& r : rows->rows) out.causes.push_back({CellOptional(r[0]), CellText(r[2]), CellInteger(r[1])});
  return std::nullopt;
}

// Returns true only for a non-empty run of ASCII digits. The unsigned char cast keeps isdigit
// defined for bytes above 127.
bool Digits(std::string_view text) {
  if (text.empty()) return false;
  for (char ch : text) {
    if (!std::isdigit(static_cast<unsigned char>(ch))) return false;
  }
  return true;
}

}  // namespace

// Turns operator input into datetime text for a bound comparison. The accepted forms are
// "YYYY-MM-DD", "YYYY-MM-DD HH:MM" and "YYYY-MM-DD HH:MM:SS", with 'T' also accepted before the
// time. Missing parts are filled with the start of the period, or with its end when end_of_day is
// set. Any other shape gives nullopt.
std::optional<std::string> SearchTime(std::string_view text, bool end_of_day) {
  // YYYY-MM-DD, then optionally [ T]HH:MM and :SS
  auto part = [&](size_t at, size_t size) { return at + size <= text.size() && Digits(text.substr(at, size)); };
  auto within = [&](size_t at, int low, int high) {
    // Only called on positions that part has already confirmed as two digits.
    int value = (text[at] - '0') * 10 + (text[at + 1] - '0');
    return value >= low && value <= high;
  };
  // part(0, 4) and the size check of 10 run first, so the later character reads all fall within
  // the text. Only the month range 1–12 and the day range 1–31 are checked.
  if (!part(0, 4) || text.size() < 10 || text[4] != '-' || !part(5, 2) || text[7] != '-' || !part(8, 2) ||
      !within(5, 1, 12) || !within(8, 1, 31)) {
    return std::nullopt;
  }
  // The stored times have milliseconds: an end takes in the whole of its
  // last second.
  const char* last = end_of_day ? ".999" : "";
  std::string date(text.substr(0, 10));
  // A date alone becomes "YYYY-MM-DD 00:00:00" as a start, or "YYYY-MM-DD 23:59:59.999" as an end.
  if (text.size() == 10) return date + (end_of_day ? " 23:59:59" : " 00:00:00") + last;
  // A 'T' separator is accepted but written out as a space, since only the digits are copied.
  if ((text[10] != ' ' && text[10] != 'T') || !part(11, 2) || text.size() < 16 || text[13] != ':' || !part(14, 2) ||
      !within(11, 0, 23) || !within(14, 0, 59)) {
    return std::nullopt;
  }
  std::string time(text.substr(11, 5));
  // "HH:MM" input gets ":00" as a start, or ":59.999" as an end.
  if (text.size() == 16) return date + " " + time + (end_of_day ? ":59" : ":00") + last;
  // Anything other than exactly 19 characters is refused, so a trailing fraction or zone fails.
  if (text.size() != 19 || text[16] != ':' || !part(17, 2) || !within(17, 0, 59)) return std::nullopt;
  return date + " " + std::string(text.substr(11, 8)) + last;
}

// On any failure the partly filled Overview is dropped and only the labelled error is returned.
Result<Overview> ReadOverview(dao::Pool& pool) {
  Overview out;
  if (auto err = ReadTypeLoads(pool, out)) return Error("overview: types", *err);
  auto runs = ReadRuns(pool, kOverviewRuns);
  if (!runs) return Error("overview", runs.Err());
  out.runs = std::move(*runs);
  if (auto err = ReadHours(pool, out)) return Error("overview: sends per hour", *err);
  if (auto err = ReadCauses(pool, out)) return Error("overview: failures", *err);
  return out;
}

Result<std::vector<model::http::MessageTypeReq>> ReadTypes(dao::Pool& pool) {
  auto types = dao::Raw<model::http::MessageTypeReq>(
      pool, "select * from message_type order by sys_name, pasture_id, service_id, id");
  if (!types) return Error("types", types.Err());
  return types;
}

// Each set field adds one ANDed condition, and empty strings and nullopt fields are skipped.
// "where 1=1" lets every condition start with " and ". Results come newest id first, capped by the
// bound kListLimit.
Result<std::vector<MessageRow>> SearchMessages(dao::Pool& pool, const MessageFilter& f) {
  // Fixed fragments only; every value is bound.
  std::string sql = "select " + kMessageColumns + " from message m where 1=1";
  std::vector<Value> args;
  auto add = [&](const char* condition, Value value) {
    sql += condition;
    args.push_back(std::move(value));
  };
  if (f.id) add(" and m.id=?", *f.id);
  // The recipient is matched as a JSON string element of the target document. json_quote turns the
  // bound value into JSON text without splicing it.
  if (!f.recipient.empty()) add(" and json_contains(m.target, json_quote(?))", f.recipient);
  if (!f.sys_name.empty()) add(" and m.sys_name=?", f.sys_name);
  if (f.pasture_id) add(" and m.pasture_id=?", *f.pasture_id);
  if (!f.from.empty()) add(" and m.created_at>=?", f.from);
  if (!f.to.empty()) add(" and m.created_at<=?", f.to);
  // The temporary string lives until the end of this full expression, and add copies its text into
  // sql before then, so c_str stays usable.
  if (!f.state.empty()) add((" and " + kStateColumn + "=?").c_str(), f.state);
  sql += " order by m.id desc limit ?";
  args.push_back(kListLimit);
  auto rows = Select(pool, sql, args);
  if (!rows) return Error("search messages", rows.Err());
  std::vector<MessageRow> out;
  for (const auto& r : rows->rows) out.push_back(ToMessageRow(r));
  return out;
}

// The outer Result carries database errors. The inner optional is empty when no message has this
// id. The same one-element args bind the id for the message, deliveries and actions queries.
Result<std::optional<MessageDetail>> ReadMessage(dao::Pool& pool, int64_t id) {
  std::vector<Value> args{id};
  auto rows = Select(pool, "select " + kMessageColumns + ", m.msg_content from message m where m.id=?", args);
  if (!rows) return Error("message", rows.Err());
  if (rows->rows.empty()) return std::optional<MessageDetail>();
  MessageDetail out;
  out.row = ToMessageRow(rows->rows[0]);
  // Index 9 is msg_content, appended after the nine kMessageColumns.
  out.content = CellText(rows->rows[0][9]);

  std::vector<Value> keys{out.row.sys_name, out.row.pasture_id, out.row.service_id};
  // select * rows are mapped onto MessageTypeReq by RowsToRecords. Among several matching types
  // the lowest id wins, and when none matches, out.type stays unset.
  auto type = dao::detail::Select(
      pool, "select * from message_type where sys_name=? and pasture_id=? and service_id=? order by id limit 1", keys);
  if (!type) return Error("message type", type.Err());
  auto types = dao::RowsToRecords<model::http::MessageTypeReq>(*type);
  if (!types) return Error("message type", types.Err());
  if (!types->empty()) out.type = (*types)[0];

  auto deliveries = Select(pool,
                           "select openid, push_no, state, attempts, errcode, errmsg, platform_msgid, " +
                               TimeText("next_attempt_at") + ", " + TimeText("first_attempt_at") + ", " +
                               TimeText("last_attempt_at") +
                               " from delivery where message_id=? order by push_no, openid",
                           args);
  if (!deliveries) return Error("deliveries", deliveries.Err());
  for (const auto& r : deliveries->rows) {
    out.deliveries.push_back({CellText(r[0]), CellInteger(r[1]), CellText(r[2]), CellInteger(r[3]),
                              CellOptional(r[4]), CellText(r[5]), CellText(r[6]), CellText(r[7]),
                              CellText(r[8]), CellText(r[9])});
  }
  auto actions = Select(pool,
                        "select action, openid, push_no, state, errcode, errmsg, " + TimeText("requested_at") +
                            ", " + TimeText("done_at") + " from operator_action where message_id=? order by id",
                        args);
  if (!actions) return Error("operator actions", actions.Err());
  for (const auto& r : actions->rows) {
    out.actions.push_back({CellText(r[0]), CellText(r[1]), CellInteger(r[2]), CellText(r[3]), CellOptional(r[4]),
                           CellText(r[5]), CellText(r[6]), CellText(r[7])});
  }
  return std::optional<MessageDetail>(std::move(out));
}

Result<std::vector<RunRow>> ReadRuns(dao::Pool& pool, int64_t limit) {
  std::vector<Value> args{limit};
  // The duration is computed in SQL as microseconds integer-divided by 1000, which gives whole
  // milliseconds. id desc breaks ties between runs with equal start times, so the order is stable.
  auto rows = Select(pool,
                     "select instance, " + TimeText("started_at") +
                         ", timestampdiff(microsecond, started_at, ended_at) div 1000,"
                         " due, claimed, sent, failed, skipped from job_run order by started_at desc, id desc limit ?",
                     args);
  if (!rows) return Error("runs", rows.Err());
  std::vector<RunRow> out;
  for (const auto& r : rows->rows) {
    out.push_back({CellText(r[0]), CellText(r[1]), CellInteger(r[2]), CellInteger(r[3]), CellInteger(r[4]),
                   CellInteger(r[5]), CellInteger(r[6]), CellInteger(r[7])});
  }
  return out;
}

// Records a pending retry only for a delivery that exists and is in state 'failed'. Returns true
// when a row was inserted. It returns false when there is no such failed delivery or a retry for
// it is already pending.
Result<bool> RequestRetry(dao::Pool& pool, int64_t message_id, const std::string& openid, int64_t push_no) {
  std::vector<Value> args{message_id, openid, push_no};
  // One statement: a second click while a retry is pending adds nothing.
  auto done = pool.Run([&](dao::Connection& conn) {
    return conn.Exec(
        "insert into operator_action (message_id,action,openid,push_no,state,requested_at)"
        " select d.message_id,'retry',d.openid,d.push_no,'pending',now(3) from delivery d"
        " where d.message_id=? and d.openid=? and d.push_no=? and d.state='failed'"
        " and not exists (select 1 from operator_action a where a.message_id=d.message_id"
        " and a.openid=d.openid and a.push_no=d.push_no and a.action='retry' and a.state='pending')",
        args);
  });
  if (!done) return Error("retry", done.Err());
  return done->affected > 0;
}

// Returns true when the message was cancelled. It returns false when the message is not pending
// (status≠0), or when its claim has not yet expired, meaning a run holds it.
Result<bool> CancelMessage(dao::Pool& pool, int64_t message_id) {
  std::vector<Value> args{message_id};
  // The finish, its record and the end of the message's pending retries go
  // together. A message a run holds now is being sent: refused, to be
  // tried again once the run is over.
  auto done = pool.Run([&](dao::Connection& conn) -> Result<bool> {
    // A session whose transaction could not be ended is not lent again.
    auto abandon = [&conn] {
      // Begin and Commit signal failure with a truthy value, and Rollback's truthy result is
      // treated the same way. A failed rollback marks the connection broken.
      if (!conn.Broken() && conn.Rollback()) conn.MarkBroken();
    };
    if (auto err = conn.Begin()) return *err;
    auto finished = conn.Exec(
        "update message set status=1 where id=? and status=0"
        " and (claim_expires_at is null or claim_expires_at<=now(3))",
        args);
    // affected==0 means the message is already finished or still claimed. The transaction is
    // rolled back and false is returned, with no action recorded.
    if (!finished || finished->affected == 0) {
      abandon();
      if (!finished) return finished.Err();
      return false;
    }
    // Retries still under an unexpired claim stay pending. The cancel record is written as already
    // done, at the same now(3) as its request.
    for (const char* sql : {"update operator_action set state='cancelled', done_at=now(3) where message_id=?"
                            " and action='retry' and state='pending'"
                            " and (claim_expires_at is null or claim_expires_at<=now(3))",
                            "insert into operator_action (message_id,action,state,requested_at,done_at)"
                            " values (?,'cancel','done',now(3),now(3))"}) {
      if (auto step = conn.Exec(sql, args); !step) {
        abandon();
        return step.Err();
      }
    }
    if (auto err = conn.Commit()) {
      abandon();
      return *err;
    }
    return true;
  });
  if (!done) return Error("cancel", done.Err());
  return done;
}

}  // namespace wxnotice::apiserver::admin
