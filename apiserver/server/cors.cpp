#include "apiserver/server/cors.h"

namespace wxnotice::apiserver::server {
namespace {

// The values are part of the service's interface, spacing included (two
// blanks before "Token", none before "DNT").
constexpr const char* kAllowMethods = "POST, GET, OPTIONS, PUT, DELETE, UPDATE";
constexpr const char* kAllowHeaders =
    "Authorization, Content-Length, X-CSRF-Token, id,  Token, name, optname, thumbnail, session, "
    "X_Requested_With, Accept, Origin, Host, Connection, Accept-Encoding, Accept-Language,DNT, "
    "X-CustomHeader, Keep-Alive, User-Agent, X-Requested-With, If-Modified-Since, Cache-Control, "
    "Content-Type, Pragma";
constexpr const char* kExposeHeaders =
    "Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers, Cache-Control, "
    "Content-Language, Content-Type, Expires, Last-Modified, Pragma, FooBar";

}  // namespace

HandlerFunc Cors() {
  return [](Context& c) {
    // The operators' pages are for their own origin only: no other page
    // may read them, even where they share the listener.
    bool admin = c.Path() == "/admin" || c.Path().starts_with("/admin/");
    if (!admin && !c.GetHeader("Origin").empty()) {
      c.SetHeader("Access-Control-Allow-Origin", "*");
      c.SetHeader("Access-Control-Allow-Methods", kAllowMethods);
      c.SetHeader("Access-Control-Allow-Headers", kAllowHeaders);
      c.SetHeader("Access-Control-Expose-Headers", kExposeHeaders);
      c.SetHeader("Access-Control-Max-Age", "172800");
      c.SetHeader("Access-Control-Allow-Credentials", "false");
    }
    if (c.Method() == "OPTIONS") c.JSON(200, "Options Request!");
    c.Next();
  };
}

}  // namespace wxnotice::apiserver::server
