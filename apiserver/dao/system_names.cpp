/*
 * Loads the collation of message_type.sys_name once and then asks the database whether a name
 * equals any of a list, so that names compare the way the column's rows do. Load must succeed
 * before AnyOf can be called. AnyOf returns early on an empty list or a byte-for-byte match;
 * otherwise it sends one SELECT whose IN list binds every candidate.
 */
#include "apiserver/dao/system_names.h"

#include <algorithm>

#include "apiserver/dao/operations.h"

namespace wxnotice::apiserver::dao {

using pkg::util::Error;
using pkg::util::Result;

namespace {

// A collation name from the server goes into the statement's text: it is
// held to what a collation name can be.
bool PlainName(const std::string& name) {
  // An empty name fails here, so Load refuses a missing or NULL collation instead of building a
  // statement with nothing after COLLATE.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

}  // namespace

Result<SystemNames> SystemNames::Load(Pool& pool) {
  auto rows = Select(pool,
                     "SELECT collation_name FROM information_schema.columns WHERE table_schema = "
                     "DATABASE() AND table_name = 'message_type' AND column_name = 'sys_name'",
                     {});
  if (!rows) return Error("read the collation of message_type.sys_name", rows.Err());
  // No row, as when the column is absent from the current schema, reads as "" and is refused
  // below.
  std::string collation = rows->rows.empty() ? "" : CellText(rows->rows[0][0]);
  if (!PlainName(collation)) {
    return Error("message_type.sys_name has no usable collation: \"" + collation + "\"");
  }
  return SystemNames(pool, collation);
}

Result<bool> SystemNames::AnyOf(std::string_view name, const std::vector<std::string>& among) const {
  if (among.empty()) return false;
  if (std::find(among.begin(), among.end(), name) != among.end()) return true;
  // The bound name is cast to utf8mb4 so that COLLATE applies to a string of that character set.
  // For example, among {"farm","FARM"} builds "IN (?,?)" with three arguments, the name first.
  std::string sql = "SELECT CAST(? AS CHAR CHARACTER SET utf8mb4) COLLATE " + collation_ + " IN (";
  std::vector<Value> args{std::string(name)};
  for (size_t i = 0; i < among.size(); ++i) {
    sql += i == 0 ? "?" : ",?";
    args.emplace_back(among[i]);
  }
  sql += ")";
  auto rows = Select(*pool_, sql, args);
  if (!rows) return rows.Err();
  return !rows->rows.empty() && CellInteger(rows->rows[0][0]) != 0;
}

}  // namespace wxnotice::apiserver::dao
