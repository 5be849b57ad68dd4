#include "tcp/sniffer_registry.h"

#include <algorithm>

#include "tcp/sniffer.h"

namespace zurid::tcp {

void SnifferRegistry::add(const std::string& device, TcpConnectionSniffer* s) {
  std::lock_guard lk(mu_);
  running_[device] = s;
}

void SnifferRegistry::remove(const std::string& device, const TcpConnectionSniffer* s) {
  std::lock_guard lk(mu_);
  auto it = running_.find(device);
  if (it != running_.end() && it->second == s) running_.erase(it);
}

// Under the lock: a sniffer leaves the registry before it closes its handle.
void SnifferRegistry::BreakAll() {
  std::lock_guard lk(mu_);
  for (auto& [dev, s] : running_) s->breakLoop();
}

std::vector<std::string> SnifferRegistry::Devices() const {
  std::vector<std::string> out;
  {
    std::lock_guard lk(mu_);
    for (auto& [dev, s] : running_) out.push_back(dev);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace zurid::tcp
