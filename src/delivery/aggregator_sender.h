#pragma once
// The aggregator sender: the single reader of the samples queue. It drops samples that are
// too old, turns the rest into observations and writes them to the aggregator as UDP
// datagrams, either as text lines packed up to about 512 bytes per datagram, or in the
// binary encoding, a fixed number of observations per datagram, each datagram a complete
// stream of its own.
#include <cstdint>
#include <string>
#include <string_view>

#include "metrics/sample.h"
#include "util/chan.h"
#include "util/deadline.h"
#include "util/error.h"

namespace zurid::delivery {

// Task status name the run sequence reports the sender under.
inline constexpr std::string_view kAggregatorTaskName = "aggregator.SendToAggregator";
// The run sequence's maximum sample age, seconds.
inline constexpr uint32_t kMaxSampleAge = 10;
// A text datagram is sent once it holds this many bytes or more.
inline constexpr std::size_t kTextDatagramThreshold = 512;
// The network the senders open their client on.
inline constexpr std::string_view kAggregatorNetwork = "udp";

// Appends one text line (no line feed): "[host ]name value type", the value in its shortest
// plain decimal form ('t' values in microseconds followed by "us"). A type letter other than
// c, d, g and t is a programming error: throws std::invalid_argument("unimplemented type" +
// letter).
void encodeObservation(const metrics::Observation& obs, std::string& buf);

// The text sender. Creates its client on `address` ("host:port", or the in-memory client's
// address), then sends every sample of `samples` until the queue is closed, then sends 1 on
// `done` (when given) and closes the client. Returns "unable to create UDP client: " + the
// reason when the client cannot be created (done is not signalled then).
util::Result<void> RunSendToAggregator(util::Chan<metrics::Sample>& samples, uint32_t maxAge,
                                       util::Chan<int>* done, std::string_view address,
                                       const util::NowFn& now = util::SystemNow);

// The binary sender: same lifecycle; batchSize observations per datagram (values below 1
// are taken as 1).
util::Result<void> RunSendGobsToAggregator(util::Chan<metrics::Sample>& samples, uint32_t maxAge,
                                           util::Chan<int>* done, std::string_view address, int batchSize,
                                           const util::NowFn& now = util::SystemNow);

// The task bodies the run sequence starts: as above, but a client that cannot be created
// ends the process through the fatal log call (one FATAL line, exit status 1).
void SendToAggregator(util::Chan<metrics::Sample>& samples, uint32_t maxAge, util::Chan<int>* done,
                      std::string_view address);
void SendGobsToAggregator(util::Chan<metrics::Sample>& samples, uint32_t maxAge, util::Chan<int>* done,
                          std::string_view address, int batchSize);

}  // namespace zurid::delivery
