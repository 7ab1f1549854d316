/*
 * Routes requests to handler chains. Handle copies the middleware registered so far and appends
 * the handler, so Use must come before Handle to reach a route. Exact paths go in one map; paths
 * whose last segment is in braces go in another, keyed by everything up to that slash. Find tries
 * the exact map first. ServeHTTP runs the found chain; else it redirects to the same path with its
 * trailing slash toggled, if that path has a route; else it runs the middleware alone under status
 * 404.
 */
#include "apiserver/server/engine.h"

#include <vector>

#include "pkg/util/text.h"

namespace wxnotice::apiserver::server {
namespace {

constexpr std::string_view kNotFoundBody = "404 page not found";

// What X-Forwarded-Prefix may contribute: its cleaned value, reduced to
// letters, digits, "/" and "-", with repeated slashes folded.
std::string ForwardedPrefix(const Context& c) {
  std::string cleaned = CleanPath(c.GetHeader("X-Forwarded-Prefix"));
  // An absent header cleans to "." and adds no prefix.
  if (cleaned == ".") return {};
  std::string prefix;
  for (char ch : cleaned) {
    bool safe = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                ch == '/' || ch == '-';
    if (!safe) continue;
    // Dropping characters can make slashes meet: a cleaned "/a/%%/b" becomes "/a//b" and is folded
    // to "/a/b".
    if (ch == '/' && !prefix.empty() && prefix.back() == '/') continue;
    prefix += ch;
  }
  return prefix;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t slash = path.find('/', i);
    std::string_view part = path.substr(i, slash == std::string_view::npos ? slash : slash - i);
    i = slash == std::string_view::npos ? path.size() : slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the segment before it. At the root it is dropped ("/../a" gives "/a"), but
      // a relative path keeps leading ones ("../a" stays "../a").
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  // When every segment cancels out, as in "a/..", the result is ".".
  return out.empty() ? "." : out;
}

void Engine::Use(HandlerFunc middleware) { middleware_.push_back(std::move(middleware)); }

void Engine::Handle(std::string method, std::string path, HandlerFunc handler, Lane lane) {
  HandlersChain chain = middleware_;
  chain.push_back(std::move(handler));
  size_t last = path.rfind('/');
  // The last segment must start with "{", end with "}" and be at least two characters long. For
  // example, "/admin/messages/{id}" is stored under "/admin/messages/", and a later route with the
  // same method and prefix replaces it.
  bool param = last != std::string::npos && path.size() > last + 2 && path[last + 1] == '{' &&
               path.back() == '}';
  Route route{std::move(chain), lane, path};
  if (param) {
    param_routes_[{std::move(method), path.substr(0, last + 1)}] = std::move(route);
  } else {
    routes_[{std::move(method), std::move(path)}] = std::move(route);
  }
}

void Engine::Handle(std::string method, std::string path, HandlerFunc handler, LaneChoice choose) {
  HandlersChain chain = middleware_;
  chain.push_back(std::move(handler));
  // Always stored as an exact path; the fixed lane goes unused because LaneOf calls choose.
  Route route{std::move(chain), Lane::kWorker, path, choose};
  routes_[{std::move(method), std::move(path)}] = std::move(route);
}

const Engine::Route* Engine::Find(std::string_view method, std::string_view path) const {
  auto it = routes_.find(std::pair<std::string, std::string>(method, path));
  if (it != routes_.end()) return &it->second;
  size_t last = path.rfind('/');
  // A path that ends in "/" never matches a parameter route. "/admin/messages/7" looks up the
  // prefix "/admin/messages/".
  if (last == std::string_view::npos || last + 1 == path.size()) return nullptr;
  auto param = param_routes_.find(std::pair<std::string, std::string>(method, path.substr(0, last + 1)));
  return param == param_routes_.end() ? nullptr : &param->second;
}

bool Engine::HasRoute(std::string_view method, std::string_view path) const {
  return Find(method, path) != nullptr;
}

Lane Engine::LaneOf(const Context& c) const {
  const Route* route = Find(c.Method(), c.Path());
  // Requests with no route, which get 404s or redirects, run inline.
  if (!route) return Lane::kInline;
  return route->choose ? route->choose(c) : route->lane;
}

void Engine::ServeInstead(Context& c, const HandlerFunc& answer) const {
  HandlersChain chain = middleware_;
  chain.push_back(answer);
  const Route* route = Find(c.Method(), c.Path());
  // Uses the engine's current middleware rather than the route's stored chain, but keeps the
  // pattern so that Route() still reports the match.
  c.Run(chain, route ? std::string_view(route->pattern) : std::string_view());
}

void Engine::ServeHTTP(Context& c) const {
  const std::string& method = c.Method();
  const std::string& path = c.Path();
  if (const auto* route = Find(method, path)) {
    c.Run(route->chain, route->pattern);
    return;
  }
  // CONNECT and "/" are never redirected; otherwise "/a/" is tried as "/a", and "/a" as "/a/".
  if (method != "CONNECT" && path != "/") {
    std::string other = path;
    if (!other.empty() && other.back() == '/') {
      other.pop_back();
    } else {
      other += '/';
    }
    if (Find(method, other)) {
      Redirect(c, other);
      return;
    }
  }
  // Set before the middleware runs, so middleware sees 404 and may change it or answer itself.
  c.Status(404);
  c.Run(middleware_);
  auto& writer = c.Writer();
  if (writer.Written()) return;
  // The not-found body goes out only while the status is still 404; a status changed by middleware
  // is sent with headers only.
  if (writer.Status() == 404) {
    writer.Header().Set("Content-Type", "text/plain");
    writer.Write(kNotFoundBody);
  } else {
    writer.WriteHeaderNow();
  }
}

void Engine::Redirect(Context& c, std::string_view path) const {
  std::string target(path);
  // Prefix "/api" and target "/a/" give "/api//a/". CleanPath folds that to "/api/a", and the
  // trailing slash is added back below.
  if (std::string prefix = ForwardedPrefix(c); !prefix.empty()) target = prefix + "/" + target;
  // Like the Location of any redirect: cleaned, keeping a trailing slash.
  bool trailing = !target.empty() && target.back() == '/';
  std::string location = CleanPath(target);
  if (trailing && location.back() != '/') location += '/';
  if (!c.RawQuery().empty()) location += "?" + c.RawQuery();

  // Only GET gets the permanent 301; any other method gets 307, so the client repeats the method
  // and body.
  int code = c.Method() == "GET" ? 301 : 307;
  auto& writer = c.Writer();
  writer.Header().Set("Location", location);
  if (c.Method() == "GET" || c.Method() == "HEAD") {
    writer.Header().Set("Content-Type", "text/html; charset=utf-8");
  }
  writer.WriteHeader(code);
  if (c.Method() == "GET") {
    writer.Write("<a href=\"" + pkg::util::HtmlEscape(location) + "\">" +
                 (code == 301 ? "Moved Permanently" : "Temporary Redirect") + "</a>.\n\n");
  }
  writer.WriteHeaderNow();
}

}  // namespace wxnotice::apiserver::server
