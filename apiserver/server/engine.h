#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "apiserver/server/context.h"

namespace wxnotice::apiserver::server {

// Where a route's handler runs, so that quick answers never wait behind
// slow ones.
enum class Lane {
  kInline,    // on the connection's I/O thread: handlers that never block
  kWorker,    // on the worker pool: may block, but never on the database
  kDatabase,  // on the database lane: bounded, refused with 503 when full
};

// The route table and middleware of the HTTP server. Built before serving
// and only read afterwards, so requests share it without a lock.
class Engine {
 public:
  // Adds middleware to every chain, the not-found chain included. Call it
  // before registering routes: a route's chain is fixed when it is added.
  void Use(HandlerFunc middleware);
  // Registers handler for method and path, matched exactly and with regard
  // to letter case against the decoded path, to run on `lane`. A path whose
  // last segment is a parameter ("/admin/messages/{id}") matches any path
  // of that prefix and one more non-empty segment; exact routes win.
  void Handle(std::string method, std::string path, HandlerFunc handler,
              Lane lane = Lane::kWorker);
  void GET(std::string path, HandlerFunc handler, Lane lane = Lane::kWorker) {
    Handle("GET", std::move(path), std::move(handler), lane);
  }
  void POST(std::string path, HandlerFunc handler, Lane lane = Lane::kWorker) {
    Handle("POST", std::move(path), std::move(handler), lane);
  }
  // The lane of one request of a route, picked by what the request carries.
  using LaneChoice = Lane (*)(const Context&);
  // Registers a route whose lane is chosen for each request.
  void Handle(std::string method, std::string path, HandlerFunc handler, LaneChoice choose);

  // Whether method and path name a registered route.
  bool HasRoute(std::string_view method, std::string_view path) const;

  // The lane of the request's route; redirects and not-found answers,
  // which never block, run inline.
  Lane LaneOf(const Context& c) const;

  // Answers a request through the middleware with `answer` in place of its
  // route's handler (a request refused before it ran).
  void ServeInstead(Context& c, const HandlerFunc& answer) const;

  // Answers one request: the route's chain; else the trailing-slash
  // redirect (301 for GET, 307 otherwise) with no middleware; else the
  // not-found chain, then "404 page not found" when it wrote nothing.
  void ServeHTTP(Context& c) const;

 private:
  struct Route {
    HandlersChain chain;  // the middleware, then the handler
    Lane lane = Lane::kWorker;
    std::string pattern;  // the path as registered
    LaneChoice choose = nullptr;  // when set, it picks the lane instead
  };

  const Route* Find(std::string_view method, std::string_view path) const;
  void Redirect(Context& c, std::string_view path) const;

  HandlersChain middleware_;
  std::map<std::pair<std::string, std::string>, Route, std::less<>> routes_;
  // Parameter routes by method and the prefix before their parameter.
  std::map<std::pair<std::string, std::string>, Route, std::less<>> param_routes_;
};

// The cleaned path: the shortest path naming the same place, "." for none.
std::string CleanPath(std::string_view path);

}  // namespace wxnotice::apiserver::server
