/*
 * Lists the machine's network interfaces and turns them into device names for capturing. A request
 * goes to the installed lister function if there is one and otherwise to getifaddrs, whose
 * separate entries are merged into one record per interface name. NetworkDevices brackets the
 * listing with SetDefaultNetNamespace and the restore function it returns, and getDeviceList falls
 * back on it when the caller names no device.
 */
#include "tcp/devices.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>

#include "capture/ip_text.h"
#include "log/log.h"
#include "tcp/bindings.h"
#include "util/error.h"

namespace zurid::tcp {
namespace {

InterfaceLister& lister() {
  static InterfaceLister l;
  return l;
}

int prefixLen(const sockaddr* mask) {
  if (mask == nullptr) return -1;
  int n = 0;
  if (mask->sa_family == AF_INET) {
    uint32_t m;
    std::memcpy(&m, &reinterpret_cast<const sockaddr_in*>(mask)->sin_addr, 4);
    return std::popcount(m);
  }
  if (mask->sa_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr;
    for (int i = 0; i < 16; i++) n += std::popcount(static_cast<unsigned>(a[i]));
    return n;
  }
  return -1;
}

}  // namespace

util::Result<std::vector<NetInterface>> SystemInterfaces() {
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return util::Fail(util::ErrnoText(errno));
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> guard(head, freeifaddrs);
  std::vector<NetInterface> out;
  // Finds or adds the record of a name. The reference points into `out` and the next push_back may
  // invalidate it, so it is kept for one loop pass only.
  auto find = [&](const char* name) -> NetInterface& {
    for (auto& i : out)
      if (i.name == name) return i;
    out.push_back(NetInterface{name, {}, {}});
    return out.back();
  };
  // Link entries come first, in interface index order; addresses follow.
  for (ifaddrs* a = head; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    NetInterface& iface = find(a->ifa_name);
    // The interface is recorded by now, so one without any address still appears in the list.
    if (a->ifa_addr == nullptr) continue;
    std::string ip;
    if (a->ifa_addr->sa_family == AF_INET) {
      ip = capture::IPv4Text(
          reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr));
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      ip = capture::IPv6Text(reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr.s6_addr);
    } else {
      continue;
    }
    int plen = prefixLen(a->ifa_netmask);
    iface.addrs.push_back(plen >= 0 ? fmt::format("{}/{}", ip, plen) : ip);
  }
  return out;
}

void SetInterfaceLister(InterfaceLister l) { lister() = std::move(l); }

util::Result<std::vector<NetInterface>> ListInterfaces() {
  if (lister()) return lister()();
  return SystemInterfaces();
}

util::Result<std::vector<std::string>> NetworkDevices() {
  auto restore = SetDefaultNetNamespace();
  auto ifaces = ListInterfaces();
  restore();
  if (!ifaces) return util::Fail(fmt::format("Cannot list network interfaces: {}", ifaces.error().msg));
  std::vector<std::string> names;
  for (const auto& i : *ifaces) {
    log::Debugln("Keeping interface:", i.name);
    names.push_back(i.name);
  }
  for (const auto& n : names) log::Debugln("Monitoring interface:", n);
  return names;
}

std::vector<std::string> getDeviceList(const std::vector<std::string>& devices) {
  if (!devices.empty()) return devices;
  auto names = NetworkDevices();
  // To the caller a failed listing looks the same as a machine without interfaces.
  if (!names) return {};
  std::sort(names->begin(), names->end());
  return *names;
}

}  // namespace zurid::tcp
