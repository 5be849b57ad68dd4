#pragma once
// How the collector shows what it stored: the family table (shared by the terminal view, the
// web page and the report), the per-family page with its charts, samples and error codes, the
// agents page, and the static report. Pages are server-rendered HTML with inline SVG, without
// scripts or outside assets.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collect/http_server.h"
#include "collect/store.h"

namespace zurid::collect {

// Sort keys, as typed in the terminal view and given in the page's links.
enum class SortKey { time, calls, mean, worst, rows, errors, p50, p95, p99, p999 };
std::optional<SortKey> ParseSortKey(std::string_view s);
std::string_view SortKeyName(SortKey k);
void SortFamilies(std::vector<FamilySummary>& rows, SortKey key);

// "90s", "15m", "1h", "7d" (or a plain number of seconds).
std::optional<uint32_t> ParseSpan(std::string_view s);

std::string HtmlEscape(std::string_view s);

// The part of the window that has data: from the first to the last second any family has a
// point in (the whole window when none has). Rates are per second of this span.
Window Covered(const std::vector<FamilySummary>& rows, Window w);

// One chart of a per-second series over the window, as an inline SVG element.
std::string SvgChart(std::string_view title, std::string_view unit,
                     const std::vector<std::pair<uint32_t, double>>& pts, Window w);
struct ChartLine {
  std::string label, color;
  std::vector<std::pair<uint32_t, double>> pts;
};
// Several series on one chart, with a legend.
std::string SvgLines(std::string_view title, std::string_view unit, const std::vector<ChartLine>& lines,
                     Window w);
// Time across, latency buckets up (log scale), the count of each cell as its colour.
std::string SvgHeatMap(const std::vector<BucketPoint>& cells, Window w);

struct FamilyDetail {
  uint64_t id = 0;
  std::string digest;
  std::vector<SeriesPoint> series;
  std::vector<ErrorCount> errors;
  std::vector<SampleRow> samples;
  std::vector<BucketPoint> buckets;
  std::vector<SampleGroup> groups;
};

// Pages. `linkBase` is how family links are made: "/family/" on the server, "#f" in the report.
std::string FamiliesHtml(const std::vector<FamilySummary>& rows, Window w, SortKey key,
                         std::string_view linkBase, bool sortLinks);
std::string FamilyHtml(const FamilyDetail& d, Window w);
// What changed against the window of the same length before: families new in this one, p99 up
// by more than 2x, errors per call up.
std::string ChangesHtml(const std::vector<FamilySummary>& now, const std::vector<FamilySummary>& before,
                        std::string_view linkBase);
// The workload by database, user, client, verb and tag (the agent's families of those).
std::string BreakdownHtml(const std::vector<DimensionSummary>& dims, Window covered);
std::string AgentsHtml(const std::vector<CheckinRow>& checkins, const std::vector<EventRow>& events);
std::string Page(std::string_view title, std::string_view body, bool nav);

// The whole report: the family table, the top families' details and the agents, one file.
util::Result<std::string> RenderReport(Store& store, Window w, std::size_t detailed = 20);

// The web server's routes: "/", "/family/<16 hex digits>", "/agents", "/metrics";
// ?window=15m&sort=calls.
// "/metrics" is served from `metrics` (what this collector received since it started).
class MetricsRegistry;
HttpOut WebHandle(Store& store, const HttpIn& in, uint32_t now, const MetricsRegistry* metrics = nullptr);

// The terminal view's screen: a header, the column line, then one line per family (as many
// as fit), each cut to `width` columns.
std::string TopScreen(const std::vector<FamilySummary>& rows, Window w, SortKey key, int width, int height);

}  // namespace zurid::collect
