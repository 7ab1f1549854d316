// Stored JSON documents (a message's content and recipients) as the job and
// the operators' pages read and write them: what reads is written back to
// text that reads as the same document.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/util/json.h"

namespace util = wxnotice::pkg::util;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  nlohmann::json doc;
  try {
    doc = util::ParseJsonDocument(text);
  } catch (const nlohmann::json::exception&) {
    return 0;
  } catch (const util::JsonTooDeep&) {
    return 0;
  }
  // Written, read and written again, the text stays as it is (a first
  // writing may still change it: -0 reads back as 0).
  std::string first, second, third;
  try {
    util::AppendJsonDocument(first, doc);
  } catch (const util::JsonEncodeError&) {
    return 0;
  }
  util::AppendJsonDocument(second, util::ParseJsonDocument(first));
  util::AppendJsonDocument(third, util::ParseJsonDocument(second));
  if (second != third) std::abort();
  return 0;
}
