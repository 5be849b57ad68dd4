/*
 * Takes samples from a queue and passes their observations to the aggregator, as text lines or as
 * gob streams. Both loops open a client, run until the queue yields nothing more, let admit drop
 * empty or stale samples, and send the rest without looking at the result; finish then signals
 * done and closes the client. If the client cannot be opened, the Run functions return the error
 * before taking a sample or signalling done, and their two wrappers pass it to log::Fatal.
 */
#include "delivery/aggregator_sender.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "delivery/aggregator_client.h"
#include "log/log.h"
#include "util/gob_encoder.h"

namespace zurid::delivery {

namespace {

constexpr std::string_view kClientFailed = "unable to create UDP client: ";
constexpr std::string_view kUnimplementedType = "unimplemented type";

// Shortest decimal text that reads back as v, never in exponent form (12000, 0.5, 1e21 as
// 1000000000000000000000), written straight into the buffer.
void appendPlainFloat(std::string& buf, double v) {
  if (std::isnan(v)) {
    buf.append("NaN");
    return;
  }
  if (std::isinf(v)) {
    buf.append(v > 0 ? "+Inf" : "-Inf");
    return;
  }
  char tmp[400];  // the longest fixed form of a double is about 330 characters
  auto r = std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::fixed);
  buf.append(tmp, r.ptr);
}

void appendUint(std::string& buf, uint64_t v) {
  char tmp[24];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
  buf.append(tmp, r.ptr);
}

// The sample's observations, or nothing when the sample is empty or too old (logged).
std::optional<std::vector<metrics::Observation>> admit(const metrics::Sample& s, uint32_t maxAge,
                                                       const util::NowFn& now) {
  if (s.GetNumMetrics() == 0) return std::nullopt;
  auto obs = s.GetObservations();
  metrics::Ts cur = metrics::Ts::FromTime(now());
  // The comparison is strict, so a sample whose age is exactly maxAge still passes.
  if (s.Timestamp.Add(maxAge) < cur) {
    log::Printf("sample is too old ({}>{}) numObs={} obs[0]={}", cur.Sub(s.Timestamp.Unix()).Unix(), maxAge,
                obs.size(), obs[0].Name);
    return std::nullopt;
  }
  return obs;
}

util::Result<std::unique_ptr<DatagramClient>> openClient(std::string_view address) {
  auto c = NewClient(kAggregatorNetwork, address);
  if (!c) return util::Fail(std::string(kClientFailed) + c.error().msg);
  return c;
}

void finish(DatagramClient& client, util::Chan<int>* done) {
  // The signal precedes the close, so whoever waits on done learns that the last send was made,
  // not that the client is closed.
  if (done) done->send(1);
  client.Close();
}

}  // namespace

// Appends host, name, value and type character, separated by spaces and without a line feed; a
// host of 0 is left out. Host 42, name "m" and a gauge of 12000 give "42 m 12000 " and the type
// character. An unknown type throws after host and name were appended, so buf then holds a partial
// line.
void encodeObservation(const metrics::Observation& obs, std::string& buf) {
  if (obs.Host > 0) {
    appendUint(buf, obs.Host);
    buf.push_back(' ');
  }
  buf.append(obs.Name);
  buf.push_back(' ');
  switch (obs.Type) {
    case metrics::kTypeCount:
    case metrics::kTypeTotal:
    case metrics::kTypeGauge:
      appendPlainFloat(buf, obs.Value);
      break;
    case metrics::kTypeDuration:
      // A value of 1500 is written as "1.5us".
      appendPlainFloat(buf, obs.Value / 1000);
      buf.append("us");
      break;
    default:
      throw std::invalid_argument(std::string(kUnimplementedType) + static_cast<char>(obs.Type));
  }
  buf.push_back(' ');
  buf.push_back(static_cast<char>(obs.Type));
}

util::Result<void> RunSendToAggregator(util::Chan<metrics::Sample>& samples, uint32_t maxAge,
                                       util::Chan<int>* done, std::string_view address,
                                       const util::NowFn& now) {
  auto client = openClient(address);
  if (!client) return std::unexpected(client.error());
  std::string buf;
  buf.reserve(1024);
  while (auto sample = samples.recv()) {
    auto obs = admit(*sample, maxAge, now);
    if (!obs) continue;
    // buf may still hold the previous sample's last datagram, as the send after the inner loop
    // does not empty it.
    buf.clear();
    for (const auto& o : *obs) {
      encodeObservation(o, buf);
      // The line that reaches the threshold stays in the datagram it completes.
      if (buf.size() >= kTextDatagramThreshold) {
        (void)(*client)->SendMessage(buf);  // nothing is retried: a lost datagram is lost
        buf.clear();
      } else {
        // Added only when the datagram goes on, so one sent at the threshold ends without a line
        // feed and one sent at the end of a sample ends with it.
        buf.push_back('\n');
      }
    }
    // buf is empty here when the last line reached the threshold; the check avoids an empty
    // datagram.
    if (!buf.empty()) (void)(*client)->SendMessage(buf);
  }
  finish(**client, done);
  return {};
}

util::Result<void> RunSendGobsToAggregator(util::Chan<metrics::Sample>& samples, uint32_t maxAge,
                                           util::Chan<int>* done, std::string_view address, int batchSize,
                                           const util::NowFn& now) {
  auto client = openClient(address);
  if (!client) return std::unexpected(client.error());
  // A step of 0 would never advance the loop below, and a negative size would convert to a huge
  // one, so both become 1.
  const std::size_t batch = batchSize < 1 ? 1 : static_cast<std::size_t>(batchSize);
  std::string buf, scratch;
  while (auto sample = samples.recv()) {
    auto obs = admit(*sample, maxAge, now);
    if (!obs) continue;
    std::span<const metrics::Observation> all(*obs);
    for (std::size_t i = 0; i < all.size(); i += batch) {
      // With 10 observations and a batch of 4 the spans hold 4, 4 and 2; the min keeps the last
      // one inside the list.
      util::gob::EncodeObservationStream(all.subspan(i, std::min(batch, all.size() - i)), buf, scratch);
      (void)(*client)->SendMessage(buf);
    }
  }
  finish(**client, done);
  return {};
}

void SendToAggregator(util::Chan<metrics::Sample>& samples, uint32_t maxAge, util::Chan<int>* done,
                      std::string_view address) {
  if (auto r = RunSendToAggregator(samples, maxAge, done, address); !r) log::Fatal(r.error().msg);
}

void SendGobsToAggregator(util::Chan<metrics::Sample>& samples, uint32_t maxAge, util::Chan<int>* done,
                          std::string_view address, int batchSize) {
  if (auto r = RunSendGobsToAggregator(samples, maxAge, done, address, batchSize); !r)
    log::Fatal(r.error().msg);
}

}  // namespace zurid::delivery
