/*
 * Answers a request the database could not serve with a fixed 503 envelope and a one-second retry
 * hint.
 */
#include "apiserver/server/unavailable.h"

#include "apiserver/model/http/response.h"

namespace wxnotice::apiserver::server {

void Unavailable(Context& c) {
  model::http::Response envelope{false, 503, "database unavailable", {}};
  c.SetHeader("Retry-After", "1");
  c.JSON(503, envelope);
}

}  // namespace wxnotice::apiserver::server
