// Feeds two directions of chunks through one connection state. Input layout, repeated:
// | byte op | byte len | len bytes |. op bit 0: client (0) or server (1) chunk; bit 1: reset
// before it; bit 2: a call without data (end of that direction); op 0xFF: clear. After every
// call the events are drained and their late texts built.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "log/log.h"
#include "pgsql/chunk_stream.h"
#include "pgsql/connection_state.h"

namespace {
// Every decoder log line is formed (the level check passes) and then dropped.
struct NullSink : zurid::log::Sink {
  zurid::util::Result<void> Write(const zurid::log::LogLine&) override { return {}; }
};
}  // namespace

using namespace zurid;
using namespace zurid::pgsql;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Every decoder log line is formatted (the level check passes) but goes nowhere.
  static bool once = [] {
    log::GetOutput().SetSink(std::make_shared<NullSink>());
    log::SetLevel(log::DEBUG);
    return true;
  }();
  (void)once;
  EventQueue events(kEventQueueCapacity);
  PostgreSQLConnectionState st(&events, std::make_shared<const DecoderSettings>());
  st.OnClear();
  ChunkStream req("10.0.0.1:1"), resp("10.0.0.2:5432");
  int64_t t = 0;
  auto drain = [&] {
    while (auto e = events.try_recv()) (void)(*e)->Text();
  };
  size_t i = 0;
  while (i + 2 <= size) {
    uint8_t op = data[i], len = data[i + 1];
    i += 2;
    size_t n = std::min<size_t>(len, size - i);
    std::span<const uint8_t> chunk(data + i, n);
    i += n;
    util::Time ts{std::chrono::milliseconds(t++)};
    if (op == 0xFF) {
      st.OnClear();
      req.Clear();
      resp.Clear();
      drain();
      continue;
    }
    if (op & 2) st.OnReset();
    ChunkStream& s = (op & 1) ? resp : req;
    bool done;
    if (op & 4) {
      done = (op & 1) ? st.OnResponse(ts, nullptr) : st.OnRequest(ts, nullptr);
    } else {
      s.Append(chunk);
      s.Rewind();
      done = (op & 1) ? st.OnResponse(ts, &s) : st.OnRequest(ts, &s);
    }
    if (done) s.Clear();
    drain();
  }
  st.OnResponse(util::Time{}, nullptr);
  st.OnClear();
  drain();
  return 0;
}
