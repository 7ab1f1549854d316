#pragma once

#include <string>
#include <vector>

#include "apiserver/admin/i18n.h"
#include "apiserver/model/message_type.h"
#include "apiserver/service/operator_views.h"

// The JSON documents of /admin/api/..., the same facts as the pages, for
// scripts. Texts in words (rules, errcode meanings) are in lang.
namespace wxnotice::apiserver::admin {

// next_firing: "HH:MM:SS" in the database's zone.
std::string OverviewJson(const service::Overview& overview, const std::string& next_firing, Lang lang);
std::string TypesJson(const std::vector<model::MessageType>& types, Lang lang);
std::string MessagesJson(const std::vector<service::MessageRow>& rows);
std::string MessageJson(const service::MessageDetail& message, Lang lang);
std::string RunsJson(const std::vector<service::RunRow>& runs);

}  // namespace wxnotice::apiserver::admin
