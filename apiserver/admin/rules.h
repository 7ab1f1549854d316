#pragma once

#include <string>

#include "apiserver/admin/i18n.h"
#include "apiserver/model/message_type.h"
#include "apiserver/service/reminder_rules.h"

namespace wxnotice::apiserver::admin {

// When the reminder job sends the messages of type, in words ("at once";
// "30 minutes after posting, then every 10 minutes, at most 3 times";
// "every Monday at 09:00"; "days 1 to 5 of each month at 08:30"), by the
// rules of the job (service::ReminderRules), "never" included.
std::string RuleInWords(const model::MessageType& type, Lang lang);

}  // namespace wxnotice::apiserver::admin
