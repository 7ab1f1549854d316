/*
 * Holds the fixed table of platform errcodes the job knows, each with its send class and its
 * Chinese and English texts for operators, plus two accessors over it. PlatformErrcodes exposes
 * the whole table as a span over static storage, and FindPlatformErrcode looks up a single code.
 */
#include "apiserver/service/platform_errcodes.h"

namespace wxnotice::apiserver::service {
namespace {

// The array has static storage, so the span and the pointers handed out stay valid for the whole
// program. The rows are in ascending errcode order, but lookup scans them and does not rely on
// that order.
constexpr PlatformErrcode kErrcodes[] = {
    {-1, SendClass::kTransient, "平台繁忙，稍后重试", "the platform was busy; tried again later"},
    {40001, SendClass::kTransient, "access token 无效或已过期", "the access token is invalid or expired"},
    {40003, SendClass::kPermanent, "openid 无效（不是本公众号的用户）", "invalid openid (not a user of this account)"},
    {40037, SendClass::kPermanent, "模板 ID 无效", "invalid template id"},
    {41001, SendClass::kTransient, "缺少 access token", "the access token is missing"},
    {41028, SendClass::kTransient, "form_id 无效或已过期", "invalid or expired form_id"},
    {42001, SendClass::kTransient, "access token 已过期", "the access token has expired"},
    {43004, SendClass::kPermanent, "用户未关注公众号", "the user does not follow the account"},
    {43101, SendClass::kPermanent, "用户拒收此消息（未订阅）", "the user refuses this message (not subscribed)"},
    {45009, SendClass::kQuota, "今日接口调用次数已用完", "the daily quota of the API is used up"},
    {45047, SendClass::kTransient, "发送给该用户的消息过多", "too many messages to this user"},
    {47001, SendClass::kTransient, "请求内容格式错误", "the request's body is malformed"},
    {47003, SendClass::kPermanent, "模板参数不正确", "the template's parameters are wrong"},
    {48001, SendClass::kTransient, "公众号没有此接口的权限", "the account has no right to this API"},
    {50005, SendClass::kPermanent, "用户未关注公众号（已取消关注）", "the user has unfollowed the account"},
};

}  // namespace

std::span<const PlatformErrcode> PlatformErrcodes() { return kErrcodes; }

// Scans every row in turn and returns the first match. A code missing from the table gives
// nullptr.
const PlatformErrcode* FindPlatformErrcode(int64_t errcode) {
  for (const auto& row : kErrcodes) {
    if (row.errcode == errcode) return &row;
  }
  return nullptr;
}

}  // namespace wxnotice::apiserver::service
