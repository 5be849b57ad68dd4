#pragma once
// Running the events tool from an end-to-end test.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace zurid::testing {

inline const std::string kEventsTool = std::string(ZURID_BINARY_DIR) + "/tools/events/da-zurid-events";

// Runs da-zurid-events with `args` (its log kept quiet) and returns its JSON lines.
inline std::vector<nlohmann::json> RunEventsTool(const std::string& args) {
  std::string cmd = kEventsTool + " --log-level 2 " + args;
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr) << cmd;
  if (!p) return {};
  std::string out;
  char buf[65536];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << cmd;
  std::vector<nlohmann::json> events;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) events.push_back(nlohmann::json::parse(line));
  return events;
}

}  // namespace zurid::testing
