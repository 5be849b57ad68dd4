#include "tcp/sniffer.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>

#include "capture/pcap.h"
#include "log/log.h"
#include "tcp/bindings.h"
#include "tcp/devices.h"
#include "util/panic.h"

namespace zurid::tcp {

using capture::TcpPacket;

std::atomic<uint64_t> sniffedRequest{0};
std::atomic<uint64_t> sniffedResponse{0};

namespace {

// One lock for the registry of running sniffers and every sniffer's table and usage list.
std::mutex runningSniffersMux;
std::unordered_map<std::string, TcpConnectionSniffer*>* runningSniffers = nullptr;

std::mutex exitMu;
std::function<void(int)> exitFn;

constexpr auto kAsyncWait = std::chrono::seconds(5);

uint64_t endpointKey(const TCPAddr& a) {
  return makeKey(addr48(std::span<const uint8_t>(a.ip.b.data(), a.ip.len)), a.port);
}

}  // namespace

void SetProcessExit(std::function<void(int)> fn) {
  std::lock_guard lk(exitMu);
  exitFn = std::move(fn);
}

void processExit(int code) {
  std::function<void(int)> fn;
  {
    std::lock_guard lk(exitMu);
    fn = exitFn;
  }
  if (fn) return fn(code);
  std::fflush(nullptr);
  std::_Exit(code);
}

// The table and usage list, shared with the connections' processing tasks so that a task that
// outlives the sniffer's run still finds them.
struct TcpConnectionSniffer::shared : ConnectionOwner {
  std::unordered_map<tcpConnectionKey, std::shared_ptr<tcpConnection>> connections;
  std::optional<List> idleConnByUsage;
  std::atomic<int32_t> activeAsyncConns{0};
  std::string dev;
  // Read by the connections; lives here because a processing task may outlive the sniffer.
  ReassemblyConfig reassembly;

  void asyncStarted() override { activeAsyncConns.fetch_add(1); }
  void asyncFinished() override { activeAsyncConns.fetch_sub(1); }
  std::string device() const override { return dev; }
  // The processing task failed: the connection leaves the table, under the table's lock.
  void forgetConnection(tcpConnection& c) override {
    std::lock_guard lk(runningSniffersMux);
    auto it = connections.find(c.key);
    if (it == connections.end() || it->second.get() != &c) return;
    if (idleConnByUsage && c.usageListNode != List::kNil) idleConnByUsage->Remove(c.usageListNode);
    connections.erase(it);
  }
};

std::string buildCaptureFilter(const std::vector<TCPAddr>& bindings, uint8_t captureSubsampling) {
  uint8_t n = std::min<uint8_t>(captureSubsampling, 8);
  uint8_t mask = uint8_t((1u << n) - 1);
  std::string masktext = mask != 0 && mask != 255 ? fmt::format("&{}", mask) : "";
  bool anyV6 = std::any_of(bindings.begin(), bindings.end(), [](const TCPAddr& a) { return !a.ip.Is4(); });
  std::string f = anyV6 ? "(ip6 or ip) and tcp and (" : "ip and tcp and (";
  for (size_t i = 0; i < bindings.size(); i++) {
    if (i) f += " or ";
    std::string addr = bindings[i].ip.String();
    uint16_t port = bindings[i].port;
    if (mask != 0 && bindings[i].ip.Is4()) {
      f += fmt::format("(dst host {} and dst port {} and tcp[1]{}=0) or (src host {} and src port {} and tcp[3]{}=0)",
                       addr, port, masktext, addr, port, masktext);
    } else {
      f += fmt::format("(dst host {} and dst port {}) or (src host {} and src port {})", addr, port, addr, port);
    }
  }
  return f + ")";
}

util::Result<std::unique_ptr<TcpConnectionSniffer>> TcpConnectionSniffer::setup(
    std::unique_ptr<capture::TcpPacketGenerator> handle, const std::string& bindingsRaw, const std::string& device,
    const SnifferOptions& opts, std::shared_ptr<DurationChan> synResponseChan,
    TcpConnectionHandlerFactory handlerFactory) {
  std::unique_ptr<TcpConnectionSniffer> s(new TcpConnectionSniffer());
  s->device_ = device;
  s->bindings_ = DenormalizeBindings(bindingsRaw, opts.supportIPv6, false, device);
  if (s->bindings_.empty()) {
    handle->Close();
    return util::Fail(fmt::format("Error: No bindings match device {}", device));
  }
  s->filter_ = buildCaptureFilter(s->bindings_, opts.captureSubsampling);
  log::Printf("[{}] Applying filter: {}", device, s->filter_);
  if (auto r = handle->Setfilter(s->filter_); !r) {
    handle->Close();
    return util::Fail(fmt::format("Error: setting filter [{}] failed: {}", s->filter_, r.error().msg));
  }
  s->sh_ = std::make_shared<shared>();
  s->sh_->dev = device;
  s->handle_ = std::move(handle);
  s->opts_ = opts;
  s->synResponseChan_ = std::move(synResponseChan);
  s->handlerFactory_ = std::move(handlerFactory);
  s->bindingsRaw_ = bindingsRaw;
  return s;
}

util::Result<std::unique_ptr<TcpConnectionSniffer>> NewTcpConnectionSniffer(
    const std::string& device, const std::string& bindings, int inbuflen, int snaplen, int timeout_ms,
    const SnifferOptions& opts, std::shared_ptr<DurationChan> synResponseChan,
    TcpConnectionHandlerFactory handlerFactory) {
  auto h = capture::customPcapOpenLive(device, inbuflen, snaplen, false, timeout_ms);
  if (!h) return util::Fail(fmt::format("Openlive({}) failed: {}\n", device, h.error().msg));
  return TcpConnectionSniffer::setup(std::make_unique<capture::LibpcapTcpPacketGenerator>(std::move(*h)), bindings,
                                     device, opts, std::move(synResponseChan), std::move(handlerFactory));
}

util::Result<std::unique_ptr<TcpConnectionSniffer>> NewTcpDumpSniffer(const std::string& dumpfile,
                                                                      const std::string& bindings,
                                                                      const SnifferOptions& opts,
                                                                      std::shared_ptr<DurationChan> synResponseChan,
                                                                      TcpConnectionHandlerFactory handlerFactory) {
  auto h = capture::Pcap::OpenOffline(dumpfile);
  if (!h) return util::Fail(fmt::format("OpenOffline({}) failed: {}\n", dumpfile, h.error().msg));
  return TcpConnectionSniffer::setup(std::make_unique<capture::LibpcapTcpPacketGenerator>(std::move(*h)), bindings,
                                     kTestDevice, opts, std::move(synResponseChan), std::move(handlerFactory));
}

TcpConnectionSniffer::~TcpConnectionSniffer() {
  std::lock_guard lk(runningSniffersMux);
  if (runningSniffers) {
    auto it = runningSniffers->find(device_);
    if (it != runningSniffers->end() && it->second == this) runningSniffers->erase(it);
  }
  if (handle_) handle_->Close();
}

size_t TcpConnectionSniffer::ConnectionCount() const {
  std::lock_guard lk(runningSniffersMux);
  return sh_->connections.size();
}

int32_t TcpConnectionSniffer::ActiveAsyncConns() const { return sh_->activeAsyncConns.load(); }

void TcpConnectionSniffer::sendEvent(ConnectionState s) {
  if (ConnectionEvent) ConnectionEvent->send(s);
}

void TcpConnectionSniffer::Run(int maxConnections) {
  try {
    pool_ = opts_.pool ? opts_.pool : &ProcessorPool::Default();
    sh_->reassembly = opts_.reassembly;
    if (maxConnections <= 0) throw util::Panic("invalid list capacity");
    {
      std::lock_guard lk(runningSniffersMux);
      sh_->idleConnByUsage.emplace(List::New(List::IdxType(maxConnections)));
      sh_->connections.reserve(size_t(maxConnections));
    }
    bindingMap_.clear();
    for (const auto& b : bindings_) bindingMap_.push_back(endpointKey(b));
    {
      std::lock_guard lk(runningSniffersMux);
      if (!runningSniffers) runningSniffers = new std::unordered_map<std::string, TcpConnectionSniffer*>();
      (*runningSniffers)[device_] = this;
    }
    auto restore = SetDefaultNetNamespace();
    handle_->LoopWithCallbackAllocless(0, [this](TcpPacket& p) {
      onPacket(p);
      return false;
    });
    if (restore) restore();
    closeAll();
    auto deadline = std::chrono::steady_clock::now() + kAsyncWait;
    while (sh_->activeAsyncConns.load() > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (int32_t n = sh_->activeAsyncConns.load(); n == 0)
      log::Debugf("[{}] TCP sniffer: exiting", device_);
    else
      log::Warnf("[{}] TCP sniffer: exiting with {} async conns still active", device_, n);
  } catch (const std::exception& e) {
    log::Warnln("TCP sniffer exiting with panic:", device_, e.what());
    // Connections still tracked are closed so that their processing tasks end too.
    try {
      closeAll();
    } catch (...) {
    }
  } catch (...) {
    log::Warnln("TCP sniffer exiting with panic:", device_, "unknown failure");
  }
  {
    std::lock_guard lk(runningSniffersMux);
    sh_->connections.clear();
    sh_->idleConnByUsage.reset();
    if (runningSniffers) {
      auto it = runningSniffers->find(device_);
      if (it != runningSniffers->end() && it->second == this) runningSniffers->erase(it);
    }
    if (handle_) {
      handle_->Close();
      handle_.reset();
    }
  }
  try {
    nukeAllSniffers();
  } catch (...) {
  }
}

void TcpConnectionSniffer::closeAll() {
  std::vector<std::shared_ptr<tcpConnection>> all;
  {
    std::lock_guard lk(runningSniffersMux);
    all.reserve(sh_->connections.size());
    for (auto& [k, c] : sh_->connections) all.push_back(c);
    sh_->connections.clear();
    if (sh_->idleConnByUsage) sh_->idleConnByUsage->Init();
  }
  for (auto& c : all) c->close(opts_.reportIncompletePayload);
}

// Called with the lock held; releases it around the close and takes it again.
void TcpConnectionSniffer::evictLocked(std::unique_lock<std::mutex>& lk, tcpConnectionKey key) {
  auto it = sh_->connections.find(key);
  if (it == sh_->connections.end()) return;
  auto c = std::move(it->second);
  sh_->connections.erase(it);
  lk.unlock();
  c->close(opts_.reportIncompletePayload);
  sendEvent(ConnectionEvicted);
  lk.lock();
}

void TcpConnectionSniffer::dropFailed(tcpConnection& c, const char* what) {
  log::Warnln("Recovered from panic:", device_, what);
  // Keep the connection alive through its close: leaving the table drops the table's reference.
  std::shared_ptr<tcpConnection> keep = c.shared_from_this();
  sh_->forgetConnection(c);
  c.close(opts_.reportIncompletePayload);
}

void TcpConnectionSniffer::onPacket(TcpPacket& p) {
  const bool finOrRst = p.Flags & (capture::FIN | capture::RST);
  const bool syn = p.Flags & capture::SYN;
  const bool hasPayload = !p.Payload.empty();
  tcpConnectionKey key = dstKey(p);
  p.IsRequest = std::find(bindingMap_.begin(), bindingMap_.end(), key) != bindingMap_.end();
  if (p.IsRequest) key = srcKey(p);

  std::unique_lock lk(runningSniffersMux);
  auto& table = sh_->connections;
  List& usage = *sh_->idleConnByUsage;
  auto it = table.find(key);

  if (finOrRst) {
    if (it == table.end()) return;
    std::shared_ptr<tcpConnection> closing = std::move(it->second);
    table.erase(it);
    usage.Remove(closing->usageListNode);
    lk.unlock();
    closing->close(opts_.reportIncompletePayload);
    sendEvent(ConnectionClosed);
    return;
  }

  // In sync mode only this thread ever removes connections from this table, so a plain pointer
  // stays valid after the lock is released; with processing tasks (which drop a connection
  // after a failure) a reference is held instead. This keeps two atomic reference-count
  // operations off every packet of the default mode.
  const bool holdRef = opts_.syncMode != CapSyncModeSync;
  tcpConnection* c;
  std::shared_ptr<tcpConnection> hold;

  if (it != table.end()) {
    c = it->second.get();
    if (!hasPayload && !syn) {
      // An acknowledgement or keep-alive: a client waiting for its answer stays fresh.
      if (c->lastOpWasARequest) usage.MoveToBack(c->usageListNode);
      return;
    }
    usage.MoveToBack(c->usageListNode);
    if (holdRef) hold = it->second;
    lk.unlock();
    // Time from the client's SYN to the server's first answer (server-speaks-first protocols).
    if (!c->seenAck) {
      if (p.IsRequest || c->synTs == 0) {
        c->seenAck = true;
      } else if (hasPayload) {
        if (synResponseChan_ && p.AckSeq == c->nextSequenceNumber.load(std::memory_order_relaxed))
          synResponseChan_->send(util::Duration(p.Timestamp.time_since_epoch().count() - c->synTs));
        c->seenAck = true;
      }
    }
  } else {
    // Server data and acknowledgements never create a connection; client data, a client SYN
    // or a server SYN-ACK do.
    if (!((hasPayload || syn) && (p.IsRequest || syn))) return;
    if (usage.IsFull()) {
      tcpConnectionKey victim = usage.Remove(usage.Front());
      evictLocked(lk, victim);
    }
    auto created = std::make_shared<tcpConnection>(key, handlerFactory_(), &sh_->reassembly);
    c = created.get();
    c->usageListNode = usage.PushBack(key);
    if (holdRef) hold = created;
    table.emplace(key, std::move(created));
    lk.unlock();
    if (opts_.syncMode == CapSyncModeAsync)
      c->setAsyncMode(sh_, *pool_, opts_.reportIncompletePayload, opts_.captureResponses);
    sendEvent(ConnectionOpened);
    if (syn) c->synTs = p.Timestamp.time_since_epoch().count();
  }

  if (hasPayload) {
    c->lastOpWasARequest = p.IsRequest;
    // Read first: a store on every packet would bounce the line between cores for nothing.
    auto& flag = p.IsRequest ? sniffedRequest : sniffedResponse;
    if (flag.load(std::memory_order_relaxed) != 1) flag.store(1);
  }
  dispatch(*c, p);
}

void TcpConnectionSniffer::dispatch(tcpConnection& c, TcpPacket& p) {
  uint32_t st = c.status();
  if (st == syncRunning || st == syncStopping) {
    if (!p.IsRequest && !opts_.captureResponses) {
      TcpPacket q = p;
      q.Payload = {};
      c.enqueue(q.Clone());
    } else {
      c.enqueue(p.Clone());
    }
    return;
  }
  if (st != syncInline) return;  // finished after a failure: nothing more to do
  bool looksBulk;
  try {
    looksBulk = c.pushPacket(p, opts_.reportIncompletePayload, opts_.captureResponses);
  } catch (const std::exception& e) {
    dropFailed(c, e.what());
    return;
  } catch (...) {
    dropFailed(c, "unknown failure");
    return;
  }
  if (looksBulk && opts_.syncMode == CapSyncModeAuto)
    c.setAsyncMode(sh_, *pool_, opts_.reportIncompletePayload, opts_.captureResponses);
}

util::Result<capture::Stat> TcpConnectionSniffer::GetPacketStats() {
  std::lock_guard lk(runningSniffersMux);
  if (runningSniffers && handle_) {
    auto it = runningSniffers->find(device_);
    if (it != runningSniffers->end() && it->second == this) return handle_->GetStats();
  }
  return util::Fail(capture::kEOF);
}

// Walks the registry under its lock (a concurrent registration or exit would otherwise race).
void nukeAllSniffers() {
  std::lock_guard lk(runningSniffersMux);
  if (!runningSniffers) return;
  for (auto& [dev, s] : *runningSniffers) {
    try {
      if (s->handle_) s->handle_->BreakLoop();
    } catch (...) {
    }
  }
}

std::vector<std::string> runningSnifferDevices() {
  std::lock_guard lk(runningSniffersMux);
  std::vector<std::string> out;
  if (runningSniffers)
    for (auto& [dev, s] : *runningSniffers) out.push_back(dev);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace zurid::tcp
