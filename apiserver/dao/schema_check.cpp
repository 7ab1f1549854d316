#include "apiserver/dao/schema_check.h"

#include <set>
#include <string>
#include <utility>

#include "apiserver/dao/operations.h"

namespace wxnotice::apiserver::dao {
namespace {

struct Need {
  const char* table;
  const char* column;  // nullptr: the table alone
  const char* migration;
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
    {"job_pause", nullptr, "0005_job_pause"},
};

}  // namespace

pkg::util::MaybeError CheckSchema(Pool& pool) {
  auto rows = detail::Select(
      pool,
      "SELECT table_name, column_name FROM information_schema.columns WHERE table_schema = DATABASE()",
      {});
  if (!rows) return pkg::util::Error("check schema", rows.Err());
  std::set<std::pair<std::string, std::string>> columns;
  std::set<std::string> tables;
  for (const auto& row : rows->rows) {
    tables.insert(CellText(row[0]));
    columns.emplace(CellText(row[0]), CellText(row[1]));
  }
  for (const Need& need : kNeeds) {
    bool present = need.column ? columns.contains({need.table, need.column}) : tables.contains(need.table);
    if (present) continue;
    std::string what = need.column ? std::string(need.table) + "." + need.column
                                   : "the table " + std::string(need.table);
    return pkg::util::Error("the database lacks " + what + ": apply db/migrations/" +
                            need.migration + ".sql");
  }
  return std::nullopt;
}

}  // namespace wxnotice::apiserver::dao
