#include "apiserver/admin/errcodes.h"

#include <string_view>

namespace wxnotice::apiserver::admin {
namespace {

struct Meaning {
  int64_t errcode;
  std::string_view zh, en;
};

// The platform's answers to a template send that operators meet.
constexpr Meaning kMeanings[] = {
    {-1, "平台繁忙，稍后重试", "the platform was busy; tried again later"},
    {40001, "access token 无效或已过期", "the access token is invalid or expired"},
    {40003, "openid 无效（不是本公众号的用户）", "invalid openid (not a user of this account)"},
    {40037, "模板 ID 无效", "invalid template id"},
    {41001, "缺少 access token", "the access token is missing"},
    {41028, "form_id 无效或已过期", "invalid or expired form_id"},
    {42001, "access token 已过期", "the access token has expired"},
    {43004, "用户未关注公众号", "the user does not follow the account"},
    {43101, "用户拒收此消息（未订阅）", "the user refuses this message (not subscribed)"},
    {45009, "今日接口调用次数已用完", "the daily quota of the API is used up"},
    {45047, "发送给该用户的消息过多", "too many messages to this user"},
    {47001, "请求内容格式错误", "the request's body is malformed"},
    {47003, "模板参数不正确", "the template's parameters are wrong"},
    {48001, "公众号没有此接口的权限", "the account has no right to this API"},
    {50005, "用户未关注公众号（已取消关注）", "the user has unfollowed the account"},
};

}  // namespace

std::string ErrcodeInWords(std::optional<int64_t> errcode, Lang lang) {
  if (!errcode) return std::string(Tr(lang, "no_answer"));
  for (const auto& m : kMeanings) {
    if (m.errcode == *errcode) return std::string(lang == Lang::kEn ? m.en : m.zh);
  }
  return std::string(Tr(lang, "unknown_errcode"));
}

}  // namespace wxnotice::apiserver::admin
