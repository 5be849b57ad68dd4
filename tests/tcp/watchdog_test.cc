#include "tcp/watchdog.h"

#include <gtest/gtest.h>

#include <thread>

#include "log/log.h"
#include "tcp/sniffer_registry.h"

namespace zurid::tcp {
namespace {

// Drives the watchdog with injected checks: each value sent on `ticks` is one check (the
// binding text for that check); the quit queue is the real one.
struct WatchdogRun {
  util::Chan<std::string> ticks{100};
  std::shared_ptr<util::Chan<int>> quit = std::make_shared<util::Chan<int>>(1);
  SnifferRegistry sniffers;
  std::mutex mu;
  std::string bindings = "dev1-10.0.0.5:5432-";
  std::vector<util::Duration> exits;
  int nukes = 0, inactivityCalls = 0;
  std::atomic<int> waiting{0};
  std::thread th;
  log::ScopedCapture cap{log::DEBUG};

  void start(bool watchActivity, std::string initial = "dev1-10.0.0.5:5432-") {
    bindings = std::move(initial);
    WatchdogHooks h;
    h.waitTick = [this](util::Chan<int>& q) {
      waiting++;
      auto v = ticks.recv();
      if (q.try_recv() || !v) return false;
      std::lock_guard lk(mu);
      bindings = *v;
      return true;
    };
    h.currentBindings = [this] {
      std::lock_guard lk(mu);
      return bindings;
    };
    h.scheduleExit = [this](util::Duration d) {
      std::lock_guard lk(mu);
      exits.push_back(d);
    };
    h.nuke = [this] {
      std::lock_guard lk(mu);
      nukes++;
    };
    h.waitForever = [] {};
    std::function<void()> cb;
    if (watchActivity) cb = [this] { inactivityCalls++; };
    // Every exit goes through the hooks here; the exit function is only for failures.
    auto noExit = [](int) { ADD_FAILURE() << "exit function called"; };
    th = std::thread([this, h, cb, noExit] {
      Watchdog({"dev1", "dev2"}, "127.0.0.1:5432", false, sniffers, quit, cb, noExit, h);
    });
    while (waiting.load() == 0) std::this_thread::yield();
  }
  // Sends `n` checks with the given bindings, each time waiting until the watchdog finished
  // the check (it waits for the next one, or it scheduled its exit).
  void tick(int n, const std::string& b, bool request = false, bool response = false) {
    for (int i = 0; i < n; i++) {
      if (request) sniffers.sniffedRequest = 1;
      if (response) sniffers.sniffedResponse = 1;
      int before = waiting.load();
      ticks.send(b);
      while (waiting.load() == before && exitCount() == 0) std::this_thread::yield();
    }
  }
  size_t exitCount() {
    std::lock_guard lk(mu);
    return exits.size();
  }
  void finish() {
    quit->send(1);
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
  EXPECT_EQ(w.exitCount(), 0u);
  w.tick(1, kB);  // the 61st quiet check
  w.finish();
  EXPECT_EQ(w.exits, (std::vector<util::Duration>{std::chrono::seconds(20)}));
  EXPECT_EQ(w.inactivityCalls, 1);
  EXPECT_EQ(w.nukes, 1);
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
  EXPECT_EQ(w.exits, (std::vector<util::Duration>{std::chrono::seconds(20)}));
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
  EXPECT_EQ(w.exitCount(), 0u);
  w.tick(1, "");
  w.finish();
  EXPECT_EQ(w.exits.size(), 1u);
  EXPECT_TRUE(w.cap.Contains("changed from {dev1-10.0.0.5:5432-} to {unresolvable}"));
}

TEST(Watchdog, NeverResolvingBindings) {
  WatchdogRun w;
  w.start(false, "");
  w.tick(5, "");
  w.tick(1, kB);  // first resolution becomes the reference
  w.tick(1, kB);
  EXPECT_EQ(w.exitCount(), 0u);
  w.finish();  // quit request
  EXPECT_EQ(w.exits, (std::vector<util::Duration>{std::chrono::seconds(10)}));
  EXPECT_TRUE(w.cap.Contains("Network watchdog was asked to quit"));

  WatchdogRun never;
  never.start(false, "");
  never.tick(15, "");
  never.finish();
  EXPECT_TRUE(never.cap.Contains("Could not resolve bindings"));
  EXPECT_EQ(never.exits, (std::vector<util::Duration>{std::chrono::seconds(20)}));
}

TEST(Watchdog, FailureAfterExitBeganExitsTheProcess) {
  std::vector<int> codes;
  SnifferRegistry sniffers;
  auto quit = std::make_shared<util::Chan<int>>(1);
  quit->send(1);
  WatchdogHooks h;
  h.currentBindings = [] { return std::string("x"); };
  h.scheduleExit = [](util::Duration) {};
  h.nuke = [] { throw std::runtime_error("boom"); };
  h.waitForever = [] {};
  EXPECT_THROW(Watchdog(
                   {}, "b", false, sniffers, quit, nullptr, [&](int c) { codes.push_back(c); }, h),
               std::runtime_error);
  EXPECT_EQ(codes, (std::vector<int>{0}));
}

}  // namespace
}  // namespace zurid::tcp
