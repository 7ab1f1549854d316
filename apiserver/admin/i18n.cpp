/*
 * Holds every page text in both languages in a constant table searched linearly by key, and parses
 * Accept-Language to choose between them. LangFrom splits the header into ranges, keeps those with
 * a positive weight, sorts them by weight while keeping header order, and returns the first
 * Chinese or English match. Tr falls back to the key itself, and Format fills "{}" placeholders in
 * order, so pages combine them as Format(Tr(lang, key), {...}).
 */
#include "apiserver/admin/i18n.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "pkg/util/text.h"

namespace wxnotice::apiserver::admin {
namespace {

// One row of kTexts. The three views point at string literals, so every entry lives for the whole
// program.
struct Entry {
  std::string_view key, zh, en;
};

// Every text of the pages, by key.
constexpr Entry kTexts[] = {
    {"title", "消息提醒 · 运维", "Reminders · Operations"},
    {"skip", "跳到正文", "Skip to content"},
    {"nav", "主导航", "Main navigation"},
    {"nav.overview", "概览", "Overview"},
    {"nav.types", "消息类型", "Message types"},
    {"nav.messages", "消息", "Messages"},
    {"nav.runs", "运行记录", "Runs"},
    {"signout", "退出", "Sign out"},
    {"login.title", "登录", "Sign in"},
    {"login.token", "管理令牌", "Admin token"},
    {"login.submit", "登录", "Sign in"},
    {"login.wrong", "令牌不正确。", "That token is not right."},
    {"overview.title", "概览", "Overview"},
    {"overview.now", "数据库时间", "Database time"},
    {"overview.next", "下次触发", "Next firing"},
    {"overview.due", "当前到期", "Due now"},
    {"overview.pending", "待发送", "Pending"},
    {"overview.by_type", "按消息类型的到期与待发送", "Due and pending by message type"},
    {"overview.no_types", "还没有消息类型。", "There are no message types yet."},
    {"overview.runs", "最近的运行", "Latest runs"},
    {"overview.all_runs", "全部运行记录", "All runs"},
    {"overview.sends", "过去 24 小时每小时发送量", "Sends per hour over the last 24 hours"},
    {"overview.sends_desc", "过去 24 小时共发送 {} 条，最多的一小时 {} 条。",
     "{} sends in the last 24 hours; the busiest hour had {}."},
    {"overview.causes", "过去 24 小时的失败原因", "Failures of the last 24 hours by cause"},
    {"overview.no_failures", "过去 24 小时没有失败。", "No failures in the last 24 hours."},
    {"overview.chart_table", "以表格查看", "Show as a table"},
    {"col.type", "类型", "Type"},
    {"col.keys", "系统 / 牧场 / 服务", "System / pasture / service"},
    {"col.due", "到期", "Due"},
    {"col.pending", "待发送", "Pending"},
    {"col.start", "开始", "Start"},
    {"col.duration", "耗时", "Duration"},
    {"col.claimed", "认领", "Claimed"},
    {"col.sent", "已发送", "Sent"},
    {"col.failed", "失败", "Failed"},
    {"col.skipped", "跳过", "Skipped"},
    {"col.instance", "实例", "Instance"},
    {"col.hour", "小时", "Hour"},
    {"col.sends", "发送量", "Sends"},
    {"col.errcode", "错误码", "Errcode"},
    {"col.meaning", "含义", "Meaning"},
    {"col.count", "次数", "Count"},
    {"col.example", "示例", "Example"},
    {"col.id", "编号", "Id"},
    {"col.name", "名称", "Name"},
    {"col.rule", "发送规则", "When it is sent"},
    {"col.template", "模板", "Template"},
    {"col.created", "创建时间", "Created"},
    {"col.updated", "更新时间", "Updated"},
    {"col.state", "状态", "State"},
    {"col.pushes", "推送次数", "Pushes"},
    {"col.recipients", "接收人", "Recipients"},
    {"col.recipient", "接收人", "Recipient"},
    {"col.push", "推送", "Push"},
    {"col.attempts", "尝试", "Attempts"},
    {"col.first", "首次尝试", "First attempt"},
    {"col.last", "最近尝试", "Last attempt"},
    {"col.next", "下次尝试", "Next attempt"},
    {"col.result", "结果", "Result"},
    {"col.action", "操作", "Action"},
    {"col.requested", "请求时间", "Requested"},
    {"col.done", "完成时间", "Done"},
    {"col.field", "字段", "Field"},
    {"col.value", "内容", "Value"},
    {"types.title", "消息类型", "Message types"},
    {"types.caption", "每个类型的发送规则", "Each type and when its messages are sent"},
    {"messages.title", "消息查询", "Find messages"},
    {"messages.search", "查询条件", "Search"},
    {"messages.id", "消息编号", "Message id"},
    {"messages.recipient", "接收人 openid", "Recipient openid"},
    {"messages.sys_name", "系统", "System"},
    {"messages.pasture_id", "牧场", "Pasture"},
    {"messages.state", "状态", "State"},
    {"messages.any", "全部", "Any"},
    {"messages.from", "创建不早于", "Created from"},
    {"messages.to", "创建不晚于", "Created until"},
    {"messages.submit", "查询", "Search"},
    {"messages.caption", "找到的消息（最新在前，每页最多 200 条）", "Messages found (newest first, at most 200 a page)"},
    {"messages.none", "没有符合条件的消息。", "No message matches."},
    {"messages.bad_time", "时间格式应为 YYYY-MM-DD 或 YYYY-MM-DD HH:MM。",
     "Times are written YYYY-MM-DD or YYYY-MM-DD HH:MM."},
    {"messages.bad_number", "编号和牧场须为整数。", "Id and pasture are whole numbers."},
    {"state.pending", "待发送", "pending"},
    {"state.finished", "已完成", "finished"},
    {"state.cancelled", "已取消", "cancelled"},
    {"state.sent", "已送达", "sent"},
    {"state.failed", "失败", "failed"},
    {"state.retrying", "等待重试", "retrying"},
    {"state.done", "已完成", "done"},
    {"message.title", "消息 {}", "Message {}"},
    {"message.facts", "概况", "Facts"},
    {"message.content", "接收人看到的内容", "What the recipient sees"},
    {"message.template", "模板", "Template"},
    {"message.page", "小程序页面", "Mini-program page"},
    {"message.unreadable", "内容无法解析：", "The content does not read:"},
    {"message.type", "消息类型", "Message type"},
    {"message.no_type", "没有匹配的消息类型", "No message type matches"},
    {"message.recipients", "接收人", "Recipients"},
    {"message.deliveries", "发送记录", "Delivery records"},
    {"message.no_deliveries", "还没有发送记录。", "Nothing was attempted yet."},
    {"message.actions", "运维操作", "Operators' actions"},
    {"message.retry", "重试", "Retry"},
    {"message.retry_label", "重试发送给 {}（第 {} 次推送）", "Retry the send to {} (push {})"},
    {"message.retry_requested", "已请求重试，下次运行时发送。", "Retry requested: the next run sends it."},
    {"message.retry_pending", "等待下次运行重试", "retry waits for the next run"},
    {"message.retry_refused", "无法重试：该记录不是失败状态，或已有待执行的重试。",
     "Nothing to retry: the record has not failed, or a retry is already pending."},
    {"message.cancel", "取消这条消息", "Cancel this message"},
    {"message.cancelled", "消息已取消，不会再发送。", "The message is cancelled: nothing more is sent."},
    {"message.cancel_refused", "无法取消：消息不是待发送状态，或正在发送中（请稍后再试）。",
     "Not cancelled: the message is not pending, or a run is sending it now (try again in a minute)."},
    {"message.not_found", "没有这条消息。", "There is no such message."},
    {"action.retry", "重试 {}（第 {} 次推送）", "retry of {} (push {})"},
    {"action.cancel", "取消", "cancel"},
    {"runs.title", "运行记录", "Runs"},
    {"runs.caption", "提醒任务的运行（最新在前，每页最多 200 条，保留 30 天）",
     "Runs of the reminder job (newest first, at most 200 a page, kept 30 days)"},
    {"pager.label", "翻页", "Pages"},
    {"pager.newer", "← 较新", "← Newer"},
    {"pager.older", "较早 →", "Older →"},
    {"runs.none", "还没有运行记录。", "No run is recorded yet."},
    {"csrf", "表单已失效，请刷新页面后重试。", "The form has expired: reload the page and try again."},
    {"no_answer", "无平台应答（网络、HTTP 状态或超时）", "no answer of the platform (network, HTTP status or time-out)"},
    {"unknown_errcode", "平台的其他错误", "another error of the platform"},
    {"yes", "是", "yes"},
    {"no", "否", "no"},
};

// One parsed language range: its tag with surrounding spaces trimmed, its q weight, and its
// position among the kept ranges. The tag views point into the header, so ranges are used only
// inside LangFrom.
struct Range {
  std::string_view tag;
  double weight;
  size_t order;
};

}  // namespace

Lang LangFrom(std::string_view header) {
  std::vector<Range> ranges;
  size_t order = 0;
  // Each pass consumes one comma-separated item. When no comma is left, the rest is the last item
  // and header becomes empty, which ends the loop.
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    size_t semi = item.find(';');
    std::string_view tag = item.substr(0, semi);
    while (!tag.empty() && tag.front() == ' ') tag.remove_prefix(1);
    while (!tag.empty() && tag.back() == ' ') tag.remove_suffix(1);
    double weight = 1;
    if (semi != std::string_view::npos) {
      std::string_view param = item.substr(semi + 1);
      // "q=" is searched anywhere in the parameters, so "en;level=1;q=0.5" still reads 0.5.
      size_t q = param.find("q=");
      if (q != std::string_view::npos) {
        std::string_view value = param.substr(q + 2);
        // from_chars reads the leading number and ignores any trailing text, but it does not skip
        // leading spaces. A value it cannot read counts as weight 0.
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), weight);
        if (ec != std::errc()) weight = 0;
      }
    }
    // Ranges with q=0 or an unreadable weight are dropped, so "en;q=0, zh" considers only zh.
    // order counts only the kept ranges.
    if (weight > 0) ranges.push_back({tag, weight, order++});
  }
  // stable_sort keeps header order among equal weights. "en, zh" gives English, while "en;q=0.5,
  // zh" sorts zh (weight 1) first and gives Chinese.
  std::stable_sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.weight > b.weight; });
  auto is = [](std::string_view tag, std::string_view lang) {
    // Matches the primary subtag case-insensitively: "zh", "ZH-tw" and "en-US" match, but "zho"
    // and "english" do not, because the third character must be '-'.
    return tag.size() >= 2 && pkg::util::EqualFoldAscii(tag.substr(0, 2), lang) && (tag.size() == 2 || tag[2] == '-');
  };
  for (const auto& range : ranges) {
    if (is(range.tag, "zh")) return Lang::kZh;
    if (is(range.tag, "en")) return Lang::kEn;
  }
  // An empty header, "*", or ranges naming only other languages all fall back to Chinese.
  return Lang::kZh;
}

std::string_view HtmlLang(Lang lang) { return lang == Lang::kEn ? "en" : "zh-CN"; }

// A linear scan over kTexts. A missing key comes back unchanged, and StateLabel compares against
// the key to spot states the table lacks.
std::string_view Tr(Lang lang, std::string_view key) {
  for (const auto& e : kTexts) {
    if (e.key == key) return lang == Lang::kEn ? e.en : e.zh;
  }
  return key;
}

// Each "{}" takes the next argument. Once the arguments run out, further "{}" are copied
// literally, and extra arguments are ignored: Format("{} of {}", {"3"}) gives "3 of {}". A lone
// '{' or '}' is copied as is.
std::string Format(std::string_view pattern, std::initializer_list<std::string> args) {
  std::string out;
  auto arg = args.begin();
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && arg != args.end()) {
      out += *arg++;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

}  // namespace wxnotice::apiserver::admin
