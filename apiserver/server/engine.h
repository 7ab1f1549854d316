#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "apiserver/server/context.h"

namespace wxnotice::apiserver::server {

// The route table and middleware of the HTTP server. Built before serving
// and only read afterwards, so requests share it without a lock.
class Engine {
 public:
  // Adds middleware to every chain, the not-found chain included. Call it
  // before registering routes: a route's chain is fixed when it is added.
  void Use(HandlerFunc middleware);
  // Registers handler for method and path, matched exactly and with regard
  // to letter case against the decoded path.
  void Handle(std::string method, std::string path, HandlerFunc handler);
  void GET(std::string path, HandlerFunc handler) {
    Handle("GET", std::move(path), std::move(handler));
  }
  void POST(std::string path, HandlerFunc handler) {
    Handle("POST", std::move(path), std::move(handler));
  }

  // Whether method and path name a registered route, whose handler may
  // block; redirects and not-found answers never do.
  bool HasRoute(std::string_view method, std::string_view path) const;

  // Answers one request: the route's chain; else the trailing-slash
  // redirect (301 for GET, 307 otherwise) with no middleware; else the
  // not-found chain, then "404 page not found" when it wrote nothing.
  void ServeHTTP(Context& c) const;

 private:
  const HandlersChain* Find(std::string_view method, std::string_view path) const;
  void Redirect(Context& c, std::string_view path) const;

  HandlersChain middleware_;
  std::map<std::pair<std::string, std::string>, HandlersChain, std::less<>> routes_;
};

// The cleaned path: the shortest path naming the same place, "." for none.
std::string CleanPath(std::string_view path);

}  // namespace wxnotice::apiserver::server
