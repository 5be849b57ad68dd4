/*
 * Serves one end of a two-way gob stream on a Unix socket. Listen binds the socket, Start lets
 * ConnectionThreads call serve for each connection, and serve turns every QuerySample into a
 * one-sample Batch for the writer. The thread that reads also sends the periodic record, from
 * inside the decoder's read callback. The threads must be stopped before the object's members go,
 * as serve uses them.
 */
#include "collect/sibling_server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "delivery/metrics_link.h"
#include "log/log.h"
#include "metrics/query_sample.h"
#include "util/error.h"
#include "util/gob_decoder.h"
#include "util/metric_agent_data.h"

namespace zurid::collect {
namespace gob = util::gob;
namespace {

uint32_t nowSecond() {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// send may take only part of the data, so the rest is tried again. MSG_NOSIGNAL makes a closed
// peer an error return instead of a SIGPIPE, which by default ends the process.
bool writeAll(int fd, std::string_view d) {
  while (!d.empty()) {
    const ssize_t n = ::send(fd, d.data(), d.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    d.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

util::Result<std::unique_ptr<SiblingServer>> SiblingServer::Listen(const std::string& runDir, uint64_t hostId,
                                                                   Writer& writer, BadInput& bad,
                                                                   std::chrono::seconds every) {
  namespace fs = std::filesystem;
  const std::string path = delivery::MetricsEndpointPath(runDir, kSiblingName, hostId);
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) return util::Fail("cannot create " + fs::path(path).parent_path().string() + ": " + ec.message());
  auto sock = net::ListenUnix(path);
  if (!sock) return std::unexpected(sock.error());
  return std::unique_ptr<SiblingServer>(
      new SiblingServer(std::move(*sock), path, hostId, writer, bad, every));
}

SiblingServer::~SiblingServer() {
  // Threads end first, while the members they use are still there; then the socket file goes, so
  // that none is left for an agent to dial.
  Stop();
  ::unlink(path_.c_str());
}

void SiblingServer::Start() { conns_.Start(); }

void SiblingServer::Stop() { conns_.Stop(); }

void SiblingServer::serve(int cfd) {
  util::MetricAgentDataEncoder enc;
  std::string out;
  uint64_t sent = 0;
  auto sendData = [&] {
    out.clear();
    enc.Encode({1, "collector", fmt::format("da-zurid-collect {}", ++sent)}, out);
    return writeAll(cfd, out);
  };
  bool alive = sendData();
  auto due = std::chrono::steady_clock::now() + every_;
  // Reads wait for data, but wake up to send the periodic record.
  gob::Decoder dec([&](char* buf, std::size_t n) -> util::Result<std::size_t> {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
      pollfd p{cfd, POLLIN, 0};
      // A negative timeout would make poll wait forever, so a due time already past becomes 0.
      const int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) {
        // After a failed send no more are tried, but reading goes on: samples may still be waiting
        // in the socket.
        if (alive) alive = sendData();
        due = std::chrono::steady_clock::now() + every_;
        continue;
      }
      const ssize_t k = ::recv(cfd, buf, n, 0);
      if (k < 0) {
        if (errno == EINTR) continue;
        return util::Fail(util::ErrnoText(errno));
      }
      return static_cast<std::size_t>(k);
    }
  });
  for (;;) {
    auto rec = dec.Next();
    if (!rec) {
      // A peer that hung up and a shutdown of our own are normal ends and are not counted as bad
      // input.
      if (rec.error().msg != "EOF" && !conns_.Stopping()) bad_.Count(InputKind::record, rec.error().msg);
      break;
    }
    if (rec->typeName != "QuerySample") {
      bad_.Count(InputKind::record, "unexpected record " + rec->typeName);
      break;
    }
    SampleRow s = SampleRowOf(metrics::DecodeQuerySample(*rec), nowSecond(), hostId_);
    Batch b;
    b.samples.push_back(std::move(s));
    writer_.Submit(std::move(b));
  }
}

}  // namespace zurid::collect
