#include "apiserver/server/server.h"

namespace wxnotice::apiserver::server {

pkg::util::MaybeError Init(service::Service&, const config::Config&) {
  return pkg::util::Error("not serving yet");
}

}  // namespace wxnotice::apiserver::server
