/*
 * Keeps a mutex-guarded map from device name to running sniffer, through which shutdown or one
 * sniffer's end breaks the other capture loops.
 */
#include "tcp/sniffer_registry.h"

#include <algorithm>

#include "tcp/sniffer.h"

namespace zurid::tcp {

void SnifferRegistry::add(const std::string& device, TcpConnectionSniffer* s) {
  util::Lock lk(mu_);
  running_[device] = s;
  // StopAll has already walked the map by now, so a late arrival must be broken here or it would
  // capture on.
  if (stopped_) s->breakLoop();
}

void SnifferRegistry::remove(const std::string& device, const TcpConnectionSniffer* s) {
  util::Lock lk(mu_);
  auto it = running_.find(device);
  // The pointer check keeps a replaced sniffer from erasing its successor's entry.
  if (it != running_.end() && it->second == s) running_.erase(it);
}

// Under the lock: a sniffer leaves the registry before it closes its handle.
void SnifferRegistry::BreakAll() {
  util::Lock lk(mu_);
  for (auto& [dev, s] : running_) s->breakLoop();
}

void SnifferRegistry::StopAll() {
  util::Lock lk(mu_);
  stopped_ = true;
  for (auto& [dev, s] : running_) s->breakLoop();
}

std::vector<std::string> SnifferRegistry::Devices() const {
  std::vector<std::string> out;
  {
    util::Lock lk(mu_);
    for (auto& [dev, s] : running_) out.push_back(dev);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace zurid::tcp
