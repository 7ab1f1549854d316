/*
 * Draws hourly send counts as a self-contained SVG bar chart, one bar per hour, scaled so the
 * busiest hour fills the plot height. It then appends the same numbers as a collapsible table
 * built with Table and Num. The title and description come from Tr and Format, and every text
 * placed into markup passes through HtmlEscape first.
 */
#include "apiserver/admin/chart.h"

#include <algorithm>

#include "apiserver/admin/layout.h"
#include "pkg/util/text.h"

namespace wxnotice::apiserver::admin {

using pkg::util::HtmlEscape;

std::string HourlyChart(const std::vector<service::HourSends>& hours, Lang lang) {
  constexpr int kWidth = 720, kHeight = 220, kLeft = 40, kBottom = 24, kTop = 12;
  // The bars may rise 220 - 24 - 12 = 184 px above the baseline.
  constexpr int kPlotHeight = kHeight - kBottom - kTop;
  int64_t most = 0, total = 0;
  for (const auto& h : hours) {
    most = std::max(most, h.sends);
    total += h.sends;
  }
  // The scale is at least 1, so an empty or all-zero input divides by 1 instead of 0, and every
  // bar then has height 0.
  int64_t scale = std::max<int64_t>(most, 1);
  // Each hour gets an equal share of the 680 px right of the axis labels. With 24 hours a slot is
  // about 28.3 px.
  double slot = hours.empty() ? 0 : double(kWidth - kLeft) / double(hours.size());
  std::string title = std::string(Tr(lang, "overview.sends"));
  std::string desc = Format(Tr(lang, "overview.sends_desc"), {std::to_string(total), std::to_string(most)});

  std::string svg = "<svg class=\"chart\" viewBox=\"0 0 " + std::to_string(kWidth) + " " + std::to_string(kHeight) +
                    "\" role=\"img\" aria-labelledby=\"chart-title chart-desc\" xmlns=\"http://www.w3.org/2000/svg\">\n"
                    "<title id=\"chart-title\">" + HtmlEscape(title) + "</title>\n<desc id=\"chart-desc\">" + HtmlEscape(desc) +
                    "</desc>\n";
  // The axis: zero and the largest count.
  int base = kHeight - kBottom;
  svg += "<line x1=\"" + std::to_string(kLeft) + "\" y1=\"" + std::to_string(base) + "\" x2=\"" +
         std::to_string(kWidth) + "\" y2=\"" + std::to_string(base) + "\" stroke=\"#8a96a3\"/>\n";
  svg += "<text x=\"" + std::to_string(kLeft - 4) + "\" y=\"" + std::to_string(kTop + 10) +
         "\" text-anchor=\"end\" font-size=\"11\" fill=\"#1b1f24\">" + std::to_string(most) + "</text>\n";
  svg += "<text x=\"" + std::to_string(kLeft - 4) + "\" y=\"" + std::to_string(base) +
         "\" text-anchor=\"end\" font-size=\"11\" fill=\"#1b1f24\">0</text>\n";
  for (size_t i = 0; i < hours.size(); ++i) {
    // The division is integer. With most 50 and sends 10, the height is 10 * 184 / 50 = 36 px,
    // truncated from 36.8.
    int height = static_cast<int>(hours[i].sends * kPlotHeight / scale);
    // A non-zero hour never vanishes: a count that scales to 0 or 1 px is still drawn 2 px tall.
    if (hours[i].sends > 0) height = std::max(height, 2);
    int x = kLeft + static_cast<int>(slot * double(i)) + 2;
    // Each bar is inset 2 px on each side of its slot. A 28.3 px slot gives a width of 28 - 4 =
    // 24, and the width never drops below 1.
    int width = std::max(static_cast<int>(slot) - 4, 1);
    svg += "<rect x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(base - height) + "\" width=\"" +
           std::to_string(width) + "\" height=\"" + std::to_string(height) + "\" fill=\"#0b57d0\"><title>" +
           HtmlEscape(hours[i].hour) + ": " + std::to_string(hours[i].sends) + "</title></rect>\n";
    // Only every third hour (0, 3, 6, …) gets an axis label, so neighbouring labels do not
    // overlap; every bar still carries its own title.
    if (i % 3 == 0) {
      svg += "<text x=\"" + std::to_string(x + width / 2) + "\" y=\"" + std::to_string(kHeight - 6) +
             "\" text-anchor=\"middle\" font-size=\"11\" fill=\"#1b1f24\">" + HtmlEscape(hours[i].hour) + "</text>\n";
    }
  }
  svg += "</svg>\n";

  std::vector<std::vector<std::string>> rows;
  for (const auto& h : hours) rows.push_back({HtmlEscape(h.hour), Num(h.sends)});
  return svg + "<details><summary>" + HtmlEscape(Tr(lang, "overview.chart_table")) + "</summary>\n" +
         Table(title, {std::string(Tr(lang, "col.hour")), std::string(Tr(lang, "col.sends"))}, rows) +
         "</details>\n";
}

}  // namespace wxnotice::apiserver::admin
