#pragma once

#include <cstdint>
#include <string>

#include "apiserver/dao/pool.h"
#include "pkg/util/error.h"

// The rows of table admin_session_ended: sessions signed out before their
// cookies expire. Every instance asks the table, so a sign-out on one ends
// the session on all.
namespace wxnotice::apiserver::admin {

// Whether the session was signed out.
pkg::util::Result<bool> SessionEnded(dao::Pool& pool, const std::string& session_id);

// Records the sign-out of a session whose cookie is valid until expires
// (Unix seconds); signing out twice is no error.
pkg::util::MaybeError EndSession(dao::Pool& pool, const std::string& session_id, int64_t expires);

// Removes up to limit rows whose cookies have expired on every instance's
// clock (kClockSkewSeconds past their end), oldest first; returns how many.
pkg::util::Result<int64_t> DeleteExpiredEndedSessions(dao::Pool& pool, int64_t limit);

}  // namespace wxnotice::apiserver::admin
