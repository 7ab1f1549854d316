#pragma once

#include <string>

#include "apiserver/dao/connection.h"
#include "pkg/util/error.h"

namespace wxnotice::apiserver::dao {

// What a server says of its part in a Galera cluster.
struct NodeState {
  bool galera = false;         // wsrep_on with a provider loaded
  bool wsrep_ready = false;    // wsrep_ready = ON: the node takes statements
  std::string local_state;     // wsrep_local_state: "4" is Synced
  std::string state_comment;   // wsrep_local_state_comment: Synced, Joined, Donor/Desynced…
  std::string cluster_status;  // wsrep_cluster_status: Primary, non-Primary, Disconnected

  // A plain server is ready when it answers; a Galera node while it takes
  // statements and is Synced in the primary component. A node that has
  // just rejoined answers pings and even takes statements (as a donor or
  // while it catches up) before it is Synced.
  bool Ready() const {
    return !galera || (wsrep_ready && local_state == "4" && cluster_status == "Primary");
  }
};

// Reads the node's state with two SHOW statements, which a Galera node
// answers in every state, and, for a node that says it is ready, proves it
// with a causal read (which does not come back, within the connection's
// read limit, from a node cut off from the others). A server without
// Galera (MySQL, or MariaDB with wsrep_on off) reads as a plain one.
// Errors: the connection's.
pkg::util::Result<NodeState> ReadNodeState(Connection& conn);

}  // namespace wxnotice::apiserver::dao
