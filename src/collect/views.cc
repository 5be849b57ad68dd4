#include "collect/views.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <nlohmann/json.hpp>

namespace zurid::collect {
namespace {

double span(Window w) { return w.until > w.since ? static_cast<double>(w.until - w.since) : 1.0; }
double meanMs(const FamilySummary& f) { return f.calls > 0 ? f.timeUs / f.calls / 1000 : 0; }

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
  const double a = std::abs(v);
  if (a >= 1e9) return fmt::format("{:.3g}", v);
  if (a >= 100) return fmt::format("{:.0f}", v);
  if (a >= 10) return fmt::format("{:.1f}", v);
  if (a >= 0.01) return fmt::format("{:.2f}", v);
  return fmt::format("{:.2g}", v);
}

std::string spanText(Window w) {
  const uint32_t s = w.until - w.since;
  if (s % 86400 == 0) return fmt::format("{}d", s / 86400);
  if (s % 3600 == 0) return fmt::format("{}h", s / 3600);
  if (s % 60 == 0) return fmt::format("{}m", s / 60);
  return fmt::format("{}s", s);
}

// The terminal's text: one line, no control characters.
std::string oneLine(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool space = false;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      space = true;
      continue;
    }
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

// Cuts to n display columns, counting UTF-8 continuation bytes as part of their character.
std::string cut(std::string_view s, int n) {
  if (n <= 0) return {};
  int cols = 0;
  std::size_t i = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) continue;
    if (cols == n) break;
    ++cols;
  }
  return std::string(s.substr(0, i));
}

constexpr std::string_view kStyle =
    "body{font:14px/1.4 system-ui,sans-serif;margin:1.5em;color:#1d2430}"
    "table{border-collapse:collapse;width:100%}th,td{padding:.25em .6em;border-bottom:1px solid #dde;"
    "text-align:right;vertical-align:top}th{background:#f3f5f9}td.q,th.q{text-align:left}"
    "code{font:12px ui-monospace,monospace;white-space:pre-wrap;word-break:break-all}"
    "nav a{margin-right:1em}.chart{margin:.5em 1em .5em 0}h2{margin-top:1.5em}"
    ".muted{color:#6a7385}";

}  // namespace

std::optional<SortKey> ParseSortKey(std::string_view s) {
  static constexpr std::pair<std::string_view, SortKey> kKeys[] = {
      {"time", SortKey::time},   {"calls", SortKey::calls}, {"mean", SortKey::mean},
      {"worst", SortKey::worst}, {"rows", SortKey::rows},   {"errors", SortKey::errors}};
  for (const auto& [n, k] : kKeys)
    if (s == n) return k;
  return std::nullopt;
}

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
  }
  return "time";
}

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
  if (ec != std::errc() || p != s.data() + s.size() || s.empty() || v == 0 || v > UINT32_MAX / mult)
    return std::nullopt;
  return v * mult;
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string SvgChart(std::string_view title, std::string_view unit,
                     const std::vector<std::pair<uint32_t, double>>& pts, Window w) {
  constexpr int W = 640, H = 160, L = 56, R = 8, T = 22, B = 22;
  double maxV = 0;
  for (const auto& [_, v] : pts) maxV = std::max(maxV, v);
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
  if (!pts.empty()) {
    out += "<polyline fill=\"none\" stroke=\"#2f6fd6\" stroke-width=\"1.5\" points=\"";
    for (const auto& [ts, v] : pts) {
      const double x = L + (static_cast<double>(ts) - w.since) / sp * (W - L - R);
      const double y = T + (H - T - B) * (1 - v / top);
      out += fmt::format("{:.1f},{:.1f} ", x, y);
    }
    out += "\"/>";
    // A lone second would not show as a line.
    if (pts.size() == 1) {
      const double x = L + (static_cast<double>(pts[0].first) - w.since) / sp * (W - L - R);
      const double y = T + (H - T - B) * (1 - pts[0].second / top);
      out += fmt::format("<circle cx=\"{:.1f}\" cy=\"{:.1f}\" r=\"2.5\" fill=\"#2f6fd6\"/>", x, y);
    }
  }
  out += "</svg>";
  return out;
}

std::string Page(std::string_view title, std::string_view body, bool nav) {
  std::string out = fmt::format(
      "<!DOCTYPE html><html lang=\"en\"><head><meta "
      "charset=\"utf-8\"><title>{}</title><style>{}</style></head><body>",
      HtmlEscape(title), kStyle);
  if (nav) out += "<nav><a href=\"/\">Query families</a><a href=\"/agents\">Agents</a></nav>";
  out += body;
  out += "</body></html>\n";
  return out;
}

std::string FamiliesHtml(const std::vector<FamilySummary>& rows, Window w, SortKey key,
                         std::string_view linkBase, bool sortLinks) {
  const double sp = span(w);
  std::string out;
  out.reserve(256 + rows.size() * 400);
  out += fmt::format(
      "<h1>Query families</h1><p class=\"muted\">{} families, {} to {} ({}). The agent sends per-second "
      "means, "
      "not percentiles: &ldquo;mean&rdquo; is the mean over the window, &ldquo;worst 1&nbsp;s mean&rdquo; "
      "the "
      "highest per-second mean.</p>",
      rows.size(), stamp(w.since), stamp(w.until), spanText(w));
  out += "<table id=\"families\"><thead><tr>";
  static constexpr std::pair<std::string_view, std::string_view> kCols[] = {
      {"time", "total time (s)"},       {"calls", "calls/s"}, {"mean", "mean (ms)"},
      {"worst", "worst 1 s mean (ms)"}, {"rows", "rows/s"},   {"errors", "errors/s"}};
  out += "<th class=\"q\">family</th>";
  for (const auto& [k, label] : kCols) {
    const bool current = k == SortKeyName(key);
    if (sortLinks) {
      out += fmt::format("<th><a href=\"?window={}&amp;sort={}\">{}{}</a></th>", spanText(w), k, label,
                         current ? " &#9660;" : "");
    } else {
      out += fmt::format("<th>{}{}</th>", label, current ? " &#9660;" : "");
    }
  }
  out += "<th class=\"q\">digest</th></tr></thead><tbody>";
  for (const auto& f : rows) {
    std::string digest = f.digest.size() > 240 ? f.digest.substr(0, 240) + "…" : f.digest;
    out += fmt::format(
        "<tr><td class=\"q\"><a "
        "href=\"{}{:016x}\"><code>{:016x}</code></a></td><td>{}</td><td>{}</td><td>{}</td>"
        "<td>{}</td><td>{}</td><td>{}</td><td class=\"q\"><code>{}</code></td></tr>",
        linkBase, f.id, f.id, num(f.timeUs / 1e6), num(f.calls / sp), num(meanMs(f)),
        num(f.worstLatencyUs / 1000), num(f.rows / sp), num(f.errors / sp),
        digest.empty() ? "<span class=\"muted\">(not registered)</span>" : HtmlEscape(digest));
  }
  out += "</tbody></table>";
  return out;
}

std::string FamilyHtml(const FamilyDetail& d, Window w) {
  std::string out = fmt::format("<h1 id=\"f{:016x}\">Family <code>{:016x}</code></h1><p><code>{}</code></p>",
                                d.id, d.id, d.digest.empty() ? "(not registered)" : HtmlEscape(d.digest));
  std::vector<std::pair<uint32_t, double>> calls, lat, errs;
  for (const auto& p : d.series) {
    calls.emplace_back(p.ts, p.calls);
    if (p.calls > 0) lat.emplace_back(p.ts, p.latencyUs / 1000);
    errs.emplace_back(p.ts, p.errors);
  }
  out += "<div class=\"charts\">";
  out += SvgChart("calls", "per second", calls, w);
  out += SvgChart("mean latency", "ms, per-second mean", lat, w);
  out += SvgChart("errors", "per second", errs, w);
  out += "</div><h2>Error codes</h2>";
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
    std::vector<const nlohmann::json*> list;
    if (tasks.is_array())
      for (const auto& t : tasks)
        if (t.is_object()) list.push_back(&t);
    std::sort(list.begin(), list.end(),
              [&](const auto* a, const auto* b) { return text(*a, "name") < text(*b, "name"); });
    for (const auto* t : list) {
      auto ts = t->find("ts");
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
  return d;
}

// Query parameter `name` of a target, "" when absent.
std::string param(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view kv = query.substr(0, amp);
    query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
    const auto eq = kv.find('=');
    if (kv.substr(0, eq) == name && eq != std::string_view::npos) return std::string(kv.substr(eq + 1));
  }
  return {};
}

HttpOut html(int status, std::string body) {
  return HttpOut{status, "text/html; charset=utf-8", std::move(body)};
}

}  // namespace

util::Result<std::string> RenderReport(Store& store, Window w, std::size_t detailed) {
  auto rows = store.Families(w);
  if (!rows) return std::unexpected(rows.error());
  SortFamilies(*rows, SortKey::time);
  std::string body = FamiliesHtml(*rows, w, SortKey::time, "#f", false);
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

HttpOut WebHandle(Store& store, const HttpIn& in, uint32_t now) {
  if (in.method != "GET" && in.method != "HEAD")
    return html(405, Page("method not allowed", "<p>GET only</p>", true));
  std::string_view target = in.target;
  const auto q = target.find('?');
  const std::string_view path = target.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  const uint32_t len = ParseSpan(param(query, "window")).value_or(900);
  const SortKey key = ParseSortKey(param(query, "sort")).value_or(SortKey::time);
  const Window w{now + 1 > len ? now + 1 - len : 0, now + 1};
  auto fail = [](const util::Error& e) {
    return html(500, Page("error", "<p>store: " + HtmlEscape(e.msg) + "</p>", true));
  };
  if (path == "/") {
    auto rows = store.Families(w);
    if (!rows) return fail(rows.error());
    SortFamilies(*rows, key);
    return html(200, Page("Query families", FamiliesHtml(*rows, w, key, "/family/", true), true));
  }
  if (path.starts_with("/family/")) {
    const std::string_view hex = path.substr(8);
    uint64_t id = 0;
    auto [p, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), id, 16);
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

std::string TopScreen(const std::vector<FamilySummary>& rows, Window w, SortKey key, int width, int height) {
  const double sp = span(w);
  std::string out;
  auto line = [&](const std::string& s) {
    out += cut(s, width);
    out += "\n";
  };
  line(fmt::format("da-zurid-collect top  {}  window {}  {} families  sort: {}  (t c m w r e sort, q quit)",
                   stamp(w.until - 1), spanText(w), rows.size(), SortKeyName(key)));
  line("mean = time / calls over the window; worst1s = the highest per-second mean (means, not percentiles)");
  // Fixed columns first; the digest takes what is left of the width.
  line(fmt::format("{:>9} {:>9} {:>9} {:>10} {:>9} {:>8}  {:<16} {}", "time(s)", "calls/s", "mean(ms)",
                   "worst1s(ms)", "rows/s", "errors/s", "family", "digest"));
  int room = height - 3;
  for (const auto& f : rows) {
    if (room-- <= 0) break;
    line(fmt::format("{:>9} {:>9} {:>9} {:>10} {:>9} {:>8}  {:016x} {}", num(f.timeUs / 1e6),
                     num(f.calls / sp), num(meanMs(f)), num(f.worstLatencyUs / 1000), num(f.rows / sp),
                     num(f.errors / sp), f.id, oneLine(f.digest)));
  }
  return out;
}

}  // namespace zurid::collect
