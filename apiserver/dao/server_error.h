#pragma once

#include "pkg/util/error.h"

namespace wxnotice::apiserver::dao {

// What callers act on among the server's errors, read from an error that
// Connection::Exec or Query returned unwrapped ("Error <number>: ...").

// A unique index already holds the row's key.
bool IsDuplicateKey(const pkg::util::Error& err);
// The server rolled the transaction back to break a deadlock.
bool IsDeadlock(const pkg::util::Error& err);
// The statement lost to another session and may simply be tried again: a
// deadlock or a certification failure (Galera reports both as 1213), a
// lock wait that timed out, or a cluster node that is rejoining.
bool IsConflict(const pkg::util::Error& err);

}  // namespace wxnotice::apiserver::dao
