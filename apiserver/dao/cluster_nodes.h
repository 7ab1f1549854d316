#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apiserver/dao/connection.h"
#include "apiserver/dao/dsn.h"

namespace wxnotice::apiserver::dao {

// The addresses of one cluster's nodes ([db] addresses) and the one that
// new connections go to. They stay with one node while it is ready
// (NodeState::Ready); once it is not, or does not answer, they go to the
// first ready node in the list's order. Staying put rather than going back
// to the first node keeps an instance's writes on one node, where they do
// not conflict with each other.
class ClusterNodes {
 public:
  // dsn gives every setting but the address; addresses are "host:port",
  // at least one. Nodes are judged on a connection of this object's own
  // with limits of a second, so that a frozen node holds up no check for
  // long.
  ClusterNodes(Dsn dsn, std::vector<std::string> addresses);

  // The address new connections go to.
  std::string Current() const;

  // What a check found.
  struct Verdict {
    bool moved = false;
    bool current_ready = false;  // after the move, if any
    std::string from, to;        // addresses, when moved
    std::string why;             // why the node left was not ready: its state or its error
  };
  // Judges the current node and, when it is not ready, moves to the first
  // ready one. One caller at a time (the pool's watcher).
  Verdict Check();

 private:
  // Whether the node at index is ready, on conn (opened when missing or
  // broken, dropped on failure); why not in `why`.
  bool Judge(size_t index, std::unique_ptr<Connection>& conn, std::string& why);

  Dsn dsn_;  // limits lowered to a second
  const std::vector<std::string> addresses_;
  mutable std::mutex mu_;
  size_t current_ = 0;
  std::unique_ptr<Connection> conn_;  // to the current node; Check's alone
};

}  // namespace wxnotice::apiserver::dao
