/*
 * Turns what a Store returns into text for people: HTML with inline SVG charts for the web server
 * and the report, and the fixed-width screen of the terminal view. WebHandle picks a page by path
 * and RenderReport builds one document; both sort the families and join the fragments of the HTML
 * builders inside Page. Rates are divided by the span that Covered finds, so the tables of one
 * page agree. Stored text goes through HtmlEscape on its way into HTML and through oneLine on its
 * way to the terminal, while fragments are passed on as finished markup.
 */
#include "collect/views.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "collect/prometheus.h"
#include "metrics/latency_histogram.h"

namespace zurid::collect {
namespace {

// The length of a window as a divisor: an empty or reversed one counts as one second, so the rates
// computed from it stay finite.
double span(Window w) { return w.until > w.since ? static_cast<double>(w.until - w.since) : 1.0; }
// Microseconds per call, then milliseconds: 6000 us in 4 calls give 1.5. A family without calls
// gives 0 instead of dividing by zero; a NaN here would also upset the ordering SortFamilies hands
// to std::sort.
double meanMs(const FamilySummary& f) { return f.calls > 0 ? f.timeUs / f.calls / 1000 : 0; }

// The time of day in UTC, without date or zone. gmtime_r fills the local tm, so calls on several
// threads share no buffer.
std::string clock(uint32_t ts) {
  const std::time_t t = ts;
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string stamp(uint32_t ts) {
  const std::time_t t = ts;
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Short numbers for tables: three significant digits, no exponent below a billion.
std::string num(double v) {
  if (v == 0) return "0";
  // The decimals shrink as the value grows: 0.004567 gives 0.0046, 1.234 gives 1.23, 12.34 gives
  // 12.3 and 1234 stays 1234. The size is judged before rounding, so 99.96 prints as 100.0.
  const double a = std::abs(v);
  if (a >= 1e9) return fmt::format("{:.3g}", v);
  if (a >= 100) return fmt::format("{:.0f}", v);
  if (a >= 10) return fmt::format("{:.1f}", v);
  if (a >= 0.01) return fmt::format("{:.2f}", v);
  return fmt::format("{:.2g}", v);
}

// Counts: whole numbers as such, the rest (scaled or merged counts) as num() gives them.
std::string count(double v) {
  // The bound keeps very long numbers out of the tables: 12345 prints in full, while 2000000000
  // goes to num() and prints as 2e+09.
  if (v == std::floor(v) && std::abs(v) < 1e9) return fmt::format("{:.0f}", v);
  return num(v);
}

// Takes the largest unit that divides the length exactly: 900 gives 15m, 5400 gives 90m and 90
// gives 90s. FamiliesHtml puts the result into its sort links, where ParseSpan has to read back
// the same length, so the unit letters of the two must match.
std::string spanText(Window w) {
  const uint32_t s = w.until - w.since;
  if (s % 86400 == 0) return fmt::format("{}d", s / 86400);
  if (s % 3600 == 0) return fmt::format("{}h", s / 3600);
  if (s % 60 == 0) return fmt::format("{}m", s / 60);
  return fmt::format("{}s", s);
}

// One UTF-8 character at s[i]: its code point and length; an invalid or cut sequence reads as
// the one byte, code point -1.
std::pair<int32_t, std::size_t> decodeUtf8(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  // The lead byte gives the length. Bytes 0x80 to 0xc1 cannot start a character (continuation
  // bytes and two-byte spellings of ASCII) and get 0; bytes from 0xf5 up fall into the three-byte
  // case here and are refused by the next test.
  const std::size_t n = b >= 0xf0 && b < 0xf5 ? 4 : b >= 0xe0 ? 3 : b >= 0xc2 && b < 0xe0 ? 2 : 0;
  if (n == 0 || b >= 0xf5 || i + n > s.size()) return {-1, 1};
  // The mask drops the length bits of the lead byte, leaving 0x0f for three bytes. The bytes E2 82
  // AC then build up as 0x2, 0x82 and 0x20ac.
  int32_t cp = b & (0x7f >> n);
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xc0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (c & 0x3f);
  }
  // The least code point each length may carry, indexed by length. E0 80 BC would decode to 0x3c,
  // below 0x800, and is refused: otherwise a character could arrive in a second spelling that the
  // tests on its first byte would miss. Surrogates and values past 0x10ffff are refused too.
  static constexpr int32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return {-1, 1};
  return {cp, n};
}

// Characters a terminal or a browser acts on rather than shows: C0 and C1 controls, DEL, and
// the marks and overrides that reorder the text around them.
bool isControl(int32_t cp) {
  // The -1 of an invalid byte also passes the first comparison, so callers must deal with invalid
  // bytes before or alongside this test, as oneLine and HtmlEscape do.
  return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0x061c || cp == 0x200e || cp == 0x200f ||
         (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069);
}

// The terminal's text: one line; controls, C1 controls and direction overrides become a space;
// bytes that are not UTF-8 become '?'.
std::string oneLine(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // A run of controls is held as one pending space and written just before the next character that
  // is kept. So a, CR, LF, tab, b becomes "a b", and controls at either end leave nothing.
  // Ordinary spaces are copied as they are.
  bool space = false;
  for (std::size_t i = 0; i < s.size();) {
    const auto [cp, n] = decodeUtf8(s, i);
    if (cp >= 0 && isControl(cp)) {
      space = true;
      i += n;
      continue;
    }
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    if (cp < 0) {
      out.push_back('?');
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

// Cuts to n display columns, counting UTF-8 continuation bytes as part of their character.
std::string cut(std::string_view s, int n) {
  if (n <= 0) return {};
  int cols = 0;
  std::size_t i = 0;
  for (; i < s.size(); ++i) {
    // Continuation bytes pass uncounted and the loop stops on a lead byte, so well-formed text is
    // not split inside a character. Stopping at the next lead byte, not right after the n-th one,
    // is what keeps the last character's remaining bytes.
    if ((static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) continue;
    if (cols == n) break;
    ++cols;
  }
  return std::string(s.substr(0, i));
}

// The class names are shared with the markup the builders below write (q, p, muted, dim, pct, tag
// and others), so a rename has to happen in both places. Page puts the sheet inline, which lets a
// report stand alone as one document.
constexpr std::string_view kStyle =
    "body{font:14px/1.4 system-ui,sans-serif;margin:1.5em;color:#1d2430}"
    "table{border-collapse:collapse;width:100%}th,td{padding:.25em .6em;border-bottom:1px solid #dde;"
    "text-align:right;vertical-align:top}th{background:#f3f5f9}td.q,th.q{text-align:left}"
    "code{font:12px ui-monospace,monospace;white-space:pre-wrap;word-break:break-all}"
    "nav a{margin-right:1em}.chart{margin:.5em 1em .5em 0}h2{margin-top:1.5em}"
    ".muted{color:#6a7385}td.p{background:#fbf3ef}.breakdown{display:flex;flex-wrap:wrap;gap:1em}"
    "table.dim{width:auto;min-width:14em}table.pct{width:auto}.tag{padding:0 .4em;border-radius:3px;"
    "margin-right:.3em}.new{background:#e3eefc}.up{background:#fbe1d9}.err{background:#fbe9b7}";

}  // namespace

// An exact, case-sensitive match. These names must stay in step with SortKeyName and the column
// keys in FamiliesHtml: the sort links carry them and the current column is found by comparing
// them. Anything else gives nullopt, for which WebHandle sorts by time.
std::optional<SortKey> ParseSortKey(std::string_view s) {
  static constexpr std::pair<std::string_view, SortKey> kKeys[] = {
      {"time", SortKey::time},   {"calls", SortKey::calls}, {"mean", SortKey::mean},
      {"worst", SortKey::worst}, {"rows", SortKey::rows},   {"errors", SortKey::errors},
      {"p50", SortKey::p50},     {"p95", SortKey::p95},     {"p99", SortKey::p99},
      {"p999", SortKey::p999}};
  for (const auto& [n, k] : kKeys)
    if (s == n) return k;
  return std::nullopt;
}

// The switch has no default, so a compiler that checks enumerations can point out a key added
// without a name; the return after it serves values outside the enumeration.
std::string_view SortKeyName(SortKey k) {
  switch (k) {
    case SortKey::time:
      return "time";
    case SortKey::calls:
      return "calls";
    case SortKey::mean:
      return "mean";
    case SortKey::worst:
      return "worst";
    case SortKey::rows:
      return "rows";
    case SortKey::errors:
      return "errors";
    case SortKey::p50:
      return "p50";
    case SortKey::p95:
      return "p95";
    case SortKey::p99:
      return "p99";
    case SortKey::p999:
      return "p999";
  }
  return "time";
}

// Puts the largest figure first. Families without latency buckets have percentiles of 0, so under
// p50 to p999 they come last, in order of id among themselves.
void SortFamilies(std::vector<FamilySummary>& rows, SortKey key) {
  auto value = [key](const FamilySummary& f) {
    switch (key) {
      case SortKey::time:
        return f.timeUs;
      case SortKey::calls:
        return f.calls;
      case SortKey::mean:
        return meanMs(f);
      case SortKey::worst:
        return f.worstLatencyUs;
      case SortKey::rows:
        return f.rows;
      case SortKey::errors:
        return f.errors;
      case SortKey::p50:
        return f.latency.p50;
      case SortKey::p95:
        return f.latency.p95;
      case SortKey::p99:
        return f.latency.p99;
      case SortKey::p999:
        return f.latency.p999;
    }
    return f.timeUs;
  };
  // Ties keep a stable order by id, so the view does not shuffle between refreshes.
  std::sort(rows.begin(), rows.end(), [&](const FamilySummary& a, const FamilySummary& b) {
    const double va = value(a), vb = value(b);
    if (va != vb) return va > vb;
    return a.id < b.id;
  });
}

// Reads a whole number with an optional unit, taking seconds when there is none: 15m gives 900.
// Zero, a sign, a unit alone, text after the digits and a result beyond 32 bits all give nullopt,
// so request text can be passed in as it came.
std::optional<uint32_t> ParseSpan(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint32_t mult = 1;
  switch (s.back()) {
    case 's':
      s.remove_suffix(1);
      break;
    case 'm':
      mult = 60;
      s.remove_suffix(1);
      break;
    case 'h':
      mult = 3600;
      s.remove_suffix(1);
      break;
    case 'd':
      mult = 86400;
      s.remove_suffix(1);
      break;
  }
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Dividing the limit keeps the test itself from overflowing: for days it is 4294967295 / 86400 =
  // 49710, so 49710d passes and 49711d does not.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty() || v == 0 || v > UINT32_MAX / mult)
    return std::nullopt;
  return v * mult;
}

// Replaces both kinds of quote as well as the ampersand and the angle brackets, so the result can
// stand in quoted attributes as well as between tags. It must run once, after any cutting: a
// second pass would escape the entities again, and a later cut could split one.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  for (std::size_t i = 0; i < s.size();) {
    const auto [cp, n] = decodeUtf8(s, i);
    // The first byte is enough for the tests on markup characters below, since every byte of a
    // longer character is 0x80 or above. The index moves on right here, which is why the final
    // branch reaches back by n to copy the character.
    const char c = s[i];
    i += n;
    if (cp < 0) {
      out += "&#xfffd;";  // not UTF-8
    } else if (cp == '\t' || cp == '\n' || cp == '\r') {
      out.push_back(c);
    } else if (cp < 0x20) {
      out += fmt::format("&#x{:x};", 0x2400 + cp);  // ESC shows as its control picture
    } else if (cp == 0x7f) {
      out += "&#x2421;";
    } else if (isControl(cp)) {
      out += fmt::format("[U+{:04X}]", cp);  // C1 controls, direction overrides: named, not obeyed
    } else if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '"') {
      out += "&quot;";
    } else if (c == '\'') {
      out += "&#39;";
    } else {
      out.append(s.substr(i - n, n));
    }
  }
  return out;
}

// The part of the window that has data, used as the divisor for rates. With a window of [1000,
// 1900) and data from 1200 to 1299 this is [1200, 1300), so 500 calls show as 5 per second rather
// than 0.56.
Window Covered(const std::vector<FamilySummary>& rows, Window w) {
  uint32_t first = UINT32_MAX, last = 0;
  for (const auto& f : rows) {
    // Families that had neither calls nor errors must not stretch the span.
    if (f.last == 0 || (f.calls <= 0 && f.errors <= 0)) continue;
    first = std::min(first, f.first);
    last = std::max(last, f.last);
  }
  // Last seconds are inclusive while a window's end is not, hence the + 1. When no family counted,
  // first is still UINT32_MAX, the range comes out empty and the whole window is returned instead.
  const Window c{std::max(first, w.since), std::min(last + 1, w.until)};
  return c.since < c.until ? c : w;
}

// Draws the lines over one shared scale that starts at 0. Title, unit and labels are escaped here,
// but colours go into the markup as given, so callers must pass valid colour values. Points
// outside the window are not clipped and would land outside the frame.
std::string SvgLines(std::string_view title, std::string_view unit, const std::vector<ChartLine>& lines,
                     Window w) {
  constexpr int W = 640, H = 160, L = 56, R = 8, T = 22, B = 22;
  double maxV = 0;
  for (const auto& l : lines)
    for (const auto& [_, v] : l.pts) maxV = std::max(maxV, v);
  // The tenth of headroom puts the highest point level with its label: the plot is 116 high, the
  // maximum falls 116 * (1 - 1 / 1.1) = 10.5 below the top, and the label's baseline is at 10.
  // With nothing above 0 a scale of 1 avoids dividing by zero and keeps the lines on the baseline.
  const double top = maxV > 0 ? maxV * 1.1 : 1;
  const double sp = span(w);
  std::string out = fmt::format(
      "<svg class=\"chart\" xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" viewBox=\"0 0 "
      "{0} {1}\" "
      "role=\"img\" aria-label=\"{2}\"><title>{2}</title>"
      "<rect x=\"{3}\" y=\"{4}\" width=\"{5}\" height=\"{6}\" fill=\"#fafbfd\" stroke=\"#ccd\"/>"
      "<text x=\"{3}\" y=\"14\" font-size=\"12\" font-family=\"sans-serif\">{2} ({7})</text>"
      "<text x=\"{8}\" y=\"{9}\" font-size=\"10\" text-anchor=\"end\" font-family=\"sans-serif\">{10}</text>"
      "<text x=\"{8}\" y=\"{11}\" font-size=\"10\" text-anchor=\"end\" font-family=\"sans-serif\">0</text>"
      "<text x=\"{3}\" y=\"{12}\" font-size=\"10\" font-family=\"sans-serif\">{13}</text>"
      "<text x=\"{14}\" y=\"{12}\" font-size=\"10\" text-anchor=\"end\" "
      "font-family=\"sans-serif\">{15}</text>",
      W, H, HtmlEscape(title), L, T, W - L - R, H - T - B, HtmlEscape(unit), L - 4, T + 10, num(maxV), H - B,
      H - 6, clock(w.since), W - R, clock(w.until));
  // A legend when there is more than one line, at the top right.
  if (lines.size() > 1) {
    int x = W - R;
    // Laid out from the right edge, last line first, so that the legend reads in the order of the
    // lines. The step is an estimate of the text width: a label of three bytes moves the next one
    // 14 + 21 = 35 to the left.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      out += fmt::format(
          "<text x=\"{}\" y=\"14\" font-size=\"11\" text-anchor=\"end\" font-family=\"sans-serif\" "
          "fill=\"{}\">&#9644; {}</text>",
          x, it->color, HtmlEscape(it->label));
      x -= 14 + 7 * static_cast<int>(it->label.size());
    }
  }
  for (const auto& l : lines) {
    if (l.pts.empty()) continue;
    out += fmt::format("<polyline fill=\"none\" stroke=\"{}\" stroke-width=\"1.5\" points=\"", l.color);
    for (const auto& [ts, v] : l.pts) {
      // The subtraction is done in double, so a time before the window gives a negative offset
      // instead of wrapping. In a window [100, 110) the plot is 576 wide and second 105 lands at
      // 56 + 288 = 344.
      const double x = L + (static_cast<double>(ts) - w.since) / sp * (W - L - R);
      const double y = T + (H - T - B) * (1 - v / top);
      out += fmt::format("{:.1f},{:.1f} ", x, y);
    }
    out += "\"/>";
    // A lone second would not show as a line.
    if (l.pts.size() == 1) {
      const double x = L + (static_cast<double>(l.pts[0].first) - w.since) / sp * (W - L - R);
      const double y = T + (H - T - B) * (1 - l.pts[0].second / top);
      out += fmt::format("<circle cx=\"{:.1f}\" cy=\"{:.1f}\" r=\"2.5\" fill=\"{}\"/>", x, y, l.color);
    }
  }
  out += "</svg>";
  return out;
}

std::string SvgChart(std::string_view title, std::string_view unit,
                     const std::vector<std::pair<uint32_t, double>>& pts, Window w) {
  // One line with an empty label: SvgLines writes a legend just for two lines or more, so the
  // label does not appear.
  return SvgLines(title, unit, {ChartLine{"", "#2f6fd6", pts}}, w);
}

// Draws time from left to right and latency buckets from bottom to top, with darker cells for more
// calls. The cells must come in time order, because the period is worked out from the steps
// between neighbouring stamps. Without cells the result is the empty frame with its title.
std::string SvgHeatMap(const std::vector<BucketPoint>& cells, Window w) {
  constexpr int W = 640, H = 200, L = 56, R = 8, T = 22, B = 22, kMaxColumns = 320;
  // Starting values beyond either end, so the first cell sets both. The rows then span just the
  // buckets that occur, and hi staying at -1 means there were no cells.
  int lo = metrics::kLatencyBuckets, hi = -1;
  for (const auto& c : cells) {
    lo = std::min(lo, c.bucket);
    hi = std::max(hi, c.bucket);
  }
  std::string out = fmt::format(
      "<svg class=\"chart heatmap\" xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" "
      "viewBox=\"0 0 {0} {1}\" role=\"img\" aria-label=\"latency heat map\"><title>latency heat map</title>"
      "<rect x=\"{2}\" y=\"{3}\" width=\"{4}\" height=\"{5}\" fill=\"#fafbfd\" stroke=\"#ccd\"/>"
      "<text x=\"{2}\" y=\"14\" font-size=\"12\" font-family=\"sans-serif\">latency heat map (calls per "
      "latency bucket and histogram period; darker is more)</text>",
      W, H, L, T, W - L - R, H - T - B);
  if (hi < 0) return out + "</svg>";
  // The agents send a family's buckets once per histogram period, stamped with its end: the
  // most common step between those stamps is the period, the finest column the map can have.
  uint32_t period = 1;
  {
    std::map<uint32_t, int> steps;
    uint32_t prev = 0;
    for (const auto& c : cells) {
      // Cells of one period share a stamp and add no step; the comparison also keeps the unsigned
      // difference from wrapping.
      if (prev != 0 && c.ts > prev) ++steps[c.ts - prev];
      prev = c.ts;
    }
    int most = 0;
    // The map runs from the shortest step up and a later one must be strictly more frequent, so a
    // tie goes to the shorter step. With a single stamp there are no steps and the period stays 1.
    for (const auto& [step, n] : steps)
      if (n > most) most = n, period = step;
  }
  // Periods merge into columns so that a long window stays a few hundred cells wide; a column
  // is a whole number of periods, so that none is left empty between two that have data.
  const uint32_t secs = std::max<uint32_t>(1, w.until - w.since);
  // Rounds up to whole periods per column. With 60 s periods, 900 s need one period per column and
  // give 15 columns; a day needs 86400 / (320 * 60) = 4.5, rounded up to 5, so columns of 300 s
  // and 288 of them.
  const uint32_t per =
      std::max<uint32_t>(1, (secs + kMaxColumns * period - 1) / (kMaxColumns * period)) * period;
  const uint32_t columns = (secs + per - 1) / per;
  const int rowsN = hi - lo + 1;
  // One flat array, column after column, each holding rowsN buckets counted from lo. The filling
  // loop and the drawing loop must use the same index formula.
  std::vector<double> grid(static_cast<std::size_t>(columns) * rowsN, 0);
  double maxC = 0;
  for (const auto& c : cells) {
    // Skipped before the index is formed: an earlier stamp would wrap in the unsigned subtraction
    // and a later one could point past the grid.
    if (c.ts < w.since || c.ts >= w.until) continue;
    double& g = grid[static_cast<std::size_t>((c.ts - w.since) / per) * rowsN + (c.bucket - lo)];
    g += c.count;
    maxC = std::max(maxC, g);
  }
  const double cw = static_cast<double>(W - L - R) / columns, ch = static_cast<double>(H - T - B) / rowsN;
  for (uint32_t x = 0; x < columns; ++x) {
    for (int y = 0; y < rowsN; ++y) {
      const double v = grid[static_cast<std::size_t>(x) * rowsN + y];
      // Empty cells show the background. This also guards the division below: reaching it means
      // some cell is above 0, so maxC is too.
      if (v <= 0) continue;
      // Log scale: one call among thousands still shows.
      const double a = 0.15 + 0.85 * std::log1p(v) / std::log1p(maxC);
      out += fmt::format(
          "<rect x=\"{:.1f}\" y=\"{:.1f}\" width=\"{:.1f}\" height=\"{:.1f}\" fill=\"#b4361c\" "
          "fill-opacity=\"{:.2f}\"/>",
          L + x * cw, T + (rowsN - 1 - y) * ch, cw + 0.05, ch + 0.05, a);
    }
  }
  // The axis is labelled with bucket edges: the top with the upper edge of the highest bucket, the
  // bottom with the upper edge of the bucket below the lowest, which is where the lowest begins.
  // The index is held at 0 when there is none below.
  const auto ms = [](int b) { return num(metrics::LatencyBucketUpperUs(b) / 1000) + " ms"; };
  out += fmt::format(
      "<text x=\"{0}\" y=\"{1}\" font-size=\"10\" text-anchor=\"end\" font-family=\"sans-serif\">{2}</text>"
      "<text x=\"{0}\" y=\"{3}\" font-size=\"10\" text-anchor=\"end\" font-family=\"sans-serif\">{4}</text>"
      "<text x=\"{5}\" y=\"{6}\" font-size=\"10\" font-family=\"sans-serif\">{7}</text>"
      "<text x=\"{8}\" y=\"{6}\" font-size=\"10\" text-anchor=\"end\" font-family=\"sans-serif\">{9}</text>"
      "</svg>",
      L - 4, T + 10, ms(hi), H - B, ms(lo - 1 < 0 ? 0 : lo - 1), L, H - 6, clock(w.since), W - R,
      clock(w.until));
  return out;
}

// Escapes the title but inserts the body as it is, so whoever builds the body must have escaped
// the text in it. The report leaves the navigation out, since its links lead to paths that the web
// server answers.
std::string Page(std::string_view title, std::string_view body, bool nav) {
  std::string out = fmt::format(
      "<!DOCTYPE html><html lang=\"en\"><head><meta "
      "charset=\"utf-8\"><title>{}</title><style>{}</style></head><body>",
      HtmlEscape(title), kStyle);
  if (nav)
    out +=
        "<nav><a href=\"/\">Query families</a><a href=\"/agents\">Agents</a><a "
        "href=\"/metrics\">/metrics</a></nav>";
  out += body;
  out += "</body></html>\n";
  return out;
}

namespace {
// Said wherever percentiles of a window in which no histogram period ends are shown.
std::string lastPeriodNote(const std::vector<FamilySummary>& rows) {
  // A row whose percentiles are the window's own has 0 here, so a maximum of 0 means there is
  // nothing to say and the note is empty. When rows fall back on different periods, the latest one
  // is named.
  uint32_t end = 0;
  for (const auto& f : rows) end = std::max(end, f.latencyPeriodEnd);
  return end == 0 ? std::string()
                  : fmt::format("; no period ends in this window, so they are those of the period ending {}",
                                clock(end));
}
}  // namespace

// Writes the rows in the order given; the key just decides which heading gets the arrow, so the
// caller must have sorted by it. linkBase comes right before the 16 hex digits of an id: the web
// page passes a path, and the report passes "#f" to match the heading ids of FamilyHtml.
std::string FamiliesHtml(const std::vector<FamilySummary>& rows, Window w, SortKey key,
                         std::string_view linkBase, bool sortLinks) {
  const Window cov = Covered(rows, w);
  const double sp = span(cov);
  double allTime = 0;
  for (const auto& f : rows) allTime += f.timeUs;
  std::string out;
  out.reserve(512 + rows.size() * 520);
  out += fmt::format(
      "<h1>Query families</h1><p class=\"muted\">{} families, window {} to {} ({}); data from {} to {}: "
      "rates are per second of that span ({} s). Totals as the server's statement statistics give them; "
      "p50&ndash;p99.9 come from the latency buckets the agents send with <code>-latency-histogram</code> "
      "once per histogram period (a minute by default), merged over the periods that end in the window "
      "(within 4.4&nbsp;%; &ldquo;-&rdquo; where none came){}; &ldquo;worst 1&nbsp;s mean&rdquo; is the "
      "highest per-second mean.</p>",
      rows.size(), stamp(w.since), stamp(w.until), spanText(w), clock(cov.since), clock(cov.until),
      cov.until - cov.since, lastPeriodNote(rows));
  out += "<table id=\"families\"><thead><tr>";
  // The first of each pair is the sort key the heading links to, spelled as in SortKeyName. An
  // empty key makes a plain heading.
  static constexpr std::pair<std::string_view, std::string_view> kCols[] = {
      {"calls", "calls"},         {"", "calls/s"},
      {"time", "total time (s)"}, {"time", "% of time"},
      {"mean", "mean (ms)"},      {"p50", "p50 (ms)"},
      {"p95", "p95 (ms)"},        {"p99", "p99 (ms)"},
      {"p999", "p99.9 (ms)"},     {"worst", "worst 1 s mean (ms)"},
      {"rows", "rows"},           {"errors", "errors/s"}};
  out += "<th class=\"q\">family</th>";
  bool marked = false;
  for (const auto& [k, label] : kCols) {
    // Two columns share the key "time"; the flag gives the arrow to the first of them alone.
    const bool current = !marked && k == SortKeyName(key);
    marked = marked || current;
    if (sortLinks && !k.empty()) {
      out += fmt::format("<th><a href=\"?window={}&amp;sort={}\">{}{}</a></th>", spanText(w), k, label,
                         current ? " &#9660;" : "");
    } else {
      out += fmt::format("<th>{}{}</th>", label, current ? " &#9660;" : "");
    }
  }
  out += "<th class=\"q\">digest</th></tr></thead><tbody>";
  // A percentile of 0 means that no buckets came, so it shows as a dash and not as a very fast
  // query.
  const auto pct = [](double us) { return us > 0 ? num(us / 1000) : std::string("-"); };
  for (const auto& f : rows) {
    // Cut by bytes before escaping, so no entity can be split. A character broken by the cut is
    // caught by HtmlEscape, which shows its bytes as replacement characters.
    std::string digest = f.digest.size() > 240 ? f.digest.substr(0, 240) + "…" : f.digest;
    out += fmt::format(
        "<tr><td class=\"q\"><a href=\"{}{:016x}\"><code>{:016x}</code></a></td><td>{}</td><td>{}</td>"
        "<td>{}</td><td>{}</td><td>{}</td><td class=\"p\">{}</td><td class=\"p\">{}</td><td "
        "class=\"p\">{}</td>"
        "<td class=\"p\">{}</td><td>{}</td><td>{}</td><td>{}</td><td class=\"q\"><code>{}</code></td></tr>",
        linkBase, f.id, f.id, count(f.calls), num(f.calls / sp), num(f.timeUs / 1e6),
        allTime > 0 ? num(100 * f.timeUs / allTime) : "0", num(meanMs(f)), pct(f.latency.p50),
        pct(f.latency.p95), pct(f.latency.p99), pct(f.latency.p999), num(f.worstLatencyUs / 1000),
        count(f.rows), num(f.errors / sp),
        digest.empty() ? "<span class=\"muted\">(not registered)</span>" : HtmlEscape(digest));
  }
  out += "</tbody></table>";
  return out;
}

// Lists the families of the current window that are new, whose p99 more than doubled or whose
// share of failed calls rose. One family can carry both the p99 and the error tag; a new one has
// nothing to be compared with and carries just its own.
std::string ChangesHtml(const std::vector<FamilySummary>& now, const std::vector<FamilySummary>& before,
                        std::string_view linkBase) {
  std::unordered_map<uint64_t, const FamilySummary*> prev;
  // The map points into `before`, which must not change while it is in use.
  for (const auto& f : before) prev.emplace(f.id, &f);
  std::string items;
  auto link = [&](const FamilySummary& f) {
    return fmt::format("<a href=\"{}{:016x}\"><code>{:016x}</code></a> <code>{}</code>", linkBase, f.id, f.id,
                       HtmlEscape(f.digest.size() > 80 ? f.digest.substr(0, 80) + "…" : f.digest));
  };
  std::size_t shown = 0;
  for (const auto& f : now) {
    // The limit counts listed families, not examined ones. They are taken in the order of `now`,
    // so under the sort key of the page the top 50 changes are kept.
    if (shown == 50) break;
    auto it = prev.find(f.id);
    std::string what;
    if (it == prev.end()) {
      what = "<span class=\"tag new\">new</span>";
    } else {
      const FamilySummary& b = *it->second;
      // Both windows need percentiles, since against a missing value of 0 any p99 would count as
      // doubled. The comparison is strict: from 4 ms, 8 ms is not marked and 9 ms is.
      if (f.latency.known() && b.latency.known() && f.latency.p99 > 2 * b.latency.p99)
        what += fmt::format("<span class=\"tag up\">p99 {} &rarr; {} ms</span> ", num(b.latency.p99 / 1000),
                            num(f.latency.p99 / 1000));
      // Compared per call, so that more traffic alone marks nothing: 10 errors in 1000 calls and
      // then 20 in 2000 are 1 % both times.
      const double er = f.calls > 0 ? f.errors / f.calls : 0, eb = b.calls > 0 ? b.errors / b.calls : 0;
      if (f.errors > 0 && er > eb)
        what += fmt::format("<span class=\"tag err\">errors {}&nbsp;% &rarr; {}&nbsp;% of calls</span>",
                            num(100 * eb), num(100 * er));
    }
    if (what.empty()) continue;
    items += "<li>" + what + " " + link(f) + "</li>";
    ++shown;
  }
  std::string out = "<h2 id=\"changes\">Compared with the previous window</h2>";
  if (items.empty()) return out + "<p class=\"muted\">no new family, no p99 doubled, no error rate up</p>";
  return out + "<ul class=\"changes\">" + items + "</ul>";
}

// One table per kind, each with the first ten entries in the order they arrive. The rates use the
// span passed in, which callers take from Covered, so they can be compared with the family table.
std::string BreakdownHtml(const std::vector<DimensionSummary>& dims, Window covered) {
  static constexpr std::pair<std::string_view, std::string_view> kKinds[] = {
      {"db", "database"}, {"user", "user"}, {"caller", "client"}, {"verb", "verb"}, {"tag", "tag"}};
  const double sp = span(covered);
  std::string out = "<h2 id=\"breakdown\">Breakdown</h2><div class=\"breakdown\">";
  for (const auto& [kind, label] : kKinds) {
    // Summed over every entry of the kind, including those past the ten shown, so the shares
    // listed may add up to less than 100 %.
    double all = 0;
    for (const auto& d : dims)
      if (d.kind == kind) all += d.timeUs;
    out += fmt::format(
        "<table class=\"dim\"><thead><tr><th class=\"q\">{}</th><th>calls/s</th><th>mean (ms)</th>"
        "<th>% of time</th><th>errors/s</th></tr></thead><tbody>",
        label);
    int n = 0;
    for (const auto& d : dims) {
      if (d.kind != kind || n == 10) continue;
      ++n;
      out += fmt::format(
          "<tr><td class=\"q\"><code>{}</code></td><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>",
          HtmlEscape(d.name), num(d.calls / sp), num(d.calls > 0 ? d.timeUs / d.calls / 1000 : 0),
          all > 0 ? num(100 * d.timeUs / all) : "0", num(d.errors / sp));
    }
    if (n == 0) out += "<tr><td class=\"q muted\" colspan=\"5\">none</td></tr>";
    out += "</tbody></table>";
  }
  return out + "</div>";
}

// Expects series and buckets in time order: the first and last elements set the span of the
// charts, and the buckets of one period must lie next to each other. The id on the heading is the
// target of the report's family links.
std::string FamilyHtml(const FamilyDetail& d, Window w) {
  std::string out = fmt::format("<h1 id=\"f{:016x}\">Family <code>{:016x}</code></h1><p><code>{}</code></p>",
                                d.id, d.id, d.digest.empty() ? "(not registered)" : HtmlEscape(d.digest));
  // The charts show the seconds that have data, not the whole window.
  Window z = w;
  if (!d.series.empty()) {
    z.since = d.series.front().ts;
    // At least ten seconds wide, so that a short burst is not stretched over the whole chart: data
    // in second 500 alone gives [500, 510).
    z.until = std::max(d.series.back().ts + 1, z.since + 10);
  }
  std::vector<std::pair<uint32_t, double>> calls, lat, errs, p50, p99;
  for (const auto& p : d.series) {
    calls.emplace_back(p.ts, p.calls);
    // A second without calls has no mean; leaving it out keeps the line from dropping to 0.
    if (p.calls > 0) lat.emplace_back(p.ts, p.latencyUs / 1000);
    errs.emplace_back(p.ts, p.errors);
  }
  // Without a histogram period ending in the window, the buckets are those of the latest
  // period before it: said so, and drawn as one column of their own.
  const bool lastPeriod = !d.buckets.empty() && d.buckets.back().ts < w.since;
  Buckets all, second;
  // The inner loop takes the run of cells with one stamp, and that moves i on, so the outer loop
  // has no step of its own. Each run gives one point of the p50 line and one of the p99 line.
  for (std::size_t i = 0; i < d.buckets.size();) {
    const uint32_t ts = d.buckets[i].ts;
    second.clear();
    for (; i < d.buckets.size() && d.buckets[i].ts == ts; ++i)
      second.emplace_back(d.buckets[i].bucket, d.buckets[i].count);
    p50.emplace_back(ts, Quantile(second, 0.5) / 1000);
    p99.emplace_back(ts, Quantile(second, 0.99) / 1000);
  }
  {
    // Adds up the counts of all periods per bucket and takes the percentiles from the sum, as
    // averaging those of single periods would give a quiet period the weight of a busy one. The
    // map also yields the bucket order that Buckets requires.
    std::map<int, double> merged;
    for (const auto& b : d.buckets) merged[b.bucket] += b.count;
    all.assign(merged.begin(), merged.end());
  }
  const Percentiles pc = PercentilesOf(all);
  if (lastPeriod)
    out += fmt::format(
        "<p class=\"muted\">No latency histogram period ends in this window: the percentiles and the heat "
        "map are those of the period ending {}.</p>",
        stamp(d.buckets.back().ts));
  if (pc.known()) {
    out += fmt::format(
        "<table class=\"pct\"><thead><tr><th>p50 (ms)</th><th>p95 (ms)</th><th>p99 (ms)</th><th>p99.9 "
        "(ms)</th>"
        "</tr></thead><tbody><tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr></tbody></table>",
        num(pc.p50 / 1000), num(pc.p95 / 1000), num(pc.p99 / 1000), num(pc.p999 / 1000));
  }
  // The earlier period lies outside the charts' span, where SvgHeatMap would skip its cells. A
  // window of one second around its stamp gives a single column instead.
  const Window heat = lastPeriod ? Window{d.buckets.back().ts, d.buckets.back().ts + 1} : z;
  if (lastPeriod) {
    // Outside the window's seconds the other charts show.
    p50.clear();
    p99.clear();
  }
  out += "<div class=\"charts\">";
  out += SvgChart("calls", "per second", calls, z);
  std::vector<ChartLine> lines = {{"mean", "#2f6fd6", lat}};
  // Without percentile points the mean is drawn alone, and the unit text below changes with it.
  if (!p99.empty()) {
    lines.push_back({"p50", "#2a9d55", p50});
    lines.push_back({"p99", "#b4361c", p99});
  }
  out +=
      SvgLines("latency", p99.empty() ? "ms, per-second mean" : "ms, mean per second, p50 and p99 per period",
               lines, z);
  out += SvgChart("errors", "per second", errs, z);
  if (!d.buckets.empty()) out += SvgHeatMap(d.buckets, heat);
  out += "</div>";
  if (!d.groups.empty()) {
    // Samples carry where each statement came from; the family's counters do not.
    double n = 0;
    for (const auto& g : d.groups) n += g.count;
    out += fmt::format(
        "<h2>Breakdown</h2><p class=\"muted\">by the {} samples in the window</p>"
        "<div class=\"breakdown\">",
        count(n));
    using Field = std::string SampleGroup::*;
    // Pointers to members let one loop build the three tables; a further field needs just a
    // further pair here.
    static constexpr std::pair<std::string_view, Field> kBy[] = {
        {"database", &SampleGroup::db}, {"user", &SampleGroup::user}, {"client", &SampleGroup::origin}};
    for (const auto& [label, field] : kBy) {
      std::map<std::string, std::pair<double, double>> by;  // count, latency sum
      for (const auto& g : d.groups) {
        std::string key = g.*field;
        // Drops what follows the last colon, so that connections from one client count together:
        // app1:51234 and app1:51300 both become app1. Without a colon rfind gives npos and the
        // whole text stays.
        if (field == &SampleGroup::origin) key = key.substr(0, key.rfind(':'));
        auto& [c, l] = by[key];
        c += g.count;
        // Each group holds a mean, so it is weighted by its count before the division further
        // down: 3 samples at 10 ms and 1 at 50 ms give (30 + 50) / 4 = 20 ms.
        l += g.latency * g.count;
      }
      out += fmt::format(
          "<table class=\"dim\"><thead><tr><th class=\"q\">{}</th><th>samples</th><th>share</th>"
          "<th>mean (ms)</th></tr></thead><tbody>",
          label);
      for (const auto& [k, v] : by)
        out += fmt::format(
            "<tr><td class=\"q\"><code>{}</code></td><td>{}</td><td>{}&nbsp;%</td><td>{}</td></tr>",
            HtmlEscape(k), count(v.first), num(100 * v.first / n), num(v.second / v.first * 1000));
      out += "</tbody></table>";
    }
    out += "</div>";
  }
  out += "<h2>Error codes</h2>";

  if (d.errors.empty()) {
    out += "<p class=\"muted\">none in the window</p>";
  } else {
    out += "<table class=\"errors\"><thead><tr><th class=\"q\">code</th><th>count</th></tr></thead><tbody>";
    for (const auto& e : d.errors)
      out += fmt::format("<tr><td class=\"q\"><code>{}</code></td><td>{}</td></tr>", HtmlEscape(e.code),
                         num(e.count));
    out += "</tbody></table>";
  }
  out += "<h2>Samples</h2>";
  if (d.samples.empty()) {
    out += "<p class=\"muted\">none in the window</p>";
  } else {
    out +=
        "<table class=\"samples\"><thead><tr><th class=\"q\">time</th><th class=\"q\">database</th><th "
        "class=\"q\">user</th><th class=\"q\">origin</th><th>latency (ms)</th><th class=\"q\">error</th><th "
        "class=\"q\">text</th></tr></thead><tbody>";
    for (const auto& s : d.samples) {
      out += fmt::format(
          "<tr><td class=\"q\">{}</td><td class=\"q\">{}</td><td class=\"q\">{}</td><td "
          "class=\"q\">{}</td><td>{}</td>"
          "<td class=\"q\">{}</td><td class=\"q\"><code>{}</code>{}</td></tr>",
          stamp(s.ts), HtmlEscape(s.db), HtmlEscape(s.user), HtmlEscape(s.origin), num(s.latency * 1000),
          HtmlEscape(s.error), HtmlEscape(s.text),
          s.truncated ? " <span class=\"muted\">(truncated)</span>" : "");
    }
    out += "</tbody></table>";
  }
  return out;
}

// Shows one section per check-in, in the order given, and one table with the events of all hosts.
std::string AgentsHtml(const std::vector<CheckinRow>& checkins, const std::vector<EventRow>& events) {
  std::string out = "<h1>Agents</h1>";
  if (checkins.empty()) out += "<p class=\"muted\">no check-in yet</p>";
  for (const auto& c : checkins) {
    out += fmt::format(
        "<h2>host {} &middot; {}</h2><p>pid {}, version {}{}, started {}, last check-in {}</p>", c.host,
        HtmlEscape(c.agent), c.pid, HtmlEscape(c.version),
        c.sha.empty() ? "" : " (" + HtmlEscape(c.sha) + ")", c.started ? stamp(c.started) : "-", stamp(c.ts));
    out +=
        "<table class=\"tasks\"><thead><tr><th class=\"q\">task</th><th class=\"q\">status</th><th "
        "class=\"q\">event</th><th class=\"q\">reported</th></tr></thead><tbody>";
    // The task list came from the agent: anything but text where text belongs shows as empty.
    auto tasks = nlohmann::json::parse(c.tasks, nullptr, false);
    auto text = [](const nlohmann::json& t, const char* key) {
      auto it = t.find(key);
      return it != t.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // Pointers into `tasks`, so that sorting moves no JSON values; they hold as long as `tasks` is
    // left alone. Entries that are not objects are dropped here, because the lookups by key below
    // need objects.
    std::vector<const nlohmann::json*> list;
    if (tasks.is_array())
      for (const auto& t : tasks)
        if (t.is_object()) list.push_back(&t);
    std::sort(list.begin(), list.end(),
              [&](const auto* a, const auto* b) { return text(*a, "name") < text(*b, "name"); });
    for (const auto* t : list) {
      auto ts = t->find("ts");
      // A missing, negative, fractional or textual time becomes 0, which shows as a dash.
      const uint32_t at = ts != t->end() && ts->is_number_unsigned() ? ts->get<uint32_t>() : 0u;
      out += fmt::format(
          "<tr><td class=\"q\">{}</td><td class=\"q\">{}</td><td class=\"q\">{}</td><td "
          "class=\"q\">{}</td></tr>",
          HtmlEscape(text(*t, "name")), HtmlEscape(text(*t, "status")), HtmlEscape(text(*t, "event")),
          at ? stamp(at) : "-");
    }
    out += "</tbody></table>";
  }
  out += "<h2>Events</h2>";
  if (events.empty()) {
    out += "<p class=\"muted\">none</p>";
  } else {
    out +=
        "<table class=\"events\"><thead><tr><th class=\"q\">received</th><th>host</th><th "
        "class=\"q\">type</th><th "
        "class=\"q\">level</th><th class=\"q\">message</th></tr></thead><tbody>";
    for (const auto& e : events)
      out += fmt::format(
          "<tr><td class=\"q\">{}</td><td>{}</td><td class=\"q\">{}</td><td class=\"q\">{}</td><td "
          "class=\"q\">{}</td></tr>",
          stamp(e.ts), e.host, HtmlEscape(e.type), HtmlEscape(e.level), HtmlEscape(e.message));
    out += "</tbody></table>";
  }
  return out;
}

namespace {

// Gathers what FamilyHtml needs with six reads of the store. The first one that fails ends it with
// that error, so a page is not built from part of the data.
util::Result<FamilyDetail> detail(Store& store, uint64_t id, Window w) {
  FamilyDetail d;
  d.id = id;
  auto digest = store.Digest(id);
  if (!digest) return std::unexpected(digest.error());
  d.digest = std::move(*digest);
  auto series = store.Series(id, w);
  if (!series) return std::unexpected(series.error());
  d.series = std::move(*series);
  auto errors = store.Errors(id, w);
  if (!errors) return std::unexpected(errors.error());
  d.errors = std::move(*errors);
  auto samples = store.Samples(id, w, 20);
  if (!samples) return std::unexpected(samples.error());
  d.samples = std::move(*samples);
  auto buckets = store.BucketSeries(id, w);
  if (!buckets) return std::unexpected(buckets.error());
  d.buckets = std::move(*buckets);
  auto groups = store.SampleGroups(id, w);
  if (!groups) return std::unexpected(groups.error());
  d.groups = std::move(*groups);
  return d;
}

// Query parameter `name` of a target, "" when absent.
std::string param(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view kv = query.substr(0, amp);
    // Steps past the ampersand, or to the end when there is none; this is what ends the loop.
    query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
    const auto eq = kv.find('=');
    if (kv.substr(0, eq) == name && eq != std::string_view::npos) return std::string(kv.substr(eq + 1));
  }
  return {};
}

HttpOut html(int status, std::string body) {
  return HttpOut{status, "text/html; charset=utf-8", std::move(body), {}};
}

}  // namespace

// Builds the whole report from a series of separate reads, and any failed read fails the report.
// The families are sorted by total time, so the `detailed` sections go to those that cost the
// most.
util::Result<std::string> RenderReport(Store& store, Window w, std::size_t detailed) {
  auto rows = store.Families(w);
  if (!rows) return std::unexpected(rows.error());
  SortFamilies(*rows, SortKey::time);
  std::string body = FamiliesHtml(*rows, w, SortKey::time, "#f", false);
  auto dims = store.Dimensions(w);
  if (!dims) return std::unexpected(dims.error());
  body += BreakdownHtml(*dims, Covered(*rows, w));
  for (std::size_t i = 0; i < rows->size() && i < detailed; ++i) {
    auto d = detail(store, (*rows)[i].id, w);
    if (!d) return std::unexpected(d.error());
    body += FamilyHtml(*d, w);
  }
  auto checkins = store.Checkins();
  if (!checkins) return std::unexpected(checkins.error());
  auto events = store.Events(50);
  if (!events) return std::unexpected(events.error());
  body += AgentsHtml(*checkins, *events);
  return Page("da-zurid-collect report", body, false);
}

// Answers one request from the store and keeps nothing afterwards. HEAD is handled like GET, body
// included. A failed read gives status 500 with the store's message, escaped; paths that match
// nothing give 404.
HttpOut WebHandle(Store& store, const HttpIn& in, uint32_t now, const MetricsRegistry* metrics) {
  if (in.method != "GET" && in.method != "HEAD")
    return html(405, Page("method not allowed", "<p>GET only</p>", true));
  std::string_view target = in.target;
  const auto q = target.find('?');
  const std::string_view path = target.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  // A missing or unreadable window means 900 seconds, and an unreadable sort key means time:
  // neither is answered with an error.
  const uint32_t len = ParseSpan(param(query, "window")).value_or(900);
  const SortKey key = ParseSortKey(param(query, "sort")).value_or(SortKey::time);
  // Takes in the running second, as the end is exclusive: at 10000 with 900 s it is [9101, 10001).
  // The start is held at 0.
  const Window w{now + 1 > len ? now + 1 - len : 0, now + 1};
  auto fail = [](const util::Error& e) {
    return html(500, Page("error", "<p>store: " + HtmlEscape(e.msg) + "</p>", true));
  };
  if (path == "/") {
    auto rows = store.Families(w);
    if (!rows) return fail(rows.error());
    SortFamilies(*rows, key);
    std::string body = FamiliesHtml(*rows, w, key, "/family/", true);
    // The window of the same length that ends where this one starts, [8201, 9101) for the example
    // above, so no second is counted in both.
    auto before = store.Families(Window{w.since > len ? w.since - len : 0, w.since});
    if (!before) return fail(before.error());
    body += ChangesHtml(*rows, *before, "/family/");
    auto dims = store.Dimensions(w);
    if (!dims) return fail(dims.error());
    body += BreakdownHtml(*dims, Covered(*rows, w));
    return html(200, Page("Query families", body, true));
  }
  if (path == "/metrics") {
    if (metrics == nullptr) return html(404, Page("not found", "<p>not served here</p>", true));
    return HttpOut{200, std::string(kPrometheusContentType), metrics->Text(), {}};
  }
  if (path.starts_with("/family/")) {
    const std::string_view hex = path.substr(8);
    uint64_t id = 0;
    auto [p, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), id, 16);
    // Exactly 16 hex digits, the form the links are written in. from_chars stops quietly at the
    // first other character, so the end pointer has to be checked as well.
    if (hex.size() != 16 || ec != std::errc() || p != hex.data() + hex.size())
      return html(404, Page("not found", "<p>no such family</p>", true));
    auto d = detail(store, id, w);
    if (!d) return fail(d.error());
    return html(200, Page(fmt::format("Family {:016x}", id), FamilyHtml(*d, w), true));
  }
  if (path == "/agents") {
    auto checkins = store.Checkins();
    if (!checkins) return fail(checkins.error());
    auto events = store.Events(50);
    if (!events) return fail(events.error());
    return html(200, Page("Agents", AgentsHtml(*checkins, *events), true));
  }
  return html(404, Page("not found", "<p>not found</p>", true));
}

// Lays out plain text without terminal codes; RunTop adds those for the live view. Rows appear in
// the order given, so the caller sorts by the same key it passes here.
std::string TopScreen(const std::vector<FamilySummary>& rows, Window w, SortKey key, int width, int height) {
  const Window cov = Covered(rows, w);
  const double sp = span(cov);
  std::string out;
  // Cuts before adding the newline, so a long digest cannot swallow the line end by which RunTop
  // splits the screen.
  auto line = [&](const std::string& s) {
    out += cut(s, width);
    out += "\n";
  };
  // The end of the window is exclusive, so until - 1 is the second in which the view was drawn.
  line(fmt::format("{} window {} ({}s of data) {} families sort: {} [t c m p w r e, q]", clock(w.until - 1),
                   spanText(w), cov.until - cov.since, rows.size(), SortKeyName(key)));
  uint32_t periodEnd = 0;
  for (const auto& f : rows) periodEnd = std::max(periodEnd, f.latencyPeriodEnd);
  line(periodEnd == 0
           ? std::string("rates per second of data; p99 from latency buckets (- where none came)")
           : fmt::format("rates per second of data; p99 of the histogram period to {}", clock(periodEnd)));
  // Fixed columns first (61 of them); the digest takes what is left of the width.
  line(fmt::format("{:>8} {:>8} {:>8} {:>8} {:>8}  {:<16} {}", "time(s)", "calls/s", "mean(ms)", "p99(ms)",
                   "errors/s", "family", "digest"));
  int room = height - 3;
  for (const auto& f : rows) {
    if (room-- <= 0) break;
    // oneLine matters here: a newline in a digest would break the table into extra rows, and
    // control characters would reach the terminal as commands.
    line(fmt::format("{:>8} {:>8} {:>8} {:>8} {:>8}  {:016x} {}", num(f.timeUs / 1e6), num(f.calls / sp),
                     num(meanMs(f)), f.latency.p99 > 0 ? num(f.latency.p99 / 1000) : "-", num(f.errors / sp),
                     f.id, oneLine(f.digest)));
  }
  return out;
}

}  // namespace zurid::collect
