#pragma once

#include "apiserver/config/config.h"
#include "apiserver/service/service.h"
#include "pkg/util/error.h"

namespace wxnotice::apiserver::server {

// Serves HTTP on conf.Listen for the life of the process; returns only the
// error that stopped it from listening.
pkg::util::MaybeError Init(service::Service& service, const config::Config& conf);

}  // namespace wxnotice::apiserver::server
