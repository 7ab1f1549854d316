/*
 * Runs the TCP side of the HTTP server. Start resolves and binds the address, then runs one event
 * loop per I/O thread. The acceptor lives on the first loop and hands each accepted socket, in
 * turn, to a strand on one of the loops, where ServeConnection serves it with the worker pool, the
 * database pool and the body budget kept in State. Drain closes the acceptor and starts draining
 * the open connections. Stop releases the loops, and the destructor joins their threads.
 */
#include "apiserver/server/listener.h"

#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "apiserver/server/connection.h"
#include "apiserver/server/worker_pool.h"
#include "pkg/log/log.h"

namespace wxnotice::apiserver::server {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using pkg::util::Error;
using pkg::util::Result;

struct Listener::State {
  State(const Engine& engine, ServeOptions options, size_t io_threads)
      : engine(engine),
        options(options),
        workers(options.max_workers),
        database(options.max_database_requests, options.max_database_queued, std::chrono::seconds(5),
                 options.database_wait),
        database_bodies(options.max_database_body_bytes) {
    for (size_t i = 0; i < io_threads; ++i) {
      // Each loop gets a concurrency hint of one, matching its single thread, and a work guard so
      // that run() keeps waiting while nothing is queued.
      loops.push_back(std::make_unique<net::io_context>(1));
      work.push_back(net::make_work_guard(*loops.back()));
    }
    // The acceptor and its retry timer both belong to the first loop, so their handlers run on
    // that loop's thread.
    acceptor.emplace(*loops.front());
    retry.emplace(*loops.front());
  }

  // Hands out the loops in turn: with three loops, 0, 1, 2, 0 and so on.
  net::io_context& NextLoop() {
    auto& loop = *loops[next_loop];
    next_loop = (next_loop + 1) % loops.size();
    return loop;
  }

  const Engine& engine;
  const ServeOptions options;
  // Before the loops: connections still queued on them leave the set when
  // the loops go.
  ConnectionSet connections;
  // One event loop per I/O thread, each connection on one of them, so the
  // loops share no queue or lock. Declared before everything that runs on
  // them, so they are destroyed last.
  std::vector<std::unique_ptr<net::io_context>> loops;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
  size_t next_loop = 0;
  // Before the pools and after the loops: waits, when destroyed, for the
  // answers still to be posted to the loops.
  DeferredAnswers deferred;
  WorkerPool workers;
  // One thread per request holding or waiting for a connection (a wait
  // bounded by the pool's acquire limit); more wait in its queue while it
  // moves (see ServeOptions).
  WorkerPool database;
  BodyBudget database_bodies;
  std::optional<tcp::acceptor> acceptor;
  std::optional<net::steady_timer> retry;
  std::vector<std::thread> threads;
  std::chrono::milliseconds backoff{0};
};

namespace {

// Every open connection is a file; lift the soft limit to the hard one so
// that a thousand clients fit.
void RaiseOpenFileLimit() {
  rlimit limit{};
  // Nothing changes when the limits cannot be read or the soft limit already equals the hard one;
  // a failing setrlimit is ignored.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

std::string LowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Result<tcp::endpoint> Endpoint(net::io_context& ioc, const std::string& address) {
  // The port follows the last colon, and a host holding colons must be bracketed: "[::1]:8080"
  // gives host ::1 and port 8080, while "::1:8080" fails.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    return Error("listen tcp: address " + address + ": missing port in address");
  }
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return Error("listen tcp: address " + address + ": too many colons in address");
  }
  tcp::resolver resolver(ioc);
  boost::system::error_code ec;
  auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    std::string what = host.empty() ? "tcp/" + port : host;
    return Error("listen tcp " + address + ": lookup " + what + ": " + LowerFirst(ec.message()));
  }
  // An empty host listens on every interface. An IPv6 socket, opened by Listen with v6_only off,
  // also takes IPv4 clients. When no IPv6 socket can be opened, IPv4 alone is used.
  if (host.empty()) {
    // Every interface: IPv6 and IPv4 together where the system has IPv6.
    uint16_t number = results.begin()->endpoint().port();
    tcp::acceptor probe(ioc);
    probe.open(tcp::v6(), ec);
    return ec ? tcp::endpoint(tcp::v4(), number) : tcp::endpoint(tcp::v6(), number);
  }
  // For a named host, an IPv4 address is preferred; otherwise the first result is used.
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) return entry.endpoint();
  }
  return results.begin()->endpoint();
}

std::optional<Error> Listen(tcp::acceptor& acceptor, const tcp::endpoint& endpoint,
                            const std::string& address) {
  boost::system::error_code ec;
  auto fail = [&](const char* step) {
    return Error("listen tcp " + address + ": " + step + ": " + LowerFirst(ec.message()));
  };
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail("socket");
  if (endpoint.address().is_v6()) acceptor.set_option(net::ip::v6_only(false), ec);
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return fail("bind");
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  return std::nullopt;
}

void Accept(Listener::State& state) {
  state.acceptor->async_accept(
      net::make_strand(state.NextLoop()),
      [&state](boost::system::error_code ec, tcp::socket socket) {
        // The acceptor was closed, as Drain does, so accepting stops here.
        if (ec == net::error::operation_aborted) return;
        if (ec) {
          // Out of files or memory for a moment: wait a little, longer each time.
          state.backoff = std::min<std::chrono::milliseconds>(
              std::max<std::chrono::milliseconds>(state.backoff * 2, std::chrono::milliseconds(5)),
              std::chrono::seconds(1));
          pkg::log::Errorf("http: accept error: %v; retrying in %vms", ec.message(),
                           state.backoff.count());
          state.retry->expires_after(state.backoff);
          state.retry->async_wait([&state](boost::system::error_code) { Accept(state); });
          return;
        }
        state.backoff = std::chrono::milliseconds(0);
        // The socket was opened on a strand of the loop chosen above. The next accept is armed
        // only after this one is handed over, so one accept is pending at a time.
        ServeConnection(std::move(socket), state.engine, state.options,
                        Lanes{state.workers, state.database, state.deferred, state.database_bodies}, state.connections);
        Accept(state);
      });
}

void RunIo(net::io_context& ioc) {
  while (true) {
    // An exception escaping a handler is logged and the loop is resumed. run() returning normally,
    // after Stop or once no work remains, ends the thread.
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      pkg::log::Errorf("http: %v", std::string(e.what()));
    }
  }
}

}  // namespace

ServeOptions OptionsFrom(const config::HttpConfig& http, int64_t db_active,
                         std::chrono::milliseconds acquire_timeout) {
  ServeOptions options;
  options.read_header_timeout = std::chrono::seconds(http.ReadHeaderTimeout);
  options.idle_timeout = std::chrono::seconds(http.IdleTimeout);
  // Negative limits from the configuration become zero before the unsigned cast.
  options.max_body_bytes = static_cast<uint64_t>(std::max<int64_t>(http.MaxBodyBytes, 0));
  options.max_database_requests = static_cast<size_t>(config::DatabaseRequestLimit(http, db_active));
  options.database_wait = std::max(acquire_timeout, std::chrono::milliseconds::zero());
  options.max_database_queued = static_cast<size_t>(config::DatabaseQueueLimit(http, db_active));
  options.max_database_body_bytes = static_cast<size_t>(std::max<int64_t>(http.MaxDatabaseBodyBytes, 0));
  return options;
}

Listener::Listener(std::unique_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<Listener>> Listener::Start(const Engine& engine, std::string_view address,
                                                  ServeOptions options) {
  RaiseOpenFileLimit();
  std::string where = address.empty() ? ":80" : std::string(address);
  size_t threads = options.io_threads;
  // hardware_concurrency may report 0, so at least one loop is made.
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  auto state = std::make_unique<State>(engine, options, threads);
  auto endpoint = Endpoint(*state->loops.front(), where);
  if (!endpoint) return endpoint.Err();
  if (auto err = Listen(*state->acceptor, *endpoint, where)) return *err;

  // The first accept is queued before any loop runs; connections that arrive earlier wait in the
  // listen backlog.
  Accept(*state);
  for (auto& loop : state->loops) {
    state->threads.emplace_back([ioc = loop.get()] { RunIo(*ioc); });
  }
  return std::unique_ptr<Listener>(new Listener(std::move(state)));
}

Listener::~Listener() {
  // Stopping first lets each loop's run() return, so the joins below finish.
  Stop();
  for (auto& thread : state_->threads) {
    if (thread.joinable()) thread.join();
  }
}

uint16_t Listener::Port() const {
  boost::system::error_code ec;
  // When the local endpoint cannot be read, the default endpoint gives port 0.
  return state_->acceptor->local_endpoint(ec).port();
}

void Listener::Wait() {
  for (auto& thread : state_->threads) {
    if (thread.joinable()) thread.join();
  }
}

size_t Listener::Drain() {
  // The acceptor and the timer belong to the first loop, so they are closed on its thread.
  // Meanwhile, the connection set starts draining from the caller's thread and its count is
  // returned.
  net::dispatch(*state_->loops.front(), [state = state_.get()] {
    boost::system::error_code ignored;
    state->acceptor->close(ignored);
    state->retry->cancel();
  });
  return state_->connections.StartDrain();
}

bool Listener::WaitDrained(std::chrono::steady_clock::time_point until) {
  return state_->connections.WaitEmpty(until);
}

size_t Listener::OpenConnections() const { return state_->connections.Open(); }

void Listener::Stop() {
  // Dropping the work guards alone would let each loop finish its queued work first; stop() makes
  // run() return at once.
  state_->work.clear();
  for (auto& loop : state_->loops) loop->stop();
}

}  // namespace wxnotice::apiserver::server
