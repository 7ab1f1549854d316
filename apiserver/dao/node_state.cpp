#include "apiserver/dao/node_state.h"

#include <cctype>
#include <map>

namespace wxnotice::apiserver::dao {
namespace {

// name -> value of a SHOW ... VARIABLES or STATUS result, names in lower case.
pkg::util::Result<std::map<std::string, std::string>> Show(Connection& conn, std::string_view sql) {
  auto rows = conn.QueryText(sql);
  if (!rows) return rows.Err();
  std::map<std::string, std::string> values;
  for (const auto& row : rows->rows) {
    if (row.size() < 2) continue;
    std::string name = CellText(row[0]);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    values[name] = CellText(row[1]);
  }
  return values;
}

}  // namespace

pkg::util::Result<NodeState> ReadNodeState(Connection& conn) {
  auto variables = Show(conn, "SHOW GLOBAL VARIABLES WHERE Variable_name IN ('wsrep_on', 'wsrep_provider')");
  if (!variables) return variables.Err();
  NodeState state;
  auto provider = (*variables)["wsrep_provider"];
  state.galera = (*variables)["wsrep_on"] == "ON" && !provider.empty() && provider != "none";
  if (!state.galera) return state;
  auto status = Show(conn,
                     "SHOW GLOBAL STATUS WHERE Variable_name IN ('wsrep_ready', 'wsrep_local_state', "
                     "'wsrep_local_state_comment', 'wsrep_cluster_status')");
  if (!status) return status.Err();
  state.wsrep_ready = (*status)["wsrep_ready"] == "ON";
  state.local_state = (*status)["wsrep_local_state"];
  state.state_comment = (*status)["wsrep_local_state_comment"];
  state.cluster_status = (*status)["wsrep_cluster_status"];
  if (!state.Ready()) return state;
  // A node frozen for a while and let go still reports itself Synced in the
  // primary component for seconds after the others evicted it. A causal
  // read goes round the cluster and back: it waits until the node learns
  // of its eviction, so it answers only on a node that is truly part of
  // the cluster.
  if (auto read = conn.QueryText("SET STATEMENT wsrep_sync_wait=1 FOR SELECT 1"); !read) return read.Err();
  return state;
}

}  // namespace wxnotice::apiserver::dao
