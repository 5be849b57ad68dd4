/*
 * Checks how device names are obtained from the interface list. The first tests install a made-up
 * list to fix the order and force a failure, and the last one reads the real interfaces of the
 * machine.
 */
#include "tcp/devices.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "log/log.h"

namespace zurid::tcp {
namespace {

class DevicesTest : public testing::Test {
 protected:
  // Drops the replaced lister so that it cannot affect later tests.
  void TearDown() override { SetInterfaceLister(nullptr); }
};

TEST_F(DevicesTest, NamesInSystemOrderWithDebugLines) {
  SetInterfaceLister([]() -> util::Result<std::vector<NetInterface>> {
    return std::vector<NetInterface>{{"wlan0", {}, ""}, {"eth1", {"10.0.0.1/8"}, ""}, {"eth0", {}, ""}};
  });
  log::ScopedCapture cap(log::DEBUG);
  auto names = NetworkDevices();
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"wlan0", "eth1", "eth0"}));
  auto lines = cap.Lines();
  // Three interfaces give two lines each, first all "Keeping" lines and then all "Monitoring"
  // lines, so index 3 is the first of the second group.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_TRUE(lines[0].ends_with("Keeping interface: wlan0")) << lines[0];
  EXPECT_TRUE(lines[3].ends_with("Monitoring interface: wlan0")) << lines[3];
  EXPECT_TRUE(lines[5].ends_with("Monitoring interface: eth0")) << lines[5];

  // Without names, the system's devices are returned sorted, unlike NetworkDevices, which keeps
  // the system order. Names that are given come back untouched, neither sorted nor checked for
  // existence.
  EXPECT_EQ(getDeviceList({}), (std::vector<std::string>{"eth0", "eth1", "wlan0"}));
  EXPECT_EQ(getDeviceList({"x", "a"}), (std::vector<std::string>{"x", "a"}));
}

TEST_F(DevicesTest, ListingFailure) {
  SetInterfaceLister([]() -> util::Result<std::vector<NetInterface>> { return util::Fail("no netlink"); });
  auto names = NetworkDevices();
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error().msg, "Cannot list network interfaces: no netlink");
  // The listing error does not reach this caller; it sees only an empty list.
  EXPECT_TRUE(getDeviceList({}).empty());
}

TEST_F(DevicesTest, SystemListHasLoopbackWithAddress) {
  auto ifaces = SystemInterfaces();
  ASSERT_TRUE(ifaces) << ifaces.error().msg;
  auto lo =
      std::find_if(ifaces->begin(), ifaces->end(), [](const NetInterface& i) { return i.name == "lo"; });
  // Some environments have no interface called "lo"; the test is then skipped, which also avoids
  // dereferencing end().
  if (lo == ifaces->end()) GTEST_SKIP() << "no loopback interface";
  EXPECT_NE(std::find(lo->addrs.begin(), lo->addrs.end(), "127.0.0.1/8"), lo->addrs.end());
}

}  // namespace
}  // namespace zurid::tcp
