/*
 * Checks how a comma-separated bind list is parsed and then turned into the concrete endpoints of
 * a network device. ParseBindings yields the canonical binds and an optional namespace;
 * DenormalizeBindings expands wildcards over a device's addresses, and computeCurrentBindings
 * joins the results into one text per set of devices. The device tests replace the system's
 * interface list with a made-up one, so expected endpoints and log lines are exact. Their fixture
 * removes that list again after each test.
 */
#include "tcp/bindings.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "log/log.h"
#include "tcp/devices.h"

namespace zurid::tcp {
namespace {

// With resolve off, the binds keep their given order and host names are refused. With resolve on,
// names are looked up and the result is sorted. A single bad entry refuses the whole list in both
// modes.
TEST(ParseBindingsTest, Table) {
  const struct {
    const char* in;
    bool resolve;
    bool ok;
    const char* binds;
    const char* ns;
  } cases[] = {
      {"127.0.0.1:5432", false, true, "127.0.0.1:5432", ""},
      {"net1@(127.0.0.1:5432)", false, true, "127.0.0.1:5432", "net1"},
      {"net1@(127.0.0.1:5432)", true, true, "127.0.0.1:5432", "net1"},
      {"ns@()", false, false, "", ""},
      {"ns@(127.0.0.1:5432", false, false, "", ""},
      {"@(127.0.0.1:5432)", false, false, "", ""},
      {"ns@(a)@(127.0.0.1:5432)", false, false, "", ""},
      {"ns@127.0.0.1:5432", false, false, "", ""},
      {"10.0.0.5:5432,bad", false, false, "", ""},
      {"10.0.0.5:5432,bad", true, false, "", ""},
      {"10.0.0.5:5432, 10.0.0.6:5432", false, false, "", ""},  // no trimming
      {"", false, false, "", ""},
      {",", false, false, "", ""},
      {"10.0.0.9:5432,10.0.0.1:5432", false, true, "10.0.0.9:5432,10.0.0.1:5432", ""},
      {"10.0.0.9:5432,10.0.0.1:5432", true, true, "10.0.0.1:5432,10.0.0.9:5432", ""},
      {"10.0.0.1:5432,10.0.0.1:5432", true, true, "10.0.0.1:5432,10.0.0.1:5432", ""},  // duplicates stay
      {"0:5432,[::ffff:10.0.0.1]:05432", false, true, "[::]:5432,10.0.0.1:5432", ""},
      {"0:5432,[::ffff:10.0.0.1]:05432", true, true, "10.0.0.1:5432,[::]:5432", ""},
      {"::1:5432", false, true, "[::1]:5432", ""},
      {"localhost:5432", false, false, "", ""},  // names only with resolution
      {"zurid-no-such-host.invalid:5432", true, false, "", ""},
  };
  for (const auto& c : cases) {
    auto b = ParseBindings(c.in, c.resolve);
    // This has to be an ASSERT: after a mismatch, a wrongly empty result would be dereferenced
    // below.
    ASSERT_EQ(b.has_value(), c.ok) << c.in << " resolve=" << c.resolve;
    if (!b) continue;
    EXPECT_EQ(b->GetBinds(), c.binds) << c.in;
    EXPECT_EQ(b->GetNamespace(), c.ns) << c.in;
  }
}

TEST(ParseBindingsTest, ResolvesHostNames) {
  auto b = ParseBindings("localhost:5432,10.0.0.1:6432", true);
  ASSERT_TRUE(b);
  const auto& binds = b->Binds();
  EXPECT_NE(std::find(binds.begin(), binds.end(), "127.0.0.1:5432"), binds.end());
  EXPECT_EQ(binds.front(), "10.0.0.1:6432");  // sorted
  EXPECT_TRUE(std::is_sorted(binds.begin(), binds.end()));
}

TEST(BindingsTest, TextsAndPredicates) {
  auto plain = ParseBindings("127.0.0.1:5432,[::1]:5432", false);
  auto ns = ParseBindings("net1@(127.0.0.1:5432,[::1]:5432)", false);
  auto v4 = ParseBindings("127.0.0.1:5432", false);
  // Stands for absent bindings. The free functions accept it and answer with empty text, no need
  // for IPv6, and a successful namespace setup.
  std::optional<Bindings> none;
  ASSERT_TRUE(plain && ns && v4);

  EXPECT_EQ(plain->String(), "127.0.0.1:5432,[::1]:5432");
  EXPECT_EQ(ns->String(), "net1@(127.0.0.1:5432,[::1]:5432)");
  EXPECT_EQ(String(none), "");
  EXPECT_EQ(GetBinds(none), "");

  // One IPv6 bind in the list is enough, even next to an IPv4 one.
  EXPECT_TRUE(plain->RequiresIPv6());
  EXPECT_FALSE(v4->RequiresIPv6());
  EXPECT_TRUE(ParseBindings("[::1]:5432", false)->RequiresIPv6());
  EXPECT_FALSE(RequiresIPv6(none));

  EXPECT_TRUE(SetupNetNamespace(plain));
  EXPECT_TRUE(SetupNetNamespace(none));
  // Only the bindings that name a namespace are expected to fail here; without one there is
  // nothing to enter.
  EXPECT_FALSE(SetupNetNamespace(ns));

  // Equality covers the namespace and the order of the binds, but not their spelling: "::1:5432"
  // and "[::1]:5432" have the same canonical text.
  EXPECT_FALSE(plain->Equal(*ns));
  EXPECT_TRUE(plain->Equal(*ParseBindings("127.0.0.1:5432,::1:5432", false)));
  EXPECT_FALSE(plain->Equal(*ParseBindings("[::1]:5432,127.0.0.1:5432", false)));
}

// ---- Endpoints per device over made-up interfaces ---------------------------------------------

class DenormalizeTest : public testing::Test {
 protected:
  // The lister reads listError and ifaces at each call, so a test can change either one between
  // two calls and the next call sees it.
  void SetUp() override {
    SetInterfaceLister([this]() -> util::Result<std::vector<NetInterface>> {
      if (!listError.empty()) return util::Fail(listError);
      return ifaces;
    });
  }
  // The lister captures this fixture, so it must not stay installed after the fixture is
  // destroyed.
  void TearDown() override { SetInterfaceLister(nullptr); }

  static std::vector<std::string> Texts(const std::vector<TCPAddr>& v) {
    std::vector<std::string> out;
    for (const auto& e : v) out.push_back(e.String());
    return out;
  }

  // Each entry holds a name, its addresses and an error text of its own. "broken" fails alone
  // while the listing as a whole succeeds, and "junk" has addresses that do not parse, which
  // differs from having none.
  std::vector<NetInterface> ifaces = {
      {"eth0", {"10.0.0.5/24", "fe80::1/64"}, ""},
      {"v6only", {"fe80::2/64"}, ""},
      {"noaddr", {}, ""},
      {"broken", {}, "permission denied"},
      {"junk", {"not-an-ip/8", "[::1]/128"}, ""},
      {"lo", {"127.0.0.1/8", "::1/128"}, ""},
  };
  std::string listError;
};

TEST_F(DenormalizeTest, EndpointsPerDevice) {
  using V = std::vector<std::string>;
  const struct {
    const char* binds;
    bool v6;
    const char* device;
    V want;
  } cases[] = {
      {"0.0.0.0:5432", false, "eth0", V{"10.0.0.5:5432"}},
      {"[::]:5432", false, "eth0", V{"10.0.0.5:5432"}},  // the wildcard becomes 0.0.0.0
      {"[fe80::1]:5432", false, "eth0", V{}},
      {"[fe80::1]:5432", true, "eth0", V{"[fe80::1]:5432"}},
      {"[::]:5432", true, "eth0", V{"10.0.0.5:5432", "[fe80::1]:5432"}},
      {"0.0.0.0:5432", true, "eth0", V{"10.0.0.5:5432"}},  // IPv6 addresses skipped: the bind is IPv4
      {"127.0.0.1:5432,0.0.0.0:5432", false, "HVtestDEV", V{"127.0.0.1:5432"}},
      {"[::]:5432", true, "HVtestDEV", V{"127.0.0.1:5432", "[::1]:5432"}},
      {"10.0.0.5:5432", false, "v6only", V{}},
      {"[::]:5432", true, "v6only", V{"[fe80::2]:5432"}},
      {"10.0.0.9:5432,10.0.0.5:5432", false, "eth0", V{"10.0.0.5:5432", "10.0.0.9:5432"}},    // not checked
      {"127.0.0.1:5432,10.0.0.5:5432", false, "eth0", V{"10.0.0.5:5432", "127.0.0.1:5432"}},  // byte order
      {"[::1]:5432,10.0.0.5:5432", true, "eth0", V{"10.0.0.5:5432", "[::1]:5432"}},
      {"bad:x,10.0.0.5:5432", false, "eth0", V{"10.0.0.5:5432"}},  // one unresolvable bind skipped
      {"0.0.0.0:5432", false, "any", V{"10.0.0.5:5432", "127.0.0.1:5432"}},
      {"[::]:5432", true, "any",
       V{"10.0.0.5:5432", "127.0.0.1:5432", "[::1]:5432", "[fe80::1]:5432", "[fe80::2]:5432"}},
      {"0.0.0.0:5432", false, "missing", V{}},
      {"0.0.0.0:5432", false, "noaddr", V{}},
      {"0.0.0.0:5432", false, "broken", V{}},
      {"0.0.0.0:5432", false, "junk", V{}},
      {"", false, "eth0", V{}},
  };
  log::ScopedCapture quiet;
  for (const auto& c : cases) {
    // The arguments after the binds are IPv6 support, quiet and the device name.
    EXPECT_EQ(Texts(DenormalizeBindings(c.binds, c.v6, false, c.device)), c.want)
        << c.binds << " v6=" << c.v6 << " on " << c.device;
  }
}

// Takes a copy of the captured lines when constructed, so it has to be built after the calls whose
// output is to be checked.
class LogLines {
 public:
  explicit LogLines(const log::ScopedCapture& c) : lines_(c.Lines()) {}
  // Lines carry a date and level prefix; the message is the line's end.
  bool Has(std::string_view msg) const {
    // Matching at the end skips the prefix but also pins the end of the message: a line with extra
    // text after the expected words does not match.
    return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.ends_with(msg); });
  }
  size_t Size() const { return lines_.size(); }
  std::string Dump() const { return testing::PrintToString(lines_); }

 private:
  std::vector<std::string> lines_;
};

TEST_F(DenormalizeTest, WildcardLinesAtEveryLevel) {
  {
    log::ScopedCapture cap(log::DEBUG);
    DenormalizeBindings("0.0.0.0:5432", false, false, "eth0");
    LogLines l(cap);
    for (const char* want :
         {"bindingscsv 0.0.0.0:5432 iface eth0", "iface eth0 has addr: [10.0.0.5/24 fe80::1/64]",
          "ResolveTCPAddr 0.0.0.0:5432 => 0.0.0.0:5432 (IPv4)", "tcpAddr IP IsUnspecified",
          "if 10.0.0.5/24 ip 10.0.0.5 (IPv4)", "if fe80::1/64 ip fe80::1 (IPv6) -- skipping (bind is IPv4)",
          "Bind: 10.0.0.5:5432 (IPv4)"})
      EXPECT_TRUE(l.Has(want)) << want << "\n" << l.Dump();
    // Seven messages are expected above, so the count shows that no other line was written.
    EXPECT_EQ(l.Size(), 7u) << l.Dump();
  }
  {
    log::ScopedCapture cap(log::INFO);
    DenormalizeBindings("0.0.0.0:5432", false, false, "eth0");
    LogLines l(cap);
    EXPECT_FALSE(l.Has("tcpAddr IP IsUnspecified"));
    // INFO drops three of the seven lines, among them the one about the unspecified address.
    EXPECT_EQ(l.Size(), 4u) << l.Dump();
  }
}

// The four calls take different routes: several binds without IPv6 support, an IPv4 bind on a
// device with only IPv6, a specific IPv6 bind, and the test device. All of them write into one
// capture, which is searched at the end.
TEST_F(DenormalizeTest, ConversionAndSkipLines) {
  log::ScopedCapture cap(log::DEBUG);
  DenormalizeBindings("[::]:5432,[fe80::1]:5432,10.0.0.7:5432,bad:x", false, false, "eth0");
  DenormalizeBindings("10.0.0.5:5432", false, false, "v6only");
  DenormalizeBindings("[fe80::9]:5432", true, false, "eth0");
  DenormalizeBindings("[::]:5432", true, false, "HVtestDEV");
  LogLines l(cap);
  for (const char* want : {
           "ResolveTCPAddr [::]:5432 => [::]:5432 (IPv6) => 0.0.0.0:5432 (IPv4)",
           "ResolveTCPAddr [fe80::1]:5432 => [fe80::1]:5432 (IPv6) -- skipping (specific IPv6)",
           "ResolveTCPAddr 10.0.0.7:5432 => 10.0.0.7:5432 (IPv4)",
           "ip 10.0.0.7:5432 (IPv4)",
           "Bind: 10.0.0.7:5432 (IPv4)",
           "ResolveTCPAddr 10.0.0.5:5432 => 10.0.0.5:5432 (IPv4) -- skipping (iface !IPv4)",
           "ResolveTCPAddr [fe80::9]:5432 => [fe80::9]:5432 (IPv6)",
           "ip [fe80::9]:5432 (IPv6)",
           "Bind: [fe80::9]:5432 (IPv6)",
           "testing device addr: [127.0.0.1 ::1]",
           "if ::1 ip ::1 (IPv6)",
       })
    EXPECT_TRUE(l.Has(want)) << want << "\n" << l.Dump();
  EXPECT_TRUE(l.Has("Unable to resolve TCP address bad:x: address bad:x: invalid port")) << l.Dump();
}

// The per-interface error of "broken" does not show in its line, which reads the same as for a
// device without addresses. Addresses that do not parse count as support for neither family.
TEST_F(DenormalizeTest, DeviceProblemLines) {
  log::ScopedCapture cap(log::DEBUG);
  DenormalizeBindings("0.0.0.0:5432", false, false, "missing");
  DenormalizeBindings("0.0.0.0:5432", false, false, "noaddr");
  DenormalizeBindings("0.0.0.0:5432", false, false, "broken");
  DenormalizeBindings("0.0.0.0:5432", false, false, "junk");
  LogLines l(cap);
  for (const char* want : {"no iface matches missing", "iface noaddr has no addr", "iface broken has no addr",
                           "iface junk does not support IPv4 nor IPv6"})
    EXPECT_TRUE(l.Has(want)) << want << "\n" << l.Dump();
}

TEST_F(DenormalizeTest, AnyDeviceWithoutAddresses) {
  log::ScopedCapture cap(log::DEBUG);
  // Here the listing succeeds but yields no address, so the line shows <nil> in place of an error.
  // Setting listError below makes the listing itself fail.
  ifaces = {{"noaddr", {}, ""}};
  EXPECT_TRUE(DenormalizeBindings("0.0.0.0:5432", false, false, "any").empty());
  listError = "netlink: permission denied";
  EXPECT_TRUE(DenormalizeBindings("0.0.0.0:5432", false, false, "any").empty());
  LogLines l(cap);
  EXPECT_TRUE(l.Has("error retrieving all addresses <nil>")) << l.Dump();
  EXPECT_TRUE(l.Has("error retrieving all addresses netlink: permission denied")) << l.Dump();
  // A vanished interface list does not stop a named device either.
  EXPECT_TRUE(DenormalizeBindings("0.0.0.0:5432", false, false, "eth0").empty());
}

// The devices and binds are chosen to reach the paths that log otherwise: skipped binds, an
// unresolvable one, a missing device, and devices without usable addresses.
TEST_F(DenormalizeTest, QuietWritesNothingAtAnyLevel) {
  log::ScopedCapture cap(log::SOURCE);
  for (const char* dev : {"eth0", "any", "missing", "noaddr", "junk", "HVtestDEV", "v6only"}) {
    DenormalizeBindings("[::]:5432,0.0.0.0:5432,bad:x,[fe80::1]:5432", false, true, dev);
    DenormalizeBindings("[::]:5432,10.0.0.1:5432", true, true, dev);
  }
  EXPECT_EQ(LogLines(cap).Size(), 0u) << LogLines(cap).Dump();
  // Quiet changes nothing but the log.
  EXPECT_EQ(Texts(DenormalizeBindings("[::]:5432", true, true, "eth0")),
            Texts(DenormalizeBindings("[::]:5432", true, false, "eth0")));
}

// The text is the device name followed by its endpoints, with a '-' after each item. Comparing two
// such texts therefore reveals a changed address.
TEST_F(DenormalizeTest, ComputeCurrentBindings) {
  EXPECT_EQ(computeCurrentBindings({"eth0"}, "[::]:5432", true), "eth0-10.0.0.5:5432-[fe80::1]:5432-");
  // Without devices: every interface in byte order; devices without endpoints are left out.
  EXPECT_EQ(computeCurrentBindings({}, "0.0.0.0:5432", false), "eth0-10.0.0.5:5432-lo-127.0.0.1:5432-");
  // Host names are resolved here. v6only has no IPv4 address to offer, so it leaves no trace in
  // the text, not even its name.
  EXPECT_EQ(computeCurrentBindings({"lo", "v6only"}, "localhost:5432", false), "lo-127.0.0.1:5432-");
  // A list that does not parse gives an empty text, just like devices without endpoints.
  EXPECT_EQ(computeCurrentBindings({"eth0"}, "ns@()", false), "");
  EXPECT_EQ(computeCurrentBindings({"noaddr", "missing"}, "0.0.0.0:5432", false), "");
  // A change of addresses changes the text.
  ifaces[0].addrs = {"10.0.0.6/24"};
  // The new address list has no fe80::1, so that endpoint disappears along with the old IPv4 one.
  EXPECT_EQ(computeCurrentBindings({"eth0"}, "[::]:5432", true), "eth0-10.0.0.6:5432-");
}

}  // namespace
}  // namespace zurid::tcp
