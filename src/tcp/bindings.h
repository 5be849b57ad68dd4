#pragma once
// Bindings: the server endpoints to watch, from the `binding` text "a:p,b:p" or "ns@(a:p,b:p)",
// and their concrete endpoints on one capture device.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tcp/address.h"
#include "util/error.h"

namespace zurid::tcp {

class Bindings {
 public:
  Bindings() = default;
  Bindings(std::vector<std::string> bind, std::string ns)
      : bind_(std::move(bind)), namespace_(std::move(ns)) {}

  const std::vector<std::string>& Binds() const { return bind_; }
  // The bind texts joined by ",".
  std::string GetBinds() const;
  const std::string& GetNamespace() const { return namespace_; }
  // GetBinds, or "ns@(" GetBinds ")" with a namespace.
  std::string String() const;
  bool Equal(const Bindings& o) const { return String() == o.String(); }
  // Whether any bind text is an IPv6 endpoint.
  bool RequiresIPv6() const;

 private:
  std::vector<std::string> bind_;
  std::string namespace_;
};

// Checks and normalises a binding text; none for a malformed namespace wrapper, an invalid or
// unresolvable bind text, or an empty list. `resolve` allows host names and sorts the result.
std::optional<Bindings> ParseBindings(std::string_view b, bool resolve);
std::vector<std::string> sanitizedBinds(const std::vector<std::string>& binds, bool resolve);

// "" for none, as the Bindings operations.
std::string GetBinds(const std::optional<Bindings>& b);
std::string String(const std::optional<Bindings>& b);
bool RequiresIPv6(const std::optional<Bindings>& b);

// Named network namespaces are not supported: true only without one.
bool SetupNetNamespace(const std::optional<Bindings>& b);
// Enters the default network namespace and returns the operation that restores the previous
// one. The process never leaves the default namespace, so both do nothing.
std::function<void()> SetDefaultNetNamespace();

// Resolves "host:port" / "[v6]:port" like a dialer would: a literal, or the first IPv4 (else
// the first) address the resolver gives.
util::Result<TCPAddr> resolveTCPAddr(std::string_view text);

// The endpoints that the comma-separated bind list means on `device`: unspecified addresses
// expanded to the device's own, IPv6 dropped where not in use, de-duplicated and sorted by text.
// `quiet` silences every log line.
std::vector<TCPAddr> DenormalizeBindings(std::string_view bindingscsv, bool supportIPv6, bool quiet,
                                         const std::string& device);

// "dev-endpoint-endpoint-..." for every candidate device with endpoints; the network watchdog
// compares it over time to notice changed addresses.
std::string computeCurrentBindings(const std::vector<std::string>& devices, std::string_view binding,
                                   bool supportIPv6);

}  // namespace zurid::tcp
