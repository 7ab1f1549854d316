#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pkg/util/time.h"

namespace wxnotice::apiserver::dao {

// One value that travels to the server as a bound parameter: an integer, a
// text, or a date-time (sent in the connection's zone).
using Value = std::variant<int64_t, std::string, pkg::util::Time>;

// Column = value pairs of a WHERE or SET list; a map, so that statements
// list them in ascending order of column name.
using Conditions = std::map<std::string, Value, std::less<>>;

// One value read back; empty for NULL. Date-times come in the zone of the
// connection's "loc" option.
using Cell = std::optional<Value>;

// A cell read as an integer or a text; NULL or another kind reads as 0 or "".
inline int64_t CellInteger(const Cell& cell) {
  const auto* n = cell ? std::get_if<int64_t>(&*cell) : nullptr;
  return n ? *n : 0;
}
inline std::string CellText(const Cell& cell) {
  const auto* text = cell ? std::get_if<std::string>(&*cell) : nullptr;
  return text ? *text : std::string();
}

// The rows of a result, with the column names as the server gave them.
struct Rows {
  std::vector<std::string> columns;
  std::vector<std::vector<Cell>> rows;
};

// The counts reported for a write.
struct ExecResult {
  int64_t affected = 0;   // rows inserted, or rows changed by an update
  int64_t insert_id = 0;  // the id that an auto-increment column received
};

}  // namespace wxnotice::apiserver::dao
