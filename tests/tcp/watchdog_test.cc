#include "tcp/watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "log/log.h"
#include "tcp/sniffer_registry.h"
#include "util/chan.h"

namespace zurid::tcp {
namespace {

// Drives the watchdog with injected checks: each value sent on `ticks` is one check (the
// binding text for that check); closing `ticks` or a stop request ends the waiting.
struct WatchdogRun {
  util::Chan<std::string> ticks{100};
  SnifferRegistry sniffers;
  std::mutex mu;
  std::string bindings = "dev1-10.0.0.5:5432-";
  int ends = 0, inactivityCalls = 0;
  std::atomic<int> waiting{0};
  std::jthread th;
  log::ScopedCapture cap{log::DEBUG};

  void start(bool watchActivity, std::string initial = "dev1-10.0.0.5:5432-") {
    bindings = std::move(initial);
    WatchdogHooks h;
    h.waitTick = [this](std::stop_token stop) {
      waiting++;
      auto v = ticks.recv();
      if (stop.stop_requested() || !v) return false;
      std::lock_guard lk(mu);
      bindings = *v;
      return true;
    };
    h.currentBindings = [this] {
      std::lock_guard lk(mu);
      return bindings;
    };
    std::function<void()> cb;
    if (watchActivity) cb = [this] { inactivityCalls++; };
    th = std::jthread([this, h, cb](std::stop_token stop) {
      Watchdog(
          {"dev1", "dev2"}, "127.0.0.1:5432", false, sniffers, stop, cb,
          [this] {
            std::lock_guard lk(mu);
            ends++;
          },
          h);
    });
    while (waiting.load() == 0) std::this_thread::yield();
  }
  // Sends `n` checks with the given bindings, each time waiting until the watchdog finished
  // the check (it waits for the next one).
  void tick(int n, const std::string& b, bool request = false, bool response = false) {
    for (int i = 0; i < n; i++) {
      if (request) sniffers.sniffedRequest = 1;
      if (response) sniffers.sniffedResponse = 1;
      int before = waiting.load();
      ticks.send(b);
      while (waiting.load() == before) std::this_thread::yield();
    }
  }
  int endCount() {
    std::lock_guard lk(mu);
    return ends;
  }
  void finish() {
    th.request_stop();
    ticks.close();
    th.join();
  }
};

const std::string kB = "dev1-10.0.0.5:5432-";

TEST(Watchdog, InactivityEndsTheAgentAfter61QuietChecks) {
  WatchdogRun w;
  w.start(true);
  w.tick(30, kB, /*request=*/true);  // a request alone is no activity
  w.tick(1, kB, true, true);         // both directions: the count restarts
  w.tick(60, kB);
  EXPECT_EQ(w.endCount(), 0);
  w.tick(1, kB);  // the 61st quiet check
  w.finish();
  EXPECT_EQ(w.ends, 1);
  EXPECT_EQ(w.inactivityCalls, 1);
  EXPECT_TRUE(w.cap.Contains("No sniffer activity in 61 minutes, forcing agent exit"));
  EXPECT_TRUE(w.cap.Contains("Network watchdog inactivityMinutes = 60"));
  EXPECT_TRUE(w.cap.Contains("BreakLoop worked"));
}

TEST(Watchdog, ChangedBindingsEndTheAgentAtOnce) {
  WatchdogRun w;
  w.start(false);
  w.tick(3, kB);
  w.tick(1, "dev1-10.0.0.6:5432-");
  w.finish();
  EXPECT_EQ(w.ends, 1);
  EXPECT_TRUE(
      w.cap.Contains("Bindings ([dev1 dev2]/127.0.0.1:5432/false) changed from {dev1-10.0.0.5:5432-} to "
                     "{dev1-10.0.0.6:5432-}"));
  EXPECT_EQ(w.inactivityCalls, 0);
}

TEST(Watchdog, UnresolvableBindingsEndTheAgentAfter15Checks) {
  WatchdogRun w;
  w.start(false);
  w.tick(10, "");
  w.tick(1, kB);  // resolving again resets the count
  w.tick(14, "");
  EXPECT_EQ(w.endCount(), 0);
  w.tick(1, "");
  w.finish();
  EXPECT_EQ(w.ends, 1);
  EXPECT_TRUE(w.cap.Contains("changed from {dev1-10.0.0.5:5432-} to {unresolvable}"));
}

TEST(Watchdog, NeverResolvingBindings) {
  WatchdogRun w;
  w.start(false, "");
  w.tick(5, "");
  w.tick(1, kB);  // first resolution becomes the reference
  w.tick(1, kB);
  w.finish();  // stop request: the agent is ending anyway, nothing more to do
  EXPECT_EQ(w.ends, 0);
  EXPECT_TRUE(w.cap.Contains("Network watchdog was asked to quit"));

  WatchdogRun never;
  never.start(false, "");
  never.tick(15, "");
  never.finish();
  EXPECT_TRUE(never.cap.Contains("Could not resolve bindings"));
  EXPECT_EQ(never.ends, 1);
}

}  // namespace
}  // namespace zurid::tcp
