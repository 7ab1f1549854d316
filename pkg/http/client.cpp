#include "pkg/http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

#include "pkg/http/url.h"

namespace wxnotice::pkg::http {
namespace {

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Like other HTTP clients, never send loopback traffic through a proxy
// named in the environment; the environment's own exceptions still apply.
const std::string& NoProxyList() {
  static const std::string list = [] {
    std::string text;
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
      if (const char* value = std::getenv(name); value && *value) {
        text = value;
        break;
      }
    }
    if (text == "*") return text;
    if (!text.empty()) text += ',';
    return text + "localhost,127.0.0.1,::1";
  }();
  return list;
}

bool IsFollowedRedirect(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

std::string_view TrimLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return line;
}

std::string ToLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// State of one transfer, shared with curl's callbacks.
struct Transfer {
  bool discard_body = false;
  Response response;
  bool has_location = false;
  bool headers_done = false;  // the final answer's headers are complete
  bool stopped = false;       // we ended the transfer after those headers
};

// curl passes every header line of every answer (interim answers,
// redirects, the final one, then trailers) through here.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line = TrimLineEnd(std::string_view(data, n));
  if (line.starts_with("HTTP/")) {  // a new answer begins
    t->response = Response{};
    t->has_location = false;
    t->headers_done = false;
    auto first = line.find(' ');
    if (first != std::string_view::npos) {
      std::string_view rest = line.substr(first + 1);
      std::from_chars(rest.data(), rest.data() + rest.size(), t->response.status_code);
      auto second = rest.find(' ');
      if (second != std::string_view::npos) t->response.reason = rest.substr(second + 1);
    }
    return n;
  }
  if (t->headers_done) return n;  // trailers
  if (line.empty()) {
    long code = t->response.status_code;
    bool interim = code < 200;
    bool redirect = IsFollowedRedirect(code) && t->has_location;
    if (!interim && !redirect) {
      t->headers_done = true;
      if (t->discard_body) {
        t->stopped = true;
        return 0;  // makes curl end the transfer here
      }
    }
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name = ToLower(line.substr(0, colon));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  if (name == "location") t->has_location = true;
  t->response.headers.emplace(std::move(name), std::string(value));
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  static_cast<Transfer*>(user)->response.body.append(data, size * count);
  return size * count;
}

// The calling thread's easy handle, kept between its requests so that its
// connection cache keeps connections to the same peers open (a reused
// connection saves the connect, and the TLS handshake of https). Every
// request sets all of its options again; on return the handle is reset, so
// that it keeps no pointer into the finished request. A nested use on the
// same thread gets a handle of its own.
class LentHandle {
 public:
  LentHandle() {
    thread_local Kept kept;
    if (!kept.busy && kept.handle) {
      kept_ = &kept;
      kept.busy = true;
      handle_ = kept.handle;
    } else {
      handle_ = curl_easy_init();
    }
  }
  ~LentHandle() {
    if (!handle_) return;
    curl_easy_reset(handle_);  // keeps the open connections
    if (kept_) {
      kept_->busy = false;
    } else {
      curl_easy_cleanup(handle_);
    }
  }
  LentHandle(const LentHandle&) = delete;
  LentHandle& operator=(const LentHandle&) = delete;

  explicit operator bool() const { return handle_ != nullptr; }
  CURL* get() const { return handle_; }

 private:
  struct Kept {
    CURL* handle = curl_easy_init();
    bool busy = false;
    ~Kept() {
      if (handle) curl_easy_cleanup(handle);
    }
  };
  Kept* kept_ = nullptr;
  CURL* handle_ = nullptr;
};

// "POST" -> "Post", as the method appears in transport errors.
std::string MethodWord(std::string_view method) {
  std::string word = ToLower(method);
  if (!word.empty()) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
  return word;
}

}  // namespace

std::string StatusLine(long code, const std::string& reason) {
  std::string phrase = reason.empty() ? StatusText(code) : reason;
  std::string text = std::to_string(code);
  if (!phrase.empty()) text += " " + phrase;
  return text;
}

std::string Response::Status() const { return StatusLine(status_code, reason); }

util::Result<Response> Do(const Request& request) {
  auto fail = [&](std::string_view cause) {
    return util::Error(MethodWord(request.method) + " \"" + WithoutQuery(request.url) +
                       "\": " + std::string(cause));
  };
  for (const auto& header : request.headers) {
    if (header.find_first_of("\r\n") != std::string::npos) {
      return fail("invalid header value: " + header.substr(0, header.find(':')));
    }
  }

  InitCurlOnce();
  LentHandle handle;
  if (!handle) return fail("cannot create an HTTP client handle");
  curl_slist* list = nullptr;
  for (const auto& header : request.headers) list = curl_slist_append(list, header.c_str());
  list = curl_slist_append(list, "Expect:");  // no 100-continue round trip
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, curl_slist_free_all);

  Transfer transfer;
  transfer.discard_body = request.discard_body;
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* c = handle.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  auto millis = [](std::chrono::seconds limit) { return std::max(0L, static_cast<long>(limit.count())) * 1000; };
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, millis(request.timeouts.connect));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, millis(request.timeouts.request));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOPROXY, NoProxyList().c_str());
  // A proxy's "200 Connection established" is not the peer's answer.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && transfer.stopped)) {
    return std::move(transfer.response);
  }
  std::string cause = error_text[0] ? std::string(error_text) : curl_easy_strerror(rc);
  if (transfer.headers_done) {  // the answer came but its body broke off
    transfer.response.read_error = util::Error(cause);
    return std::move(transfer.response);
  }
  return fail(cause);
}

std::string StatusText(long code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

}  // namespace wxnotice::pkg::http
