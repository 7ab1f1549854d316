#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "apiserver/service/operator_views.h"

// The pieces of the JSON documents of /admin/api/..., which give scripts the
// same facts as the pages; each page writes its own document from them.
namespace wxnotice::apiserver::admin {

nlohmann::json OptionalJson(const std::optional<int64_t>& n);
// null for an empty text.
nlohmann::json OrNull(const std::string& text);
// Texts from the database may hold bytes that are not UTF-8: replaced, not
// refused.
std::string Dump(const nlohmann::json& doc);

nlohmann::json RunJson(const service::RunRow& run);
nlohmann::json MessageRowJson(const service::MessageRow& message);

}  // namespace wxnotice::apiserver::admin
