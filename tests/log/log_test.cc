#include "log/log.h"

#include <gtest/gtest.h>

namespace zurid::log {
namespace {

TEST(LogSmoke, CapturesPrintf) {
  ScopedCapture cap(INFO);
  Printf("hello {}", 42);
  Print("a", 1, 2, "b");
  Warnln("x", 1, 2);
  Debugf("hidden {}", 1);
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 3u);
  for (auto& l : lines) std::cerr << l << "\n";
}

}  // namespace
}  // namespace zurid::log
