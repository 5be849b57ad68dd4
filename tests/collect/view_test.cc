// What the collector shows: the screen of the terminal view and the page's pieces on their own;
// then a known data set sent through a running collector, its page rendered by headless
// Chromium (DOM and screenshot) and its terminal view run inside tmux.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <fstream>

#include "collect/collector_process.h"
#include "collect/go_tool.h"
#include "collect/store.h"
#include "collect/views.h"
#include "delivery/aggregator_sender.h"
#include "delivery/api_client.h"

namespace zurid::collect {
namespace {

using metrics::Sample;
using metrics::Specimen;
using metrics::Ts;

// Ids of the two query families in the data set. Both fill all 16 hex digits, so the {:016x} used
// for metric names, page paths and lookups adds no leading zeros to them.
constexpr uint64_t kRead = 0x1111222233334444, kWrite = 0x5555666677778888;

// Builds 30 families whose figures can be worked out by hand, sorts them, and reads the finished
// screen as one string of lines that each end in a newline.
TEST(Views, TheTerminalScreenFitsEightyColumnsShowsP99AndRatesPerSecondOfData) {
  // A 40-second run seen through a 60-second window: rates are per second of the 40.
  std::vector<FamilySummary> rows;
  for (uint64_t i = 1; i <= 30; ++i) {
    // Row i gets 40 * i calls and 40000 * i microseconds, so its mean is 1 ms whatever i is. The
    // digest carries a tab, a newline and an escape sequence, none of which may reach the terminal
    // as they are.
    FamilySummary f{i,
                    "SELECT\t*\nFROM \x1b[2Jt WHERE a = ? AND b = ? AND c = ? AND d = ?",
                    double(i) * 40,
                    double(i) * 40000,
                    0,
                    0,
                    500,
                    40,
                    0,
                    0,
                    {}};
    // Both ends count: 1010 to 1049 is 40 seconds of data. Row 30 has 1200 calls, so its rate is
    // 1200 / 40 = 30.0; dividing by the 60-second window would give 20.0.
    f.first = 1010;
    f.last = 1049;
    // Odd rows keep their default percentiles and so stand for families without buckets: row 29
    // prints a dash for p99, and the later sort by p99 meets zeros.
    if (i % 2 == 0) f.latency = Percentiles{800, 1200, 2500, 9000};
    rows.push_back(f);
  }
  SortFamilies(rows, SortKey::calls);
  EXPECT_EQ(rows.front().id, 30u);
  // The last two arguments are the columns and lines to fill. There are 30 rows for 12 lines, so
  // families have to be left out for the screen to fit.
  const std::string s = TopScreen(rows, Window{1000, 1060}, SortKey::calls, 80, 12);
  std::size_t n = 0;
  // Steps from newline to newline; nl - start is the length of a line in bytes, without its
  // newline. Bytes equal columns here because the digests hold only ASCII.
  for (std::size_t start = 0, nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1, ++n)
    EXPECT_LE(nl - start, 80u) << s.substr(start, nl - start);
  EXPECT_EQ(n, 12u);
  EXPECT_EQ(s.find('\x1b'), std::string::npos);
  EXPECT_EQ(s.find('\t'), std::string::npos);
  EXPECT_NE(s.find("p99(ms)"), std::string::npos) << s;
  // 1200 calls in 40 s of 1 ms each; p99 2.5 ms.
  EXPECT_NE(s.find("    1.20     30.0     1.00     2.50        0  000000000000001e SELECT * FROM"),
            std::string::npos)
      << s;
  // Row 29 (id 0x1d) has 1160 calls in 40 seconds, which gives 29.0 a second. It has no buckets,
  // so a dash stands where row 30 shows 2.50.
  EXPECT_NE(s.find("     29.0     1.00        -        0  000000000000001d"), std::string::npos) << s;
  SortFamilies(rows, SortKey::p99);
  EXPECT_EQ(rows.back().latency.p99, 0) << "families without buckets sort last";
  // C1 controls (CSI as U+009B), direction overrides and bytes that are not UTF-8 are not passed on.
  const std::string c1 = TopScreen({FamilySummary{1,
                                                  "SELECT \xc2\x9b"
                                                  "2J 'a\xe2\x80\xae"
                                                  "b' \xe2\x81\xa6x \x9b\xff \xc3\xa9",
                                                  1,
                                                  1,
                                                  0,
                                                  0,
                                                  1,
                                                  1,
                                                  0,
                                                  0,
                                                  {}}},
                                   Window{1000, 1060}, SortKey::calls, 120, 6);
  // The C1 control and the two direction controls become one space each, and the two bytes that
  // are not UTF-8 become one question mark each. The two bytes of the accented letter at the end
  // are valid UTF-8 and stay.
  EXPECT_NE(c1.find("SELECT  2J 'a b'  x ?? \xc3\xa9"), std::string::npos) << c1;
}

// Feeds markup through each text an agent can supply (digest, error code, sample fields, task
// list) and looks for it in the rendered pages.
TEST(Views, PagesEscapeWhatTheAgentSent) {
  std::vector<FamilySummary> rows = {
      {7, "SELECT '<script>alert(1)</script>' & \"x\"", 1, 1, 0, 0, 1, 1, 0, 0, {}}};
  const std::string html = FamiliesHtml(rows, Window{0, 60}, SortKey::time, "/family/", true);
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  // Absence of the raw tag alone would also hold if the digest were dropped, so the escaped form
  // must be present too, with both kinds of quotes and the ampersand replaced.
  EXPECT_NE(html.find("&#39;&lt;script&gt;alert(1)&lt;/script&gt;&#39; &amp; &quot;x&quot;"),
            std::string::npos);
  // Three different tags sit in three places, an error code and two fields of a sample row, so a
  // failing check below tells which one was written unescaped.
  FamilyDetail d{
      7, "x", {}, {{"<b>", 1}}, {SampleRow{5, 1, 7, "<db>", "u", "o", 0, "<t>", false, "", 0, ""}}, {}, {}};
  const std::string f = FamilyHtml(d, Window{0, 60});
  EXPECT_EQ(f.find("<b>"), std::string::npos);
  EXPECT_EQ(f.find("<db>"), std::string::npos);
  EXPECT_EQ(f.find("<t>"), std::string::npos);
  EXPECT_EQ(HtmlEscape("a\x1b[2Jb\x7f\xe2\x80\xae"
                       "c\xc2\x9b\xff\t\xc3\xa9"),
            "a&#x241b;[2Jb&#x2421;[U+202E]c[U+009B]&#xfffd;\t\xc3\xa9");
  // A task list of the wrong shape shows what it can and nothing else.
  const std::string a =
      AgentsHtml({CheckinRow{5, 42, "<a>", 1, "v", 0, "",
                             R"([{"name":5,"status":["x"],"ts":-1},"str",{"name":"<ok>"}])"},
                  CheckinRow{5, 43, "b", 1, "v", 0, "", "not json"}},
                 {});
  // The name that must appear comes third in its list, after an object with wrongly typed members
  // and a bare string, so a bad entry must not end the rendering of the ones behind it. The second
  // agent's list is not JSON at all.
  EXPECT_NE(a.find("&lt;ok&gt;"), std::string::npos);
  EXPECT_EQ(a.find("<a>"), std::string::npos);
}

TEST(Views, AWindowWithoutAHistogramPeriodsEndSaysWhichPeriodItsPercentilesAreFrom) {
  // Buckets of the minute that ended at 1000; the window is 10 s later.
  const Window w{1010, 1020};
  // The family has calls inside the window, 1010 to 1019, so it is listed; only its histogram is
  // older than the window.
  FamilySummary row{7, "x", 10, 10, 0, 0, 1, 10, 1010, 1019, {}};
  row.latency.p99 = 1000;
  // This is before the window's start at 1010, which is what makes the views add their note. As a
  // time of day, 1000 seconds is 16 * 60 + 40, hence 00:16:40 in both texts.
  row.latencyPeriodEnd = 1000;
  EXPECT_NE(FamiliesHtml({row}, w, SortKey::time, "/family/", true)
                .find("no period ends in this window, so they are those of the period ending 00:16:40"),
            std::string::npos);
  EXPECT_NE(TopScreen({row}, w, SortKey::time, 80, 10).find("p99 of the histogram period to 00:16:40"),
            std::string::npos);
  // Both histogram entries carry the period end 1000, while the two per-second points lie in the
  // window. The family page must therefore fall back to the earlier period for its percentiles and
  // its heat map.
  FamilyDetail d{7, "x", {{1010, 1, 1, 1, 0}, {1019, 1, 1, 1, 0}}, {}, {}, {{1000, 80, 5}, {1000, 90, 1}},
                 {}};
  const std::string f = FamilyHtml(d, w);
  EXPECT_NE(f.find("No latency histogram period ends in this window: the percentiles and the heat map are "
                   "those of the period ending"),
            std::string::npos);
  EXPECT_NE(f.find("fill-opacity"), std::string::npos) << "the period's heat map column is drawn";
}

TEST(Views, SpansAndSortKeys) {
  EXPECT_EQ(ParseSpan("90s"), 90u);
  EXPECT_EQ(ParseSpan("15m"), 900u);
  EXPECT_EQ(ParseSpan("1h"), 3600u);
  EXPECT_EQ(ParseSpan("7d"), 604800u);
  // A number without a unit counts as seconds.
  EXPECT_EQ(ParseSpan("45"), 45u);
  // Rejected are the empty text, a unit without a number, zero, a sign, a fraction and an unknown
  // unit. The last entry is about 8.6e12 seconds, far more than a 32-bit time can hold.
  for (std::string_view bad : {"", "h", "0m", "-1h", "1.5h", "1w", "99999999d"})
    EXPECT_FALSE(ParseSpan(bad)) << bad;
  // Name and parser must agree for each of these keys: a key whose printed name did not parse back
  // to itself would fail here.
  for (SortKey k : {SortKey::time, SortKey::calls, SortKey::mean, SortKey::worst, SortKey::rows,
                    SortKey::errors, SortKey::p50, SortKey::p95, SortKey::p99, SortKey::p999})
    EXPECT_EQ(ParseSortKey(SortKeyName(k)), k);
  EXPECT_FALSE(ParseSortKey("digest"));
}

// ---- A running collector with a known data set ------------------------------------------------

uint32_t now() {
  // Whole seconds since the epoch, cut to the 32 bits that the sample times and windows of these
  // tests use.
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// One collector serves all tests of this suite: starting it and waiting for its data happens once,
// and the tests only read from it. If the setup gives up early, ready_ stays false and SetUp fails
// each test with the collector's log.
class Shown : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    c_ = new testing::CollectorProcess();
    // Without a complete first line the collector did not come up as expected. The certificate
    // path is taken from the line after it further down, so there is nothing to go on with.
    if (c_->lines.find('\n') == std::string::npos) return;
    // 30 seconds of kRead (1..30 calls of 2 ms), 5 of kWrite with an error code, as the binary
    // sender wrote them at the time, with their latency buckets; the database family beside them.
    const uint32_t t = now();
    // All 30 samples are queued before anything reads the channel, on this same thread, so its
    // capacity has to be at least 30 or a send would wait forever.
    util::Chan<Sample> q(64);
    for (uint32_t i = 0; i < 30; ++i) {
      // The times run from t - 29 to t, so the newest sample belongs to the second in which the
      // setup runs. The collector passes that one on last, which is why the wait below and the
      // metrics test poll.
      Sample s(42, Ts(t - 29 + i));
      const std::string f = fmt::format("host.queries.q.{:016x}", kRead);
      // Second i has i + 1 calls, which sums to 30 * 31 / 2 = 465. At 2000 microseconds each that
      // is 930000, the 0.93 seconds the metrics test expects.
      s.Add(Specimen{f + ".tput", double(i + 1), 'c'});
      s.Add(Specimen{f + ".time_us", double(i + 1) * 2000, 'c'});
      s.Add(Specimen{f + ".latency_us", 2000, 'c'});
      s.Add(Specimen{f + ".latency.b88.tput", double(i + 1), 'c'});  // (1.93 ms, 2.05 ms]
      s.Add(Specimen{"host.dbs.appdb.tput", double(i + 1), 'c'});
      s.Add(Specimen{"host.dbs.appdb.time_us", double(i + 1) * 2000, 'c'});
      s.Add(Specimen{"agents.hv_pgsql_query.queries.tput", double(i + 1), 'd'});
      // The last five seconds add one failing call of 40 ms each: 200 ms in total against 930 ms
      // for kRead, but a mean 20 times as high. Sorting by time and by mean thus gives opposite
      // orders.
      if (i >= 25) {
        const std::string g = fmt::format("host.queries.q.{:016x}", kWrite);
        s.Add(Specimen{g + ".tput", 1, 'c'});
        s.Add(Specimen{g + ".time_us", 40000, 'c'});
        s.Add(Specimen{g + ".latency_us", 40000, 'c'});
        s.Add(Specimen{g + ".errors.tput", 1, 'c'});
        s.Add(Specimen{g + ".errors.23505.tput", 1, 'c'});
        s.Add(Specimen{g + ".latency.b123.tput", 1, 'c'});  // 40 ms
      }
      q.send(std::move(s));
    }
    // Closing first lets the sender, which runs on this thread, return once the queued samples are
    // drained. Its clock is pinned to t, so the time the loop above took plays no part.
    q.close();
    (void)delivery::RunSendGobsToAggregator(q, 60, nullptr, fmt::format("127.0.0.1:{}", c_->udpPort), 50,
                                            [t] { return util::Time(std::chrono::seconds(t)); });
    // The second line of output holds the certificate's path behind a label of 14 characters.
    // SSL_CERT_FILE is how OpenSSL is told to trust it, and it is set before the transport for the
    // https calls is created.
    const auto line2 = c_->lines.substr(c_->lines.find('\n') + 1);
    ::setenv("SSL_CERT_FILE", line2.substr(14, line2.find('\n') - 14).c_str(), 1);
    // The query texts go through the API and not with the samples, so ids and digests arrive
    // separately; the wait below has to cover both.
    delivery::Client api(c_->token, fmt::format("https://127.0.0.1:{}/api", c_->apiPort),
                         std::make_shared<net::Transport>(net::TransportOptions{}));
    (void)api.Queries.BulkCreate({{kRead, 0, "", "SELECT * FROM accounts WHERE id = ?"},
                                  {kWrite, 0, "", "INSERT INTO ledger VALUES (?, ?)"}});
    // Opens the collector's own data directory from this process, so that progress can be followed
    // without going through the web pages under test.
    auto view = OpenStore("", c_->dataDir.string());
    if (!view) return;
    // Ready means two families, a digest for kWrite and one family with all 465 calls. A read that
    // fails counts as not yet, and if the wait runs out ready_ stays false.
    ready_ = testing::WaitFor([&] {
      auto f = (*view)->Families(Window{0, UINT32_MAX});
      // Every second, the last one too (the collector hands a second on once it is over).
      return f && f->size() == 2 && !(*view)->Digest(kWrite).value_or("").empty() &&
             std::any_of(f->begin(), f->end(), [](const FamilySummary& r) { return r.calls == 465; });
    });
  }
  static void TearDownTestSuite() {
    delete c_;
    c_ = nullptr;
  }
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a data
  // set that is only partly there.
  void SetUp() override { ASSERT_TRUE(ready_) << "the data set did not arrive; log:\n" << c_->Log(); }
  static std::string url(const std::string& path) {
    return fmt::format("http://127.0.0.1:{}{}", c_->webPort, path);
  }

  // Owned by the suite: created in SetUpTestSuite and deleted in TearDownTestSuite, so tests must
  // not keep it or replace it.
  static inline testing::CollectorProcess* c_ = nullptr;
  static inline bool ready_ = false;
};

// Tries both names under which the browser is commonly installed. An empty result means neither
// was found, and the caller skips its test.
std::string chromium() {
  for (const char* name : {"chromium", "chromium-browser"}) {
    std::string p = testing::FindProgram(name);
    if (!p.empty()) return p;
  }
  return {};
}

// The pixels of an 8-bit RGB or RGBA, non-interlaced PNG (what Chromium writes): rows of RGB.
struct Image {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgb;
  // Rows lie one after the other with 3 bytes a pixel, so in an image 1000 wide pixel (2, 1)
  // starts at byte 3006. Nothing is checked: x and y must be below width and height.
  const uint8_t* at(uint32_t x, uint32_t y) const { return &rgb[(std::size_t(y) * width + x) * 3]; }
};

// Collects the header and the compressed data from the chunks, inflates them in one go, then
// undoes the row filters from top to bottom, since each row may depend on the one above. Anything
// unexpected gives nullopt, which the test reports as an unreadable screenshot.
std::optional<Image> decodePng(const std::string& png) {
  if (png.size() < 8 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return std::nullopt;
  // PNG stores numbers with the high byte first. The casts to uint8_t matter because char may be
  // signed, and a byte of 0x80 or more would otherwise spread ones over the higher bits.
  auto be32 = [&](std::size_t p) {
    return uint32_t(uint8_t(png[p])) << 24 | uint32_t(uint8_t(png[p + 1])) << 16 |
           uint32_t(uint8_t(png[p + 2])) << 8 | uint8_t(png[p + 3]);
  };
  Image img;
  int channels = 0;
  std::string idat;
  // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte checksum, so the next one
  // starts 12 + len further on. The checksums are not compared.
  for (std::size_t p = 8; p + 8 <= png.size();) {
    const uint32_t len = be32(p);
    const std::string type = png.substr(p + 4, 4);
    if (p + 12 + len > png.size()) return std::nullopt;
    if (type == "IHDR") {
      img.width = be32(p + 8);
      img.height = be32(p + 12);
      const int depth = uint8_t(png[p + 16]), color = uint8_t(png[p + 17]), interlace = uint8_t(png[p + 20]);
      if (depth != 8 || interlace != 0 || (color != 2 && color != 6)) return std::nullopt;
      channels = color == 2 ? 3 : 4;
    } else if (type == "IDAT") {
      // The image data may be split over several IDAT chunks that form a single zlib stream, so
      // the pieces are joined before inflating.
      idat.append(png, p + 8, len);
    }
    p += 12 + len;
  }
  if (!channels || img.width == 0 || img.height == 0) return std::nullopt;
  const std::size_t stride = std::size_t(img.width) * channels;
  // Each row is preceded by one byte naming its filter. For 1000 x 600 pixels of RGBA that makes
  // 4001 * 600 = 2400600 bytes.
  std::vector<uint8_t> raw((stride + 1) * img.height);
  uLongf rawLen = raw.size();
  // rawLen goes in as the buffer's size and comes back as the number of bytes written. A stream
  // that is longer or shorter than the header promises is refused.
  if (uncompress(raw.data(), &rawLen, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) != Z_OK ||
      rawLen != raw.size())
    return std::nullopt;
  // The filters treat the row above the first one as all zeros, so prev has to start that way.
  std::vector<uint8_t> cur(stride), prev(stride, 0);
  img.rgb.resize(std::size_t(img.width) * img.height * 3);
  for (uint32_t y = 0; y < img.height; ++y) {
    const uint8_t filter = raw[y * (stride + 1)];
    const uint8_t* in = &raw[y * (stride + 1) + 1];
    for (std::size_t i = 0; i < stride; ++i) {
      // The neighbours are whole pixels away, not bytes: a is the same channel of the pixel to the
      // left, b the one above, c the one above left. Left of the first pixel counts as zero.
      const int a = i >= std::size_t(channels) ? cur[i - channels] : 0, b = prev[i],
                c = i >= std::size_t(channels) ? prev[i - channels] : 0;
      int v = in[i];
      // Filter 0 stores the bytes as they are and needs no case.
      switch (filter) {
        case 1:
          v += a;
          break;
        case 2:
          v += b;
          break;
        case 3:
          v += (a + b) / 2;
          break;
        // Paeth picks the neighbour closest to a + b - c, with ties going to a, then b. For a =
        // 10, b = 20, c = 12 the estimate is 18, the distances are 8, 2 and 6, and b is added.
        case 4: {
          const int pp = a + b - c, pa = std::abs(pp - a), pb = std::abs(pp - b), pc = std::abs(pp - c);
          v += (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
          break;
        }
      }
      // Filter arithmetic wraps at 256, so 250 + 10 is stored as 4.
      cur[i] = static_cast<uint8_t>(v);
    }
    for (uint32_t x = 0; x < img.width; ++x)
      std::memcpy(&img.rgb[(std::size_t(y) * img.width + x) * 3], &cur[x * channels], 3);
    // The finished row becomes the row above for the next pass. The old buffer is reused and
    // overwritten in full, so it needs no clearing.
    std::swap(cur, prev);
  }
  return img;
}

TEST_F(Shown, ThePageInARealBrowserHasTheTableAndTheCharts) {
  const std::string browser = chromium();
  if (browser.empty()) GTEST_SKIP() << "chromium is not installed: the page is not checked in a browser";
  // A profile inside the collector's directory keeps the run apart from any profile the user has.
  const auto profile = c_->dir / "chromium";
  const std::string base = fmt::format("'{}' --headless --no-sandbox --disable-gpu --user-data-dir='{}' ",
                                       browser, profile.string());
  int st = 0;
  const std::string dom = testing::RunCapture(base + "--dump-dom '" + url("/") + "' 2>/dev/null", &st);
  ASSERT_EQ(st, 0);
  EXPECT_NE(dom.find("<table id=\"families\">"), std::string::npos) << dom;
  // Sorted by total time: kRead (930 ms) above kWrite (200 ms).
  const auto read = dom.find(fmt::format("{:016x}", kRead)), write = dom.find(fmt::format("{:016x}", kWrite));
  ASSERT_NE(read, std::string::npos);
  ASSERT_NE(write, std::string::npos);
  EXPECT_LT(read, write);
  EXPECT_NE(dom.find("SELECT * FROM accounts WHERE id = ?"), std::string::npos);
  // The percentile columns, from the buckets: the middle of bucket 88 is 1.96 ms.
  EXPECT_NE(dom.find("p99 (ms)"), std::string::npos);
  EXPECT_NE(dom.find("p99.9 (ms)"), std::string::npos);
  EXPECT_NE(dom.find("<td class=\"p\">1.96</td>"), std::string::npos) << dom;
  // A breakdown by database, and the comparison with the window before (all new there).
  const auto breakdown = dom.find("id=\"breakdown\"");
  ASSERT_NE(breakdown, std::string::npos);
  EXPECT_NE(dom.find("<code>appdb</code>", breakdown), std::string::npos);
  EXPECT_NE(dom.find("<span class=\"tag new\">new</span>"), std::string::npos);

  const std::string fam = testing::RunCapture(
      base + "--dump-dom '" + url(fmt::format("/family/{:016x}?window=5m", kWrite)) + "' 2>/dev/null", &st);
  ASSERT_EQ(st, 0);
  EXPECT_NE(fam.find("INSERT INTO ledger VALUES (?, ?)"), std::string::npos);
  EXPECT_NE(fam.find("<code>23505</code>"), std::string::npos) << fam;
  const std::string famRead = testing::RunCapture(
      base + "--dump-dom '" + url(fmt::format("/family/{:016x}?window=5m", kRead)) + "' 2>/dev/null", &st);
  // The calls chart holds a point for every one of the 30 seconds.
  const auto poly = famRead.find("points=\"");
  ASSERT_NE(poly, std::string::npos) << famRead;
  // Cuts out the attribute's value: 8 is the length of the text searched for, up to and including
  // the opening quote. Each point is written as x,y, so the commas count the points.
  const std::string pts = famRead.substr(poly + 8, famRead.find('"', poly + 8) - poly - 8);
  EXPECT_EQ(std::count(pts.begin(), pts.end(), ','), 30) << pts;
  // The heat map has a cell for every second; the latency chart a p99 line.
  const auto heat = famRead.find("class=\"chart heatmap\"");
  ASSERT_NE(heat, std::string::npos) << famRead;
  std::size_t cells = 0;
  for (auto p = famRead.find("<rect", heat); p != std::string::npos && p < famRead.find("</svg>", heat);
       p = famRead.find("<rect", p + 1))
    ++cells;
  EXPECT_EQ(cells, 31u) << "the frame and 30 cells";
  EXPECT_NE(famRead.find(" p99</text>"), std::string::npos);
  // The charts zoom to the 30 seconds with data: the first point sits at the left edge.
  EXPECT_EQ(pts.substr(0, 5), "56.0,") << pts;

  const auto shot = c_->dir / "families.png";
  (void)testing::RunCapture(
      base + "--window-size=1000,600 --screenshot='" + shot.string() + "' '" + url("/") + "' >/dev/null 2>&1",
      &st);
  auto img = decodePng(testing::ReadFile(shot));
  ASSERT_TRUE(img) << "no readable screenshot";
  EXPECT_EQ(img->width, 1000u);
  // The table's header row has its own background colour (#f3f5f9), and text is drawn.
  std::size_t header = 0, ink = 0;
  for (uint32_t y = 0; y < img->height; ++y) {
    for (uint32_t x = 0; x < img->width; ++x) {
      const uint8_t* p = img->at(x, y);
      if (p[0] == 0xf3 && p[1] == 0xf5 && p[2] == 0xf9) ++header;
      // Counts dark pixels; the higher limit for blue lets dark blue text count as well.
      if (p[0] < 100 && p[1] < 100 && p[2] < 160) ++ink;
    }
  }
  EXPECT_GT(header, 10000u) << "no table header in the screenshot";
  EXPECT_GT(ink, 1000u) << "no text in the screenshot";
  // The percentile columns have their own tint (#fbf3ef).
  std::size_t tint = 0;
  for (uint32_t y = 0; y < img->height; ++y)
    for (uint32_t x = 0; x < img->width; ++x)
      if (const uint8_t* p = img->at(x, y); p[0] == 0xfb && p[1] == 0xf3 && p[2] == 0xef) ++tint;
  EXPECT_GT(tint, 2000u) << "no percentile columns in the screenshot";

  // The family page: the heat map's cells are drawn in shades of its red.
  const auto famShot = c_->dir / "family.png";
  (void)testing::RunCapture(base + "--window-size=1000,1400 --screenshot='" + famShot.string() + "' '" +
                                url(fmt::format("/family/{:016x}?window=5m", kRead)) + "' >/dev/null 2>&1",
                            &st);
  auto fimg = decodePng(testing::ReadFile(famShot));
  ASSERT_TRUE(fimg) << "no readable screenshot of the family page";
  // A pixel counts as red when it is bright in red and clearly less so in green and blue: (200,
  // 120, 100) counts, while (180, 130, 120) does not, as red leads green by only 50.
  std::size_t red = 0;
  for (uint32_t y = 0; y < fimg->height; ++y)
    for (uint32_t x = 0; x < fimg->width; ++x)
      if (const uint8_t* p = fimg->at(x, y); p[0] > 170 && p[1] < 150 && p[2] < 130 && p[0] - p[1] > 60)
        ++red;
  EXPECT_GT(red, 3000u) << "no heat map in the screenshot";
}

TEST_F(Shown, MetricsAreScrapedInTheTextFormat) {
  const std::string read = fmt::format("id=\"{:016x}\",database=\"\",user=\"\"", kRead);
  // The collector hands a second on once it is over: wait for the last one.
  std::string got;
  // Each attempt overwrites got, so after a timeout the message shows the last response, and after
  // success the checks below work on the response that had the full count.
  EXPECT_TRUE(testing::WaitFor([&] {
    got = testing::HttpGet(c_->webPort, "/metrics");
    return got.find("zurid_query_calls_total{" + read + "} 465\n") != std::string::npos;
  })) << got;
  ASSERT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
  EXPECT_NE(got.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << got;
  const std::string body = got.substr(got.find("\r\n\r\n") + 4);
  // 1 + 2 + ... + 30 calls of 2 ms, all in bucket 88, whose upper bound is 2.048 ms.
  EXPECT_NE(body.find("zurid_query_calls_total{" + read + "} 465\n"), std::string::npos) << body;
  EXPECT_NE(body.find("zurid_query_time_seconds_total{" + read + "} 0.93\n"), std::string::npos) << body;
  EXPECT_NE(body.find("zurid_query_latency_seconds_bucket{" + read + ",le=\"0.002048\"} 465\n"),
            std::string::npos)
      << body;
  // Buckets are cumulative in this format, so the +Inf bucket has to equal the count line.
  EXPECT_NE(body.find("zurid_query_latency_seconds_bucket{" + read + ",le=\"+Inf\"} 465\n"),
            std::string::npos);
  EXPECT_NE(body.find("zurid_query_latency_seconds_count{" + read + "} 465\n"), std::string::npos);
  EXPECT_NE(body.find(fmt::format("zurid_query_errors_total{{id=\"{:016x}\",database=\"\",user=\"\"}} 5\n",
                                  kWrite)),
            std::string::npos);
  // An agent metric shows its latest value and not a sum: the samples ran from 1 to 30, and 30 is
  // expected where adding them would give 465.
  EXPECT_NE(body.find("zurid_agent_metric{host=\"42\",name=\"agents.hv_pgsql_query.queries.tput\"} 30\n"),
            std::string::npos)
      << body;
  // Every family line comes after its family's TYPE line, every sample line is "name{labels} value".
  const std::string promtool = testing::FindProgram("promtool");
  if (promtool.empty()) GTEST_SKIP() << "promtool is not installed: the format is not checked by it";
  const auto file = c_->dir / "metrics.txt";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before promtool reads it.
  std::ofstream(file) << body;
  int st = 0;
  const std::string out =
      testing::RunCapture("'" + promtool + "' check metrics < '" + file.string() + "' 2>&1", &st);
  EXPECT_EQ(st, 0) << out << body;
}

TEST_F(Shown, TheTerminalViewInTmuxShowsTheFamiliesAndSortsByAKey) {
  const std::string tmux = testing::FindProgram("tmux");
  if (tmux.empty()) GTEST_SKIP() << "tmux is not installed: the terminal view is not checked";
  // A server of our own, so no other tmux session is touched.
  const std::string t = fmt::format("'{}' -L zurid-collect-{} ", tmux, ::getpid());
  // The inner single quotes are for the shell that tmux starts, the escaped double quotes for the
  // one that starts tmux. The pane's fixed 140 x 12 is what the line count at the end relies on.
  ASSERT_EQ(
      std::system(
          (t + fmt::format("new-session -d -s top -x 140 -y 12 \"'{}' top --window 5m --data-dir '{}'\"",
                           ZURID_COLLECT_BIN, c_->dataDir.string()))
              .c_str()),
      0);
  std::string screen;
  int st = 0;
  auto capture = [&] {
    screen = testing::RunCapture(t + "capture-pane -p -t top", &st);
    return screen;
  };
  EXPECT_TRUE(testing::WaitFor([&] {
    return capture().find(fmt::format("{:016x}", kWrite)) != std::string::npos;
  })) << screen;
  // The default order is by total time, 930 ms before 200 ms. A kRead row that is not found yields
  // npos, the largest position, and fails the comparison.
  EXPECT_LT(screen.find(fmt::format("{:016x} SELECT * FROM accounts", kRead)),
            screen.find(fmt::format("{:016x} INSERT INTO ledger", kWrite)))
      << screen;
  // Sorted by mean latency instead: the 40 ms inserts come first.
  std::system((t + "send-keys -t top m").c_str());
  EXPECT_TRUE(testing::WaitFor([&] { return capture().find("sort: mean") != std::string::npos; })) << screen;
  EXPECT_LT(screen.find(fmt::format("{:016x}", kWrite)), screen.find(fmt::format("{:016x}", kRead)))
      << screen;
  // Every line fits the 140 columns of the pane (a longer one would wrap into the next).
  EXPECT_EQ(std::count(screen.begin(), screen.end(), '\n'), 12) << screen;
  std::system((t + "send-keys -t top q").c_str());
  // Ends the private server even if the view did not react to its quit key; the result is ignored
  // because the server may already be gone.
  std::system((t + "kill-server >/dev/null 2>&1").c_str());
}

}  // namespace
}  // namespace zurid::collect
