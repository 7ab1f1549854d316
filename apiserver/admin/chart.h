#pragma once

#include <string>
#include <vector>

#include "apiserver/admin/i18n.h"
#include "apiserver/service/operator_views.h"

namespace wxnotice::apiserver::admin {

// The sends per hour as an inline SVG bar chart, drawn here so that the
// page needs nothing from elsewhere, followed by the same numbers as a
// table for those who cannot see it.
std::string HourlyChart(const std::vector<service::HourSends>& hours, Lang lang);

}  // namespace wxnotice::apiserver::admin
