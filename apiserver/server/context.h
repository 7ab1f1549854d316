#pragma once

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiserver/server/form.h"
#include "apiserver/server/header.h"
#include "apiserver/server/request.h"
#include "apiserver/server/response_writer.h"
#include "pkg/util/json.h"

namespace wxnotice::apiserver::server {

class Context;

// A handler or middleware; middleware runs the rest of the chain with
// Next().
using HandlerFunc = std::function<void(Context&)>;
using HandlersChain = std::vector<HandlerFunc>;

inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";
inline constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";


// The request context of one request: the request, its answer and the
// position in the handler chain. It lives until the answer is complete;
// one request's handlers run one after another, never at the same time.
class Context {
 public:
  explicit Context(Request request) : request_(std::move(request)) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  const std::string& Method() const { return request_.method; }
  const std::string& Path() const { return request_.path; }
  const std::string& RawQuery() const { return request_.raw_query; }
  // The IP address of the connection's peer (not of a proxy's client);
  // empty when unknown.
  const std::string& RemoteAddress() const { return remote_address_; }
  void SetRemoteAddress(std::string address) { remote_address_ = std::move(address); }
  const HeaderMap& RequestHeader() const { return request_.header; }
  // The first value of a request header, empty when absent.
  std::string GetHeader(std::string_view name) const { return request_.header.Get(name); }
  // The raw request body.
  const std::string& Body() const { return request_.body; }

  // The first value of a query parameter, empty when absent. Pairs that
  // cannot be read are skipped.
  std::string Query(std::string_view name) const;
  // The first value of a form value: from a URL-encoded body of a POST,
  // PUT or PATCH, else from the query, else from a multipart body.
  std::string FormValue(std::string_view name) const;
  // The first value of a field of a URL-encoded or multipart POST body;
  // the query is not looked at (secrets sent there land in access logs).
  std::string PostFormValue(std::string_view name) const;
  // All form values in that order, and the first failure met reading them.
  const ParsedForm& Form() const;

  ResponseWriter& Writer() { return writer_; }
  // Remembers the status until the headers are sent.
  void Status(int code) { writer_.WriteHeader(code); }
  // Sets a response header by its canonical name; an empty value removes it.
  void SetHeader(std::string_view name, std::string value);

  // Answers with value's JSON encoding and "application/json; charset=utf-8".
  // Throws pkg::util::JsonEncodeError for a value JSON cannot hold.
  template <class T>
  void JSON(int code, const T& value) {
    std::string body;
    pkg::util::AppendJson(body, value);
    Data(code, kJsonContentType, body);
  }
  // Answers with text unchanged and "text/plain; charset=utf-8".
  void String(int code, std::string_view text) { Data(code, kTextContentType, text); }
  // Answers with bytes; content_type is set only when none is set yet.
  void Data(int code, std::string_view content_type, std::string_view bytes);

  // Runs the rest of the chain; used by middleware.
  void Next();
  // Stops the chain after the running handler.
  void Abort() { index_ = kAborted; }
  void AbortWithStatus(int code);
  bool IsAborted() const { return index_ >= kAborted; }

  // Closes the connection with no answer at all (the peer is gone).
  void DropConnection() { dropped_ = true; }
  bool Dropped() const { return dropped_; }
  // Whether the client has closed its side of the connection, so that no
  // answer will be read; the connection sets how this is found out.
  bool ClientGone() const { return client_gone_ && client_gone_(); }
  void SetClientGone(std::function<bool()> check) { client_gone_ = std::move(check); }

  // Code that writes a request's answer.
  using Answer = std::function<void(Context&)>;
  // Hands over the answer of a deferred request; callable from any thread,
  // exactly once.
  using Deferral = std::function<void(Answer)>;
  // Lets the handler return before its answer is known, so that no thread
  // waits for it: the answer is written later, on the connection's thread,
  // by the code given to the returned function. The middleware that ran
  // before has returned by then; what it must see of the answer it reads
  // in OnFinish. Only for handlers that the connection allows it (see
  // SetDeferrer); elsewhere this throws std::logic_error.
  Deferral Defer();
  bool Deferred() const { return deferred_; }
  // Set by the connection before the chain runs: makes the deferral.
  void SetDeferrer(std::function<Deferral()> make) { deferrer_ = std::move(make); }

  // Runs fn once the answer is complete, before it is sent; for middleware
  // that reads the answer, deferred or not.
  void OnFinish(Answer fn) { on_finish_.push_back(std::move(fn)); }
  // Runs the OnFinish functions; the connection calls this once.
  void Finish();

  // Starts the chain; the engine calls this once per request. route: the
  // pattern of the route whose chain this is, which outlives the request;
  // empty for the not-found chain.
  void Run(const HandlersChain& chain, std::string_view route = {});
  bool Routed() const { return !route_.empty(); }
  // The matched route's pattern ("/admin/messages/{id}"), empty when none.
  std::string_view Route() const { return route_; }

 private:
  static constexpr size_t kAborted = std::numeric_limits<size_t>::max() / 2;

  Request request_;
  ResponseWriter writer_;
  const HandlersChain* chain_ = nullptr;
  size_t index_ = 0;
  bool dropped_ = false;
  std::string_view route_;
  std::function<bool()> client_gone_;
  std::string remote_address_;
  std::function<Deferral()> deferrer_;
  bool deferred_ = false;
  std::vector<Answer> on_finish_;
  mutable std::optional<ParsedForm> query_;
  mutable std::optional<ParsedForm> form_;
};

}  // namespace wxnotice::apiserver::server
