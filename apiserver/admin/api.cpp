/*
 * Turns service rows into JSON objects for the admin API. Dump writes compact output with an
 * indent of -1, so each document is one line, and it replaces bytes that are not valid UTF-8
 * instead of throwing.
 */
#include "apiserver/admin/api.h"

#include <nlohmann/json.hpp>

#include "apiserver/admin/errcodes.h"
#include "apiserver/admin/rules.h"
#include "pkg/util/json.h"

namespace wxnotice::apiserver::admin {

using nlohmann::json;

json OptionalJson(const std::optional<int64_t>& n) { return n ? json(*n) : json(nullptr); }
json OrNull(const std::string& text) { return text.empty() ? json(nullptr) : json(text); }

std::string Dump(const json& doc) { return doc.dump(-1, ' ', false, json::error_handler_t::replace); }

namespace {

// The target column becomes structured JSON when it parses as a document. If parsing throws, the
// raw text comes back as a JSON string, so one unreadable target does not fail the whole row.
json Recipients(const std::string& target) {
  try {
    return pkg::util::ParseJsonDocument(target);
  } catch (const std::exception&) {
    return json(target);
  }
}

}  // namespace

json RunJson(const service::RunRow& r) {
  return {{"instance", r.instance}, {"start", r.started_at}, {"duration_ms", r.duration_ms}, {"due", r.due},
          {"claimed", r.claimed},   {"sent", r.sent},        {"failed", r.failed},           {"skipped", r.skipped}};
}

json MessageRowJson(const service::MessageRow& m) {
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

}  // namespace wxnotice::apiserver::admin
