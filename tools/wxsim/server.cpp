/*
 * A blocking HTTP/1.1 server built on Boost.Beast: Serve accepts connections forever and runs each
 * one in its own detached thread, and Session reads requests until an error occurs or keep-alive
 * ends. Paths under /_sim go to Control, which drives the Platform's test controls and answers at
 * once. Every other path is answered by Platform::Handle after the current latency plus any fault
 * delay, and may hang or be cut short as a fault directs. Flight brackets each such request so
 * that the platform can count the template sends in flight.
 */
#include "tools/wxsim/server.h"

#include <sys/socket.h>

#include <cerrno>
#include <iostream>
#include <optional>
#include <thread>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "tools/wxsim/callback.h"

namespace wxnotice::tools::wxsim {
namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = boost::asio::ip::tcp;

constexpr char kHelp[] = R"(wxsim: a simulator of the official-account platform

Platform endpoints:
  GET  /cgi-bin/token?grant_type=client_credential&appid=..&secret=..
  POST /cgi-bin/message/template/send?access_token=..
  POST /cgi-bin/qrcode/create?access_token=..
  GET  /cgi-bin/showqrcode?ticket=..

Control endpoints:
  GET  /_sim/requests[?path=/cgi-bin/token]  recorded requests, oldest first
  POST /_sim/reset                          forget requests and faults, release hung requests
  POST /_sim/revoke                         invalidate every access token handed out
  POST /_sim/fault                          queue faults: {"path","count","errcode","errmsg",
                                            "status","body","delay_ms","hang","truncate"} or a list
  GET  /_sim/faults                         the faults still queued
  POST /_sim/latency                        {"ms":N}: delay every platform answer by N ms
  POST /_sim/quota                          {"path","limit"}: 45009 after limit accepted calls;
                                            limit -1 lifts it
  GET  /_sim/deliveries                     template messages delivered, oldest first
  GET  /_sim/duplicates                     {"suppressed":[..],"repeated":[..]}
  GET  /_sim/stats                          {"in_flight","max_in_flight","latency_ms",..}
  POST /_sim/callback                       send a signed callback to a service, see README
)";

SimRequest ToSimRequest(const bhttp::request<bhttp::string_body>& req) {
  SimRequest sim;
  sim.method = std::string(req.method_string());
  sim.target = std::string(req.target());
  auto question = sim.target.find('?');
  sim.path = sim.target.substr(0, question);
  if (question != std::string::npos) sim.query = sim.target.substr(question + 1);
  sim.params = ParseQuery(sim.query);
  for (const auto& field : req) {
    std::string name(field.name_string());
    // Header names are lower-cased so that lookups ignore case; when a header repeats, emplace
    // keeps its first value.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    sim.headers.emplace(std::move(name), std::string(field.value()));
  }
  sim.body = req.body();
  return sim;
}

SimResponse JsonReply(unsigned status, const nlohmann::ordered_json& doc) {
  return {status, "application/json; charset=utf-8",
          doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)};
}

SimResponse Control(const SimRequest& request, Platform& platform) {
  const std::string& path = request.path;
  const std::string& method = request.method;
  auto ok = [] { return JsonReply(200, {{"ok", true}}); };
  auto bad = [](const std::string& why) { return JsonReply(400, {{"error", why}}); };
  if (method == "GET" && (path == "/_sim" || path == "/_sim/")) {
    return {200, "text/plain; charset=utf-8", kHelp};
  }
  if (method == "GET" && path == "/_sim/requests") {
    auto filter = request.params.find("path");
    return JsonReply(200, platform.Requests(filter == request.params.end() ? "" : filter->second));
  }
  if (method == "GET" && path == "/_sim/faults") return JsonReply(200, platform.Faults());
  if (method == "GET" && path == "/_sim/deliveries") return JsonReply(200, platform.Deliveries());
  if (method == "GET" && path == "/_sim/duplicates") return JsonReply(200, platform.Duplicates());
  if (method == "GET" && path == "/_sim/stats") return JsonReply(200, platform.Stats());
  if (method == "POST" && path == "/_sim/reset") {
    platform.Reset();
    return ok();
  }
  if (method == "POST" && path == "/_sim/revoke") {
    platform.RevokeTokens();
    return ok();
  }
  // The body is parsed only for the POST orders below; a body that is not JSON reaches SetLatency
  // or SetQuota as a discarded value, which they reject because it is not an object.
  auto order = nlohmann::json::parse(request.body, nullptr, false);
  if (method == "POST" && path == "/_sim/fault") {
    if (order.is_discarded()) return bad("the body is not JSON");
    // A single object counts as a list of one; faults are added in order, and the first bad one
    // returns 400 while the faults before it stay queued.
    for (const auto& one : order.is_array() ? order : nlohmann::json::array({order})) {
      if (auto err = platform.AddFault(one)) return bad(*err);
    }
    return ok();
  }
  if (method == "POST" && (path == "/_sim/latency" || path == "/_sim/quota")) {
    auto err = path == "/_sim/latency" ? platform.SetLatency(order) : platform.SetQuota(order);
    return err ? bad(*err) : ok();
  }
  if (method == "POST" && path == "/_sim/callback") {
    if (order.is_discarded()) return bad("the body is not JSON");
    try {
      return JsonReply(200, SendCallback(order, platform.settings()));
    } catch (const BadCallbackSpec& e) {
      return bad(e.what());
    }
  }
  return JsonReply(404, {{"error", "no control endpoint " + method + " " + path}});
}

void Write(tcp::socket& socket, const SimResponse& sim, unsigned version, bool keep_alive,
           beast::error_code& ec) {
  bhttp::response<bhttp::string_body> res;
  res.version(version);
  res.result(sim.status);
  res.set(bhttp::field::server, "wxsim");
  res.set(bhttp::field::content_type, sim.content_type);
  res.body() = sim.body;
  res.keep_alive(keep_alive);
  // prepare_payload sets Content-Length from the body.
  res.prepare_payload();
  bhttp::write(socket, res, ec);
}

// Announces more body than is sent, then closes: the client's read breaks off.
void WriteTruncated(tcp::socket& socket, const SimResponse& sim) {
  // Example: a 20-byte body is announced as 120 bytes, so the client waits for 100 more and then
  // sees the connection close.
  std::string head = "HTTP/1.1 " + std::to_string(sim.status) + " " +
                     std::string(bhttp::obsolete_reason(bhttp::int_to_status(sim.status))) +
                     "\r\nContent-Type: " + sim.content_type +
                     "\r\nContent-Length: " + std::to_string(sim.body.size() + 100) +
                     "\r\nConnection: close\r\n\r\n";
  beast::error_code ec;
  boost::asio::write(socket, boost::asio::buffer(head + sim.body), ec);
}

bool PeerGone(tcp::socket& socket) {
  char c;
  // Peeks one byte without blocking: 0 means the client closed, while would-block, an interrupted
  // call or pending data all mean it is still connected.
  ssize_t n = ::recv(socket.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

std::string Describe(const Action& action) {
  if (action.hang) return "hang";
  std::string text = std::to_string(action.response.status);
  if (action.delay_ms) text += " after " + std::to_string(action.delay_ms) + " ms";
  if (action.truncate) text += ", truncated";
  return text;
}

// Counts a template send as in flight until its answer is about to be written.
class Flight {
 public:
  Flight(Platform& platform, const std::string& path)
      : platform_(platform), ticket_(platform.EnterFlight(path)) {}
  ~Flight() { Land(); }
  Flight(const Flight&) = delete;
  Flight& operator=(const Flight&) = delete;
  // Land may be called early and then again from the destructor; resetting the ticket makes the
  // second call do nothing.
  void Land() {
    if (ticket_) platform_.LeaveFlight(*ticket_);
    ticket_.reset();
  }

 private:
  Platform& platform_;
  std::optional<uint64_t> ticket_;
};

void Session(tcp::socket socket, Platform& platform) {
  beast::flat_buffer buffer;
  beast::error_code ec;
  while (true) {
    bhttp::request_parser<bhttp::string_body> parser;
    // Bodies up to 32 MiB are accepted; a larger body, a malformed request or the client closing
    // sets ec and ends the session.
    parser.body_limit(32 * 1024 * 1024);
    bhttp::read(socket, buffer, parser, ec);
    if (ec) break;
    auto req = parser.release();
    SimRequest sim = ToSimRequest(req);
    bool keep_alive = req.keep_alive();
    // Control requests are answered without latency and are not recorded, faulted or counted
    // against quotas.
    if (sim.path == "/_sim" || sim.path.starts_with("/_sim/")) {
      Write(socket, Control(sim, platform), req.version(), keep_alive, ec);
    } else {
      Flight flight(platform, sim.path);
      // Latency is read before Handle, so a SetLatency arriving during this request only affects
      // later ones; the wait is the sum, so 200 ms of latency plus a 500 ms fault delay sleeps 700
      // ms.
      int latency_ms = platform.Latency();
      Action action = platform.Handle(sim);
      // The query is left out: it holds the AppSecret or the access token.
      std::cout << "wxsim " << sim.method << " " << sim.path << " -> " << Describe(action)
                << std::endl;
      // Each session has its thread, so waiting here holds up no one else.
      if (latency_ms + action.delay_ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(latency_ms + action.delay_ms));
      if (action.hang) {
        platform.Hang([&] { return PeerGone(socket); });
        // A hung request never gets an answer: once Reset releases it or its client leaves, the
        // connection is closed, and the Flight destructor still lands it.
        break;
      }
      // Landed before the write, so a client that has its answer sees the
      // send no longer in flight.
      flight.Land();
      if (action.truncate) {
        WriteTruncated(socket, action.response);
        // A truncated answer leaves the connection unusable, so the session ends.
        break;
      }
      Write(socket, action.response, req.version(), keep_alive, ec);
    }
    if (ec || !keep_alive) break;
  }
  // Errors from shutdown and close are ignored.
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

}  // namespace

void Serve(tcp::acceptor& acceptor, Platform& platform) {
  while (true) {
    beast::error_code ec;
    tcp::socket socket(acceptor.get_executor());
    acceptor.accept(socket, ec);
    // A failed accept is skipped and the loop keeps accepting.
    if (ec) continue;
    // The detached thread holds the platform by reference, so the Platform must outlive every
    // session; main's Platform does, since Serve never returns.
    std::thread(Session, std::move(socket), std::ref(platform)).detach();
  }
}

}  // namespace wxnotice::tools::wxsim
