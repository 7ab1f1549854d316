#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiserver/dao/pool.h"
#include "apiserver/model/message_type.h"
#include "pkg/util/error.h"

// What the operators' pages read from the database. Times are read as
// "YYYY-MM-DD HH:MM:SS" texts in the database's zone; statements bind every
// value that comes from a request.
namespace wxnotice::apiserver::service {

struct TypeLoad {
  int64_t type_id = 0;
  std::string type_name, sys_name;
  int64_t pasture_id = 0, service_id = 0;
  int64_t pending = 0;  // messages of the type's keys not finished
  int64_t due = 0;      // of those, due now and free
};

struct RunRow {
  int64_t id = 0;
  std::string instance, started_at;
  int64_t duration_ms = 0, due = 0, claimed = 0, sent = 0, failed = 0, skipped = 0;
};

struct HourSends {
  std::string hour;  // "HH:00"
  int64_t sends = 0;
};

struct FailureCause {
  std::optional<int64_t> errcode;  // none: no answer of the platform
  std::string example;             // the error text of one of them
  int64_t count = 0;
};

struct Overview {
  std::string now;          // the database's clock
  std::string zone;         // the database session's offset from UTC, "+08:00"
  int64_t due = 0, pending = 0;
  std::vector<TypeLoad> types;
  std::vector<RunRow> runs;        // the latest first
  std::vector<HourSends> hours;    // the last 24 clock hours, oldest first
  std::vector<FailureCause> causes;  // of the last 24 hours, the commonest first
};

struct MessageFilter {
  std::optional<int64_t> id, pasture_id;
  std::string recipient, sys_name;
  std::string state;     // "", "pending", "finished" or "cancelled"
  std::string from, to;  // "YYYY-MM-DD" or "YYYY-MM-DD HH:MM[:SS]"; created_at
};

struct MessageRow {
  int64_t id = 0;
  std::string sys_name;
  int64_t pasture_id = 0, service_id = 0;
  std::string created_at, updated_at;
  std::string state;  // "pending", "finished" or "cancelled"
  int64_t push_count = 0;
  std::string target;  // the recipients, a JSON array as stored
};

struct DeliveryRow {
  int64_t id = 0;
  std::string openid;
  int64_t push_no = 0;
  std::string state;
  int64_t attempts = 0;
  std::optional<int64_t> errcode;
  std::string errmsg, platform_msgid, next_attempt_at, first_attempt_at, last_attempt_at;
};

struct ActionRow {
  std::string action;  // "retry" or "cancel"
  std::string openid;
  int64_t push_no = 0;
  std::string state;  // "pending", "sent", "failed" or "done"
  std::optional<int64_t> errcode;
  std::string errmsg, requested_at, done_at;
};

// Where a page of a list newest first begins: with neither, at the newest
// row; else just older than the row `before`, or just newer than the row
// `after` (ids of the list's rows).
struct Cursor {
  std::optional<int64_t> before, after;
};

// One page of a list, newest first, and whether rows lie beyond either end.
template <class Row>
struct ListPage {
  std::vector<Row> rows;
  bool older = false, newer = false;
};

struct MessageDetail {
  MessageRow row;
  std::string content;  // the content document, JSON as stored
  std::optional<model::MessageType> type;
  ListPage<DeliveryRow> deliveries;  // the latest written first
  std::vector<ActionRow> actions;    // the oldest first
  std::string zone;                  // as in Overview
};

// Rows on one page of a list.
inline constexpr int64_t kPageSize = 200;
inline constexpr int64_t kOverviewRuns = 10;

// A time of a search as the database takes it ("YYYY-MM-DD HH:MM:SS"),
// from "YYYY-MM-DD", "YYYY-MM-DD HH:MM[:SS]" or "YYYY-MM-DDTHH:MM[:SS]"
// (a date alone: its start; with end_of_day the last millisecond of the
// day, minute or second given); nullopt for any other text or a field out
// of its range.
std::optional<std::string> SearchTime(std::string_view text, bool end_of_day);

// The operators' reads, over the tables of the other components.
class OperatorViews {
 public:
  explicit OperatorViews(dao::Pool& db) : pool_(db) {}

  // The overview page: load by type, the latest runs, sends and failures.
  pkg::util::Result<Overview> ReadOverview() const;
  // Every message type, by keys.
  pkg::util::Result<std::vector<model::MessageType>> ReadTypes() const;

  // The database session's offset from UTC now, "+08:00" or "-05:00".
  pkg::util::Result<std::string> ReadZone() const;

  // A page of the messages matching filter (times already through
  // SearchTime), newest first. A recipient is looked up in message_recipient,
  // so the search reads that recipient's messages only.
  pkg::util::Result<ListPage<MessageRow>> SearchMessages(const MessageFilter& filter,
                                                         const Cursor& cursor = {}) const;
  // One message with a page of its delivery records; nullopt when there is
  // none of that id.
  pkg::util::Result<std::optional<MessageDetail>> ReadMessage(int64_t id, const Cursor& deliveries = {}) const;
  // The latest `limit` runs by start.
  pkg::util::Result<std::vector<RunRow>> ReadRuns(int64_t limit) const;
  // A page of the runs, the latest recorded first.
  pkg::util::Result<ListPage<RunRow>> ReadRunsPage(const Cursor& cursor) const;

 private:
  dao::Pool& pool_;
};

}  // namespace wxnotice::apiserver::service
