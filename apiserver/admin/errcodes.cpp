/*
 * Looks up the platform errcode table and picks its English or Chinese wording. Missing answers
 * and unknown codes get generic translated texts instead.
 */
#include "apiserver/admin/errcodes.h"

#include "apiserver/service/platform_errcodes.h"

namespace wxnotice::apiserver::admin {

std::string ErrcodeInWords(std::optional<int64_t> errcode, Lang lang) {
  if (!errcode) return std::string(Tr(lang, "no_answer"));
  if (const auto* row = service::FindPlatformErrcode(*errcode)) {
    return std::string(lang == Lang::kEn ? row->en : row->zh);
  }
  return std::string(Tr(lang, "unknown_errcode"));
}

}  // namespace wxnotice::apiserver::admin
