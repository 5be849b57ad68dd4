/*
 * Supplies a settable event and a time helper for tests of code that reads a SampleEvent. Tests
 * change the public fields directly and the overrides hand them back, so one event can be altered
 * between checks. The views and the span point into the event's own fields: they hold only until
 * that field changes or the event ends.
 */
#pragma once
// A query event made by hand for the sampling tests.
#include <chrono>
#include <string>
#include <vector>

#include "metrics/sample_stats.h"

namespace zurid::metrics::testing {

struct FakeEvent final : SampleEvent {
  std::string action = "query", database = "db", origin = "10.0.0.1", text = "SELECT 1", error, user = "u",
              digest = "select ?", connId;
  uint64_t id = 1;
  util::Duration duration{};
  bool cursor = false;
  std::vector<digest::Tag> tags;
  util::Time ts{std::chrono::seconds(1447409070)};
  uint32_t warnings = 0;
  mutable int textCalls = 0;

  std::string_view Action() const override { return action; }
  std::string_view Database() const override { return database; }
  util::Duration Duration() const override { return duration; }
  std::string_view Error() const override { return error; }
  bool IsCursorOp() const override { return cursor; }
  std::string_view Origin() const override { return origin; }
  uint64_t QueryID() const override { return id; }
  std::span<const digest::Tag> Tags() const override { return tags; }
  std::string_view Text() const override {
    // Counted so that a test can prove the text was not asked for; TextIsEmpty leaves the count
    // alone.
    ++textCalls;
    return text;
  }
  bool TextIsEmpty() const override { return text.empty(); }
  util::Time Timestamp() const override { return ts; }
  uint32_t Warnings() const override { return warnings; }
  std::string_view Digest() const override { return digest; }
  std::string_view User() const override { return user; }
  std::string ConnectionId() const override { return connId; }
};

// At(100, 999) still lies within second 100.
inline util::Time At(uint32_t unixSeconds, int ms = 0) {
  return util::Time(std::chrono::seconds(unixSeconds) + std::chrono::milliseconds(ms));
}

}  // namespace zurid::metrics::testing
