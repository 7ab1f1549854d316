// The configuration file: any text is decoded or refused with an error.
#include <cstdint>
#include <string>

#include "apiserver/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)wxnotice::apiserver::config::Decode(text, "conf.toml");
  return 0;
}
