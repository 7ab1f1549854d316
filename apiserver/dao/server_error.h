#pragma once

#include "pkg/util/error.h"

namespace wxnotice::apiserver::dao {

// What callers act on among the server's errors, decided by the number
// that errors of Connection (and of every caller wrapping them) carry,
// never by their text.

// A unique index already holds the row's key.
bool IsDuplicateKey(const pkg::util::Error& err);
// The server rolled the transaction back to break a deadlock; on a Galera
// cluster also a transaction that lost certification to another node's.
bool IsDeadlock(const pkg::util::Error& err);
// The transaction lost to a concurrent one and may simply be tried again:
// a deadlock or failed certification (1213), a lock wait past its limit
// (1205), or a cluster node that refused the statement or its commit while
// it was not part of the primary component (1047, 1180).
bool IsConflict(const pkg::util::Error& err);

}  // namespace wxnotice::apiserver::dao
