/*
 * Reads, in one query on information_schema, every column of the current database's tables and
 * every function and trigger it has, then compares them with the fixed list kNeeds. Column rows
 * become (table, column) pairs, and every row becomes a (kind, name) pair. Each need is looked up
 * in one set or the other, depending on whether it names a column. The first need not found, in
 * list order, becomes the error that names its migration file; when nothing is missing there is no
 * error.
 */
#include "apiserver/dao/schema_check.h"

#include <set>
#include <string>
#include <utility>

#include "apiserver/dao/operations.h"

namespace wxnotice::apiserver::dao {
namespace {

// kind is read only when column is nullptr; a column need is matched only against table columns,
// whatever its kind.
struct Need {
  const char* table;   // or the name of a function or trigger
  const char* column;  // nullptr: the table alone
  const char* migration;
  const char* kind = "table";
};

// In the order the migrations came: the first missing one is named.
constexpr Need kNeeds[] = {
    {"message", "claimed_by", "0001_delivery"},
    {"message", "claim_expires_at", "0001_delivery"},
    {"delivery", nullptr, "0001_delivery"},
    {"delivery", "next_attempt_at", "0001_delivery"},
    {"idempotency_key", nullptr, "0002_idempotency"},
    {"job_run", nullptr, "0003_job_run"},
    {"operator_action", nullptr, "0003_job_run"},
    {"message", "next_check_at", "0004_next_check"},
    {"message_next_check", nullptr, "0004_next_check", "function"},
    {"message_type_inserted", nullptr, "0004_next_check", "trigger"},
    {"message_type_updated", nullptr, "0004_next_check", "trigger"},
    {"message_rules_changed", nullptr, "0004_next_check", "trigger"},
    {"job_pause", nullptr, "0005_job_pause"},
    {"wx_callback_seen", nullptr, "0006_edges"},
    {"admin_session_ended", nullptr, "0006_edges"},
    {"message_recipient", nullptr, "0007_operator_lists"},
    {"operator_action", "pending_retry", "0007_operator_lists"},
    // without it the recipient index would miss every new message
    {"message_recipient_fill", nullptr, "0007_operator_lists", "trigger"},
};

}  // namespace

pkg::util::MaybeError CheckSchema(Pool& pool) {
  auto rows = Select(
      pool,
      "SELECT 'table', table_name, column_name FROM information_schema.columns WHERE table_schema = DATABASE()"
      " UNION ALL SELECT 'function', routine_name, NULL FROM information_schema.routines"
      " WHERE routine_schema = DATABASE() AND routine_type = 'FUNCTION'"
      " UNION ALL SELECT 'trigger', trigger_name, NULL FROM information_schema.triggers"
      " WHERE trigger_schema = DATABASE()",
      {});
  if (!rows) return pkg::util::Error("check schema", rows.Err());
  std::set<std::pair<std::string, std::string>> columns;
  std::set<std::pair<std::string, std::string>> objects;  // (kind, name)
  for (const auto& row : rows->rows) {
    // Every row also records its table or routine as a (kind, name) object, so a table need is met
    // by any table with at least one column; the set drops the repeats.
    objects.emplace(CellText(row[0]), CellText(row[1]));
    // Function and trigger rows carry NULL in the third column, so only table rows add a column
    // pair.
    if (row[2]) columns.emplace(CellText(row[1]), CellText(row[2]));
  }
  for (const Need& need : kNeeds) {
    bool present = need.column ? columns.contains({need.table, need.column}) : objects.contains({need.kind, need.table});
    if (present) continue;
    // E.g. {"message", "claimed_by", ...} gives "message.claimed_by", and {"message_next_check",
    // nullptr, ..., "function"} gives "the function message_next_check".
    std::string what = need.column ? std::string(need.table) + "." + need.column
                                   : "the " + std::string(need.kind) + " " + need.table;
    return pkg::util::Error("the database lacks " + what + ": apply db/migrations/" +
                            need.migration + ".sql");
  }
  return std::nullopt;
}

}  // namespace wxnotice::apiserver::dao
