#pragma once
// SnifferRegistry: the connection sniffers that run together (one per capture device), the
// traffic flags the network watchdog reads, and the operation that stops them all. Whoever runs
// the sniffers owns it (the agent; tests make their own) and keeps it alive longer than every
// sniffer and watchdog that uses it.
#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/mutex.h"

namespace zurid::tcp {

class TcpConnectionSniffer;

class SnifferRegistry {
 public:
  SnifferRegistry() = default;
  SnifferRegistry(const SnifferRegistry&) = delete;
  SnifferRegistry& operator=(const SnifferRegistry&) = delete;

  // Set to 1 when a request / response segment with payload is seen; the watchdog resets them.
  std::atomic<uint64_t> sniffedRequest{0};
  std::atomic<uint64_t> sniffedResponse{0};

  // Breaks the capture loop of every running sniffer.
  void BreakAll();
  // BreakAll, and every sniffer that starts afterwards stops at once: for shutdown, which may
  // come while the sniffers are still being made.
  void StopAll();
  // Devices of the running sniffers, sorted (tests, diagnostics).
  std::vector<std::string> Devices() const;

 private:
  friend class TcpConnectionSniffer;
  // A sniffer is running from add to remove; a later add for the same device replaces it.
  void add(const std::string& device, TcpConnectionSniffer* s);
  void remove(const std::string& device, const TcpConnectionSniffer* s);
  // Calls fn under the registry's lock when `s` is running: a sniffer that is no longer
  // registered may be closing its capture handle.
  template <class F>
  bool whileRunning(const std::string& device, const TcpConnectionSniffer* s, F&& fn) {
    util::Lock lk(mu_);
    auto it = running_.find(device);
    if (it == running_.end() || it->second != s) return false;
    fn();
    return true;
  }

  mutable util::Mutex mu_;
  std::unordered_map<std::string, TcpConnectionSniffer*> running_ ZURID_GUARDED_BY(mu_);
  bool stopped_ ZURID_GUARDED_BY(mu_) = false;
};

}  // namespace zurid::tcp
