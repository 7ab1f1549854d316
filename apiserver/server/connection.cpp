#include "apiserver/server/connection.h"

#include <poll.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include "apiserver/model/http/response.h"
#include "apiserver/server/request_head.h"
#include "apiserver/server/unavailable.h"
#include "pkg/log/log.h"
#include "pkg/util/json.h"

namespace wxnotice::apiserver::server {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

constexpr size_t kReadChunk = 4096;
constexpr size_t kLargestRead = 64 * 1024;
constexpr size_t kKeptBufferBytes = 64 * 1024;
// How long a closing connection is drained so that the client reads the
// answer before the close instead of a reset.
constexpr auto kLingerTime = std::chrono::seconds(1);

// "Mon, 02 Jan 2006 15:04:05 GMT", formatted at most once a second.
const std::string& HttpDate() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm utc{};
    gmtime_r(&now, &utc);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday],
                  utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                  utc.tm_sec);
    text = buffer;
    last = now;
  }
  return text;
}

// A header value cannot end the header block early.
void AppendHeaderLine(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out += ": ";
  size_t start = out.size();
  out.append(value);
  // One pass: find_first_of would call memchr for every character.
  for (size_t i = start; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
  out += "\r\n";
}

// Appends the answer as it goes on the wire. The server owns the framing headers:
// Content-Length (none for 1xx, 204 and 304) and Connection.
void Serialize(const ResponseWriter::Answer& answer, unsigned version, bool keep_alive, bool head,
               std::string& out) {
  out.reserve(512 + answer.body.size());
  out += "HTTP/1.1 ";
  out += std::to_string(answer.status);
  out += ' ';
  auto status = http::int_to_status(static_cast<unsigned>(answer.status));
  if (status == http::status::unknown) {
    out += "status code " + std::to_string(answer.status);
  } else {
    out.append(http::obsolete_reason(status));
  }
  out += "\r\n";
  for (const auto& field : answer.header) {
    if (field.name == "Content-Length" || field.name == "Connection" ||
        field.name == "Transfer-Encoding") {
      continue;
    }
    AppendHeaderLine(out, field.name, field.value);
  }
  if (!answer.header.Has("Date")) AppendHeaderLine(out, "Date", HttpDate());
  if (BodyAllowedForStatus(answer.status)) {
    AppendHeaderLine(out, "Content-Length", std::to_string(answer.body.size()));
  }
  if (!keep_alive) {
    AppendHeaderLine(out, "Connection", "close");
  } else if (version < 11) {
    AppendHeaderLine(out, "Connection", "keep-alive");
  }
  out += "\r\n";
  if (!head) out += answer.body;
}

ResponseWriter::Answer PlainAnswer(int status, std::string body) {
  ResponseWriter::Answer answer;
  answer.status = status;
  answer.header.Set("Content-Type", "text/plain; charset=utf-8");
  answer.body = std::move(body);
  return answer;
}

ResponseWriter::Answer BodyTooLargeAnswer() {
  model::http::Response envelope{false, 413, "request body too large", {}};
  ResponseWriter::Answer answer;
  answer.status = 413;
  answer.header.Set("Content-Type", std::string(kJsonContentType));
  pkg::util::AppendJson(answer.body, envelope);
  return answer;
}

// An engine without the recovery layer may let an exception out; the
// connection is then closed rather than left without an answer.
void ServeSafely(const Engine& engine, Context& context) {
  try {
    engine.ServeHTTP(context);
  } catch (...) {
    context.DropConnection();
  }
}

// Whether the client has closed its side of the connection (or it broke):
// an answer would reach nobody. Asked from a worker while the connection's
// own thread waits for the handler; the descriptor is not closed while a
// handler may ask (see Session::Close).
bool PeerClosed(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool IsQuietEnd(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == http::error::partial_message ||
         ec == net::error::eof || ec == net::error::connection_reset ||
         ec == net::error::operation_aborted;
}

class Session : public Drainable, public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const Engine& engine, const ServeOptions& options, Lanes lanes,
          ConnectionSet& connections)
      : socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        engine_(engine),
        options_(options),
        lanes_(lanes),
        connections_(connections) {}
  ~Session() override { connections_.Remove(this); }

  void Start() {
    net::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->ReadHeader(); });
  }

  void StartDrain() override {
    net::dispatch(socket_.get_executor(), [self = shared_from_this()] {
      // Waiting for a request that has not begun: nothing is lost by closing.
      if (self->awaiting_request_ && self->buffer_.size() == 0) self->Close();
    });
  }

 private:
  using Clock = std::chrono::steady_clock;

  // The connection is closed when the deadline passes. Moving it costs no
  // timer operation unless it moves earlier than the timer's expiry; a
  // timer that fires early just waits again for the later deadline.
  void SetDeadline(std::chrono::milliseconds limit) {
    deadline_ = Clock::now() + limit;
    if (timer_armed_ && timer_.expiry() <= deadline_) return;
    ArmTimer();
  }

  void ClearDeadline() { deadline_ = Clock::time_point::max(); }

  void ArmTimer() {
    timer_armed_ = true;
    timer_.expires_at(deadline_);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec == net::error::operation_aborted) return;  // replaced by an earlier expiry
      self->timer_armed_ = false;
      if (self->closed_ || self->deadline_ == Clock::time_point::max()) return;
      if (Clock::now() >= self->deadline_) return self->Close();
      self->ArmTimer();
    });
  }

  // Kept alive with nothing buffered: wait up to the idle time for the
  // first bytes of the next request.
  void WaitForRequest() {
    if (buffer_.size() == 0 && buffer_.capacity() > kKeptBufferBytes) buffer_.shrink_to_fit();
    SetDeadline(options_.idle_timeout);
    awaiting_request_ = true;
    socket_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              // Closed by a drain or the idle time while these bytes
                              // came in: the request is dropped, never served.
                              if (ec || self->closed_) return self->Close();
                              self->buffer_.commit(n);
                              self->ReadHeader();
                            });
  }

  void ReadHeader() {
    awaiting_request_ = true;
    head_ = false;
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(options_.max_body_bytes);
    parser_->eager(false);  // stop at the end of the header
    SetDeadline(options_.read_header_timeout);
    Parse(Until::kHeader);
  }

  void OnHeader(beast::error_code ec) {
    awaiting_request_ = false;
    if (ec) return OnReadError(ec);
    const auto& message = parser_->get();
    version_ = message.version();
    head_ = message.method() == http::verb::head;
    if (auto length = parser_->content_length(); length && *length > options_.max_body_bytes) {
      return Send(BodyTooLargeAnswer(), false);
    }
    if (parser_->is_done()) return Dispatch();
    SetDeadline(options_.idle_timeout);
    if (message.version() >= 11 && beast::iequals(message[http::field::expect], "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(socket_, net::buffer(kContinue),
                       [self = shared_from_this()](beast::error_code ec, size_t) {
                         if (ec || self->closed_) return self->Close();
                         self->ReadBody();
                       });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    parser_->eager(true);
    Parse(Until::kMessage);
  }

  enum class Until { kHeader, kMessage };

  // Feeds what is buffered to the parser, reading more while it needs more,
  // until the header or the whole message is in. The parser throws for a
  // field it cannot hold (64 KiB or more); that is a header over the limit
  // like any other, answered here.
  void Parse(Until until) {
    if (closed_) return;  // a request read before a close is not served
    auto finished = [&] {
      return until == Until::kHeader ? parser_->is_header_done() : parser_->is_done();
    };
    while (!finished()) {
      if (buffer_.size() == 0) return ReadMore(until);
      beast::error_code ec;
      size_t used = 0;
      try {
        used = parser_->put(buffer_.data(), ec);
      } catch (const std::length_error&) {
        ec = http::error::header_limit;
      }
      buffer_.consume(used);
      if (ec == http::error::need_more) return ReadMore(until);
      if (ec) return until == Until::kHeader ? OnHeader(ec) : OnReadError(ec);
    }
    if (until == Until::kHeader) return OnHeader({});
    Dispatch();
  }

  void ReadMore(Until until) {
    if (buffer_.size() >= buffer_.max_size()) return OnReadError(http::error::buffer_overflow);
    socket_.async_read_some(
        buffer_.prepare(beast::read_size(buffer_, kLargestRead)),
        [self = shared_from_this(), until](beast::error_code ec, size_t n) {
          if (ec == net::error::eof) {
            ec = self->parser_->got_some() ? http::error::partial_message
                                           : http::error::end_of_stream;
          }
          if (ec) return until == Until::kHeader ? self->OnHeader(ec) : self->OnReadError(ec);
          self->buffer_.commit(n);
          self->Parse(until);
        });
  }

  void OnReadError(const beast::error_code& ec) {
    if (closed_) return;  // the deadline passed
    if (ec == http::error::body_limit) return Send(BodyTooLargeAnswer(), false);
    if (ec == http::error::header_limit) {
      return Send(PlainAnswer(431, "431 Request Header Fields Too Large"), false);
    }
    if (IsQuietEnd(ec) ||
        ec.category() != http::make_error_code(http::error::bad_target).category()) {
      return Close();
    }
    Send(PlainAnswer(400, "400 Bad Request"), false);
  }

  void Dispatch() {
    if (closed_) return;
    ClearDeadline();  // the handler's time is not the client's
    auto message = parser_->release();
    parser_.reset();
    keep_alive_ = message.keep_alive();
    if (message.method() == http::verb::options && message.target() == "*") {
      return Send(ResponseWriter::Answer{}, keep_alive_);
    }
    auto request = ToRequest(message);
    if (!request) return Send(PlainAnswer(400, "400 Bad Request"), false);
    auto context = std::make_shared<Context>(std::move(*request));
    context->SetRemoteAddress(RemoteAddress());
    Lane lane = engine_.LaneOf(*context);
    serving_ = true;
    context->SetClientGone([weak = weak_from_this(), fd = socket_.native_handle()] {
      auto self = weak.lock();
      return !self || self->server_closed_ || PeerClosed(fd);
    });
    context->SetDeferrer([this, weak = std::weak_ptr<Context>(context)] {
      return Deferral(weak.lock());  // asked while the handler runs: the context lives
    });
    // Requests for the database (on its lane, and the posts an inline
    // handler hands to the batch store) hold their bodies' bytes until the
    // answer is written (Respond); beyond the budget they are refused.
    const bool database = lane == Lane::kDatabase;
    if (database || (lane == Lane::kInline && !context->Body().empty())) {
      body_hold_ = lanes_.database_bodies.Hold(context->Body().size());
      if (!body_hold_) return Refuse(context, "the bodies waiting for the database fill their limit");
    }
    chain_running_ = true;
    if (lane == Lane::kInline) {
      ServeSafely(engine_, *context);  // quick answers never wait for a pool
      return ChainReturned(context);
    }
    auto task = [self = shared_from_this(), context, database, queued = std::chrono::steady_clock::now()] {
      // A client that gave up while the request waited gets no work done;
      // one that waited in the queue longer than a connection may be waited
      // for gets the answer it would get from the pool.
      auto wait = database ? self->options_.database_wait : std::chrono::milliseconds::zero();
      if (context->ClientGone()) {
        context->DropConnection();
      } else if (wait.count() > 0 && std::chrono::steady_clock::now() - queued > wait) {
        try {
          self->engine_.ServeInstead(*context, Unavailable);
        } catch (...) {
          context->DropConnection();
        }
      } else {
        ServeSafely(self->engine_, *context);
      }
      net::post(self->socket_.get_executor(), [self, context] { self->ChainReturned(context); });
    };
    WorkerPool& pool = database ? lanes_.database : lanes_.workers;
    if (pool.Post(std::move(task))) return;
    Refuse(context, "the database lane is full");
  }

  // Answers 503 (the database's outage answer) without running the handler.
  void Refuse(const std::shared_ptr<Context>& context, const char* why) {
    body_hold_.reset();
    pkg::log::Errorf("http: %s %s answered 503: %s", context->Method(), context->Path(), why);
    chain_running_ = true;
    try {
      engine_.ServeInstead(*context, Unavailable);
    } catch (...) {
      context->DropConnection();
    }
    ChainReturned(context);
  }

  // The peer's address, asked of the socket once for all its requests.
  const std::string& RemoteAddress() {
    if (!remote_address_) {
      beast::error_code ec;
      auto peer = socket_.remote_endpoint(ec);
      remote_address_ = ec ? std::string() : peer.address().to_string();
    }
    return *remote_address_;
  }

  // On the connection's strand once the handler chain has returned: the
  // answer goes out now, or when the deferred answer comes back.
  void ChainReturned(const std::shared_ptr<Context>& context) {
    chain_running_ = false;
    if (!context->Deferred()) return Respond(*context);
    if (!early_answer_) return;
    Context::Answer answer = std::move(*early_answer_);
    early_answer_.reset();
    Resume(*context, answer);
  }

  // The function that a deferring handler hands on: it brings the answer
  // back to the connection's strand, once. When it is dropped uncalled, the
  // connection is closed, so that no client waits for ever.
  Context::Deferral Deferral(std::shared_ptr<Context> context) {
    struct Handback {
      Handback(std::shared_ptr<Session> session, std::shared_ptr<Context> context)
          : session(std::move(session)), context(std::move(context)) {
        this->session->lanes_.deferred.Begin();
      }
      ~Handback() {
        if (!called) Post([](Context& c) { c.DropConnection(); });
        session->lanes_.deferred.End();  // the loop has what it needs
      }
      void Post(Context::Answer answer) {
        called = true;
        net::post(session->socket_.get_executor(),
                  [session = session, context = context, answer = std::move(answer)]() mutable {
                    if (session->chain_running_) {
                      session->early_answer_ = std::move(answer);
                      return;
                    }
                    session->Resume(*context, answer);
                  });
      }
      std::shared_ptr<Session> session;
      std::shared_ptr<Context> context;
      bool called = false;
    };
    auto handback = std::make_shared<Handback>(shared_from_this(), std::move(context));
    return [handback](Context::Answer answer) {
      if (!handback->called) handback->Post(std::move(answer));
    };
  }

  void Resume(Context& context, const Context::Answer& answer) {
    try {
      answer(context);
    } catch (...) {
      context.DropConnection();
    }
    Respond(context);
  }

  void Respond(Context& context) {
    body_hold_.reset();
    context.Finish();
    serving_ = false;
    if (closed_) return CloseDescriptor();
    if (context.Dropped()) return Close();
    auto answer = context.Writer().Finish();
    Send(std::move(answer), keep_alive_);
  }

  void Send(ResponseWriter::Answer answer, bool keep_alive) {
    keep_alive = keep_alive && !connections_.Draining();
    out_.clear();  // keeps its capacity for the next answer
    Serialize(answer, version_, keep_alive, head_, out_);
    SetDeadline(options_.idle_timeout);  // for a client that does not read
    net::async_write(socket_, net::buffer(out_),
                     [self = shared_from_this(), keep_alive](beast::error_code ec, size_t) {
                       if (ec) return self->Close();
                       if (!keep_alive) return self->Linger();
                       if (self->buffer_.size() > 0) return self->ReadHeader();  // pipelined
                       self->WaitForRequest();
                     });
  }

  // Ends sending, then reads and drops what the client still sends (the
  // body of a refused request) until it closes or the linger time passes.
  void Linger() {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    SetDeadline(std::chrono::duration_cast<std::chrono::milliseconds>(kLingerTime));
    Drain();
  }

  void Drain() {
    buffer_.clear();
    socket_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (ec) return self->Close();
                              self->Drain();
                            });
  }

  // While a handler runs the descriptor stays open (shut down both ways), so
  // that its "client still waiting" check never polls a number the system
  // may already have given to another connection.
  void Close() {
    if (closed_) return;
    closed_ = true;
    server_closed_ = true;
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    if (!serving_) CloseDescriptor();
    timer_.cancel();
  }

  void CloseDescriptor() {
    beast::error_code ignored;
    socket_.close(ignored);
  }

  tcp::socket socket_;
  net::steady_timer timer_;
  const Engine& engine_;
  const ServeOptions& options_;
  Lanes lanes_;
  std::shared_ptr<void> body_hold_;  // the served request's share of database_bodies
  ConnectionSet& connections_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string out_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool timer_armed_ = false;
  bool closed_ = false;
  std::atomic<bool> server_closed_{false};  // closed_, for handlers on other threads
  bool serving_ = false;  // from dispatching a request until its answer is ready
  unsigned version_ = 11;
  bool keep_alive_ = false;
  bool head_ = false;
  bool awaiting_request_ = false;  // reading a request of which nothing has come yet
  // The handler chain of the request is under way; a deferred answer that
  // comes back meanwhile waits in early_answer_ until it returns.
  bool chain_running_ = false;
  std::optional<Context::Answer> early_answer_;
  std::optional<std::string> remote_address_;
};

}  // namespace

bool ConnectionSet::Add(const std::shared_ptr<Drainable>& connection) {
  std::lock_guard lock(mu_);
  if (draining_) return false;
  open_.emplace(connection.get(), connection);
  return true;
}

void ConnectionSet::Remove(const Drainable* connection) {
  std::lock_guard lock(mu_);
  open_.erase(connection);
  if (open_.empty()) emptied_.notify_all();
}

size_t ConnectionSet::StartDrain() {
  std::vector<std::shared_ptr<Drainable>> open;
  {
    std::lock_guard lock(mu_);
    draining_ = true;
    for (const auto& [key, weak] : open_) {
      if (auto connection = weak.lock()) open.push_back(std::move(connection));
    }
  }
  for (const auto& connection : open) connection->StartDrain();
  return open.size();
}

bool ConnectionSet::Draining() const { return draining_; }

size_t ConnectionSet::Open() const {
  std::lock_guard lock(mu_);
  return open_.size();
}

bool ConnectionSet::WaitEmpty(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mu_);
  return emptied_.wait_until(lock, until, [this] { return open_.empty(); });
}

void ServeConnection(tcp::socket socket, const Engine& engine, const ServeOptions& options,
                     Lanes lanes, ConnectionSet& connections) {
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto session = std::make_shared<Session>(std::move(socket), engine, options, lanes, connections);
  if (connections.Add(session)) session->Start();
}

}  // namespace wxnotice::apiserver::server
