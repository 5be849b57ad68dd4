#pragma once
// Network interfaces as capture candidates. The list comes from the operating system unless a
// test installs its own.
#include <functional>
#include <string>
#include <vector>

#include "util/error.h"

namespace zurid::tcp {

// The pseudo device of capture-file reading, whose addresses are 127.0.0.1 and ::1.
inline constexpr const char* kTestDevice = "HVtestDEV";
// Every address of the machine.
inline constexpr const char* kAnyDevice = "any";

// One interface with its addresses as "ip/prefix" texts, in the system's order.
struct NetInterface {
  std::string name;
  std::vector<std::string> addrs;
  // The addresses could not be read (the interface then counts as having none).
  std::string addrErr;
};

using InterfaceLister = std::function<util::Result<std::vector<NetInterface>>()>;

// The interfaces of the machine, read with getifaddrs.
util::Result<std::vector<NetInterface>> SystemInterfaces();
// Replaces the interface source (tests); an empty function restores the system's. Not meant
// to be called while other threads list interfaces.
void SetInterfaceLister(InterfaceLister lister);
util::Result<std::vector<NetInterface>> ListInterfaces();

// All interface names in the system's order, logged at DEBUG.
util::Result<std::vector<std::string>> NetworkDevices();
// `devices` when not empty, otherwise every interface name sorted in byte order.
std::vector<std::string> getDeviceList(const std::vector<std::string>& devices);

}  // namespace zurid::tcp
