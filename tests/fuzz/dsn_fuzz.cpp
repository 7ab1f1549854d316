// Data source names of [db] dsn: each is read or refused with an error, and
// what is read holds only durations the client library can take.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "apiserver/dao/dsn.h"

using wxnotice::apiserver::dao::ParseDsn;
using wxnotice::apiserver::dao::RedactDsn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)RedactDsn(text);
  auto dsn = ParseDsn(text);
  if (!dsn) return 0;
  for (const auto& limit : {dsn->timeout, dsn->read_timeout, dsn->write_timeout}) {
    if (limit && (limit->count() < 0 || limit->count() > 2'147'483)) std::abort();
  }
  if (dsn->net == "tcp") {
    (void)dsn->Host();
    if (dsn->Port() > 65535) std::abort();
  }
  (void)dsn->SessionStatement();
  return 0;
}
