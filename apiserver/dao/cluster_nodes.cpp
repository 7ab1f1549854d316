/*
 * Tracks which cluster node new connections use and checks that node on a connection kept for the
 * purpose, with the dsn's connect, read and write limits capped at one second. Check judges the
 * current node on conn_. When that node is not ready, Check tries the others in list order on
 * fresh connections. At the first ready one it switches current_ and keeps that connection as
 * conn_. mu_ guards current_, so Current can be read while Check runs.
 */
#include "apiserver/dao/cluster_nodes.h"

#include "apiserver/dao/node_state.h"

namespace wxnotice::apiserver::dao {

ClusterNodes::ClusterNodes(Dsn dsn, std::vector<std::string> addresses)
    : dsn_(std::move(dsn)), addresses_(std::move(addresses)) {
  auto lower = [](std::optional<std::chrono::seconds>& limit) {
    // A missing, zero, negative or longer limit becomes one second, and a shorter positive limit
    // is kept.
    if (!limit || limit->count() <= 0 || *limit > std::chrono::seconds(1)) limit = std::chrono::seconds(1);
  };
  lower(dsn_.timeout);
  lower(dsn_.read_timeout);
  lower(dsn_.write_timeout);
}

std::string ClusterNodes::Current() const {
  std::lock_guard lock(mu_);
  return addresses_[current_];
}

bool ClusterNodes::Judge(size_t index, std::unique_ptr<Connection>& conn, std::string& why) {
  if (conn && conn->Broken()) conn.reset();
  if (!conn) {
    Dsn dsn = dsn_;
    dsn.addr = addresses_[index];
    auto opened = Connection::Open(dsn);
    if (!opened) {
      why = opened.Err().Text();
      return false;
    }
    conn = std::move(*opened);
  }
  auto state = ReadNodeState(*conn);
  if (!state) {
    why = state.Err().Text();
    // A connection that could not read the node's state is dropped, so the next judgement reopens
    // it.
    conn.reset();
    return false;
  }
  if (!state->Ready()) {
    why = state->cluster_status + ", " + state->state_comment +
          (state->wsrep_ready ? "" : ", wsrep_ready OFF");
    // The node answered but is not ready. Its connection is kept for the next check.
    return false;
  }
  return true;
}

ClusterNodes::Verdict ClusterNodes::Check() {
  Verdict verdict;
  // Judge runs on conn_ without the lock, which relies on Check having one caller at a time.
  size_t current = [&] {
    std::lock_guard lock(mu_);
    return current_;
  }();
  if (Judge(current, conn_, verdict.why)) {
    verdict.current_ready = true;
    return verdict;
  }
  // Each other node's failure reason is discarded, and verdict.why keeps the reason of the node
  // being left.
  for (size_t i = 0; i < addresses_.size(); ++i) {
    if (i == current) continue;
    std::unique_ptr<Connection> conn;
    std::string why;
    if (!Judge(i, conn, why)) continue;
    std::lock_guard lock(mu_);
    current_ = i;
    conn_ = std::move(conn);
    // from is the node left and to is the new one. When no node is ready, the verdict returns with
    // moved and current_ready false.
    verdict = Verdict{true, true, addresses_[current], addresses_[i], verdict.why};
    return verdict;
  }
  return verdict;
}

}  // namespace wxnotice::apiserver::dao
