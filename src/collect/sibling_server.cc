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
#include "util/error.h"
#include "util/gob_decoder.h"
#include "util/gob_encoder.h"

namespace zurid::collect {
namespace gob = util::gob;
namespace {

constexpr int64_t kMetricAgentDataId = 65;

uint32_t nowSecond() {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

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

void MetricAgentDataEncoder::Encode(uint8_t type, std::string_view name, std::string_view value,
                                    std::string& out) {
  if (!defined_) {
    const gob::FieldDef fields[] = {
        {"Type", gob::kUintId}, {"Name", gob::kStringId}, {"Value", gob::kStringId}};
    gob::PutStructType(out, kMetricAgentDataId, "MetricAgentData", fields);
    defined_ = true;
  }
  std::string p;
  gob::RecordWriter w(p);
  w.field(type != 0, [&](std::string& b) { gob::PutUint(b, type); });
  w.field(!name.empty(), [&](std::string& b) { gob::PutString(b, name); });
  w.field(!value.empty(), [&](std::string& b) { gob::PutString(b, value); });
  w.end();
  gob::PutMessage(out, kMetricAgentDataId, p);
}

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
  Stop();
  ::unlink(path_.c_str());
}

void SiblingServer::Start() { conns_.Start(); }

void SiblingServer::Stop() { conns_.Stop(); }

void SiblingServer::serve(int cfd) {
  MetricAgentDataEncoder enc;
  std::string out;
  uint64_t sent = 0;
  auto sendData = [&] {
    out.clear();
    enc.Encode(1, "collector", fmt::format("da-zurid-collect {}", ++sent), out);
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
      const int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) {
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
      if (rec.error().msg != "EOF" && !conns_.Stopping()) bad_.Count(InputKind::record, rec.error().msg);
      break;
    }
    if (rec->typeName != "QuerySample") {
      bad_.Count(InputKind::record, "unexpected record " + rec->typeName);
      break;
    }
    auto f = [&](std::string_view name) -> double {
      auto it = rec->fields.find(name);
      if (it == rec->fields.end()) return 0;
      if (auto* d = std::get_if<double>(&it->second)) return *d;
      return 0;
    };
    SampleRow s{static_cast<uint32_t>(rec->Uint("Ts")),
                rec->Uint("Host") ? rec->Uint("Host") : hostId_,
                rec->Uint("Query"),
                std::string(rec->String("Database")),
                std::string(rec->String("User")),
                std::string(rec->String("Origin")),
                f("Latency"),
                std::string(rec->String("Text")),
                rec->Uint("Truncated") != 0,
                std::string(rec->String("SampleError")),
                static_cast<uint32_t>(rec->Uint("SampleWarnings")),
                std::string(rec->String("ConnectionId"))};
    if (s.ts == 0) s.ts = nowSecond();
    Batch b;
    b.samples.push_back(std::move(s));
    writer_.Submit(std::move(b));
  }
}

}  // namespace zurid::collect
