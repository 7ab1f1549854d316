#include "apiserver/admin/api.h"

#include <nlohmann/json.hpp>

#include "apiserver/admin/errcodes.h"
#include "apiserver/admin/rules.h"
#include "pkg/util/json.h"

namespace wxnotice::apiserver::admin {
namespace {

using nlohmann::json;

json Optional(const std::optional<int64_t>& n) { return n ? json(*n) : json(nullptr); }
json OrNull(const std::string& text) { return text.empty() ? json(nullptr) : json(text); }

// Texts from the database may hold bytes that are not UTF-8: replaced, not
// refused.
std::string Dump(const json& doc) { return doc.dump(-1, ' ', false, json::error_handler_t::replace); }

json Recipients(const std::string& target) {
  try {
    return pkg::util::ParseJsonDocument(target);
  } catch (const std::exception&) {
    return json(target);
  }
}

json Run(const service::RunRow& r) {
  return {{"instance", r.instance}, {"start", r.started_at}, {"duration_ms", r.duration_ms}, {"due", r.due},
          {"claimed", r.claimed},   {"sent", r.sent},        {"failed", r.failed},           {"skipped", r.skipped}};
}

json Row(const service::MessageRow& m) {
  return {{"id", m.id},
          {"sys_name", m.sys_name},
          {"pasture_id", m.pasture_id},
          {"service_id", m.service_id},
          {"created_at", m.created_at},
          {"updated_at", m.updated_at},
          {"state", m.state},
          {"push_count", m.push_count},
          {"recipients", Recipients(m.target)}};
}

}  // namespace

std::string OverviewJson(const service::Overview& o, const std::string& next_firing, Lang lang) {
  json types = json::array(), runs = json::array(), hours = json::array(), causes = json::array();
  for (const auto& t : o.types) {
    types.push_back({{"id", t.type_id}, {"type_name", t.type_name}, {"sys_name", t.sys_name},
                     {"pasture_id", t.pasture_id}, {"service_id", t.service_id}, {"due", t.due},
                     {"pending", t.pending}});
  }
  for (const auto& r : o.runs) runs.push_back(Run(r));
  for (const auto& h : o.hours) hours.push_back({{"hour", h.hour}, {"sends", h.sends}});
  for (const auto& c : o.causes) {
    causes.push_back({{"errcode", Optional(c.errcode)}, {"meaning", ErrcodeInWords(c.errcode, lang)},
                      {"count", c.count}, {"example", c.example}});
  }
  return Dump({{"now", o.now}, {"next_firing", next_firing}, {"due", o.due}, {"pending", o.pending},
               {"types", types}, {"runs", runs}, {"sends_per_hour", hours}, {"failures", causes}});
}

std::string TypesJson(const std::vector<model::MessageType>& types, Lang lang) {
  json out = json::array();
  for (const auto& t : types) {
    out.push_back({{"id", t.ID}, {"type_name", t.TypeName}, {"sys_name", t.SysName}, {"pasture_id", t.PastureID},
                   {"service_id", t.ServiceID}, {"remind_type", t.RemindType}, {"date_type", t.DateType},
                   {"cycle_type", t.CycleType}, {"delay_time", t.DelayTime}, {"push_date", t.PushDate},
                   {"push_time", t.PushTime}, {"interval_time", t.IntervalTime}, {"push_limit", t.PushLimit},
                   {"template_id", t.TemplateID}, {"rule", RuleInWords(t, lang)}});
  }
  return Dump(out);
}

std::string MessagesJson(const std::vector<service::MessageRow>& rows) {
  json out = json::array();
  for (const auto& m : rows) out.push_back(Row(m));
  return Dump(out);
}

std::string MessageJson(const service::MessageDetail& m, Lang lang) {
  json out = Row(m.row);
  try {
    out["content"] = pkg::util::ParseJsonDocument(m.content);
  } catch (const std::exception&) {
    out["content"] = m.content;
  }
  out["rule"] = m.type ? json(RuleInWords(*m.type, lang)) : json(nullptr);
  json deliveries = json::array(), actions = json::array();
  for (const auto& d : m.deliveries.rows) {
    deliveries.push_back({{"openid", d.openid}, {"push_no", d.push_no}, {"state", d.state},
                          {"attempts", d.attempts}, {"errcode", Optional(d.errcode)},
                          {"meaning", d.state == "sent" ? json(nullptr) : json(ErrcodeInWords(d.errcode, lang))},
                          {"errmsg", d.errmsg}, {"platform_msgid", d.platform_msgid},
                          {"first_attempt_at", d.first_attempt_at}, {"last_attempt_at", d.last_attempt_at},
                          {"next_attempt_at", OrNull(d.next_attempt_at)}});
  }
  for (const auto& a : m.actions) {
    actions.push_back({{"action", a.action}, {"openid", a.openid}, {"push_no", a.push_no}, {"state", a.state},
                       {"errcode", Optional(a.errcode)}, {"errmsg", a.errmsg}, {"requested_at", a.requested_at},
                       {"done_at", OrNull(a.done_at)}});
  }
  out["deliveries"] = deliveries;
  out["actions"] = actions;
  return Dump(out);
}

std::string RunsJson(const std::vector<service::RunRow>& runs) {
  json out = json::array();
  for (const auto& r : runs) out.push_back(Run(r));
  return Dump(out);
}

}  // namespace wxnotice::apiserver::admin
