#pragma once

#include <string>

namespace wxnotice::apiserver::service {

// The condition of a row that no live run holds: it has no claim, or its
// claim's lease has lapsed by the database's clock. table: the row's table
// alias with its dot ("m."), or empty.
inline std::string NotLeased(const std::string& table = "") {
  return " (" + table + "claim_expires_at is null or " + table + "claim_expires_at<=now(3))";
}

}  // namespace wxnotice::apiserver::service
