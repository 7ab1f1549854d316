#pragma once

#include <cstdint>
#include <string>

#include "apiserver/dao/pool.h"
#include "pkg/util/error.h"

namespace wxnotice::apiserver::service {

// The operators' sessions signed out before their cookies expire (table
// admin_session_ended). Every instance asks the table, so a sign-out on
// one ends the session on all.
class OperatorSessions {
 public:
  // Rows stay until their cookies have expired on every instance's clock:
  // clock_skew_seconds past their end.
  OperatorSessions(dao::Pool& db, int64_t clock_skew_seconds) : pool_(db), clock_skew_seconds_(clock_skew_seconds) {}

  // Whether the session was signed out.
  pkg::util::Result<bool> Ended(const std::string& session_id) const;

  // Records the sign-out of a session whose cookie is valid until expires
  // (Unix seconds); signing out twice is no error.
  pkg::util::MaybeError End(const std::string& session_id, int64_t expires) const;

  // Removes up to limit rows of expired cookies, oldest first; returns how
  // many.
  pkg::util::Result<int64_t> DeleteExpired(int64_t limit) const;

 private:
  dao::Pool& pool_;
  const int64_t clock_skew_seconds_;
};

}  // namespace wxnotice::apiserver::service
