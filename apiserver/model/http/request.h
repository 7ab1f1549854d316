#pragma once

#include <concepts>

#include "pkg/util/error.h"

namespace wxnotice::apiserver::model::http {

// A request record: Validate checks it after binding; no error lets the
// handler go on.
template <class R>
concept Request = requires(const R& request) {
  { request.Validate() } -> std::same_as<pkg::util::MaybeError>;
};

}  // namespace wxnotice::apiserver::model::http
