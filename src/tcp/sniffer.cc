#include "tcp/sniffer.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <thread>

#include "capture/pcap.h"
#include "log/log.h"
#include "tcp/bindings.h"
#include "tcp/devices.h"
#include "tcp/reassembly_stats.h"
#include "util/panic.h"

namespace zurid::tcp {

using capture::TcpPacket;

namespace {

constexpr auto kAsyncWait = std::chrono::seconds(5);

uint64_t endpointKey(const TCPAddr& a) {
  return makeKey(addr48(std::span<const uint8_t>(a.ip.b.data(), a.ip.len)), a.port);
}

// Subsampling keeps one in 2^n client ports (n at most 8): those whose low byte has its n low
// bits clear.
uint8_t subsamplingMask(uint8_t captureSubsampling) {
  const uint8_t n = std::min<uint8_t>(captureSubsampling, 8);
  return uint8_t((1u << n) - 1);
}

}  // namespace

// What the connections' processing tasks share with the sniffer; it lives as long as the last
// of them, since a task may outlive the sniffer's run.
struct TcpConnectionSniffer::shared : ConnectionOwner {
  // Connections whose processing failed. The table and usage list are the capture thread's
  // alone, so that a packet takes no lock: a failed connection waits here and leaves them at
  // the capture thread's next packet (or at the end of the run).
  std::mutex forgottenMu;
  std::vector<std::weak_ptr<TcpConnection>> forgotten;
  std::atomic<bool> anyForgotten{false};
  std::atomic<int32_t> activeAsyncConns{0};
  std::string dev;
  // Read by the connections; lives here because a processing task may outlive the sniffer.
  ReassemblyConfig reassembly;

  void asyncStarted() override { activeAsyncConns.fetch_add(1); }
  void asyncFinished() override { activeAsyncConns.fetch_sub(1); }
  std::string device() const override { return dev; }
  void forgetConnection(TcpConnection& c) override {
    std::lock_guard lk(forgottenMu);
    forgotten.push_back(c.weak_from_this());
    anyForgotten.store(true, std::memory_order_release);
  }
};

std::string buildCaptureFilter(const std::vector<TCPAddr>& bindings, uint8_t captureSubsampling) {
  uint8_t mask = subsamplingMask(captureSubsampling);
  std::string masktext = mask != 0 && mask != 255 ? fmt::format("&{}", mask) : "";
  bool anyV6 = std::any_of(bindings.begin(), bindings.end(), [](const TCPAddr& a) { return !a.ip.Is4(); });
  std::string f = anyV6 ? "(ip6 or ip) and tcp and (" : "ip and tcp and (";
  for (size_t i = 0; i < bindings.size(); i++) {
    if (i) f += " or ";
    std::string addr = bindings[i].ip.String();
    uint16_t port = bindings[i].port;
    if (mask != 0 && bindings[i].ip.Is4()) {
      f += fmt::format(
          "(dst host {} and dst port {} and tcp[1]{}=0) or (src host {} and src port {} and tcp[3]{}=0)",
          addr, port, masktext, addr, port, masktext);
    } else {
      f += fmt::format("(dst host {} and dst port {}) or (src host {} and src port {})", addr, port, addr,
                       port);
    }
  }
  return f + ")";
}

capture::EndpointFilter captureEndpoints(const std::vector<TCPAddr>& bindings, uint8_t captureSubsampling) {
  const uint8_t mask = subsamplingMask(captureSubsampling);
  std::vector<capture::TcpEndpoint> endpoints;
  endpoints.reserve(bindings.size());
  for (const TCPAddr& b : bindings)
    endpoints.push_back(capture::TcpEndpoint::Of(std::span<const uint8_t>(b.ip.b.data(), b.ip.len), b.port,
                                                 b.ip.Is4() ? mask : 0));
  return capture::EndpointFilter(std::move(endpoints));
}

util::Result<std::unique_ptr<TcpConnectionSniffer>> TcpConnectionSniffer::setup(
    std::unique_ptr<capture::TcpPacketGenerator> handle, const std::string& bindingsRaw,
    const std::string& device, const SnifferOptions& opts, std::shared_ptr<DurationChan> synResponseChan,
    TcpConnectionHandlerFactory handlerFactory) {
  std::unique_ptr<TcpConnectionSniffer> s(new TcpConnectionSniffer());
  s->registry_ = opts.registry;
  if (!s->registry_) {
    s->ownRegistry_ = std::make_unique<SnifferRegistry>();
    s->registry_ = s->ownRegistry_.get();
  }
  s->device_ = device;
  s->bindings_ = DenormalizeBindings(bindingsRaw, opts.supportIPv6, false, device);
  if (s->bindings_.empty()) {
    handle->Close();
    return util::Fail(fmt::format("Error: No bindings match device {}", device));
  }
  s->filter_ = buildCaptureFilter(s->bindings_, opts.captureSubsampling);
  log::Printf("[{}] Applying filter: {}", device, s->filter_);
  handle->KeepEndpoints(captureEndpoints(s->bindings_, opts.captureSubsampling));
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
  return TcpConnectionSniffer::setup(std::make_unique<capture::LibpcapTcpPacketGenerator>(std::move(*h)),
                                     bindings, device, opts, std::move(synResponseChan),
                                     std::move(handlerFactory));
}

util::Result<std::unique_ptr<TcpConnectionSniffer>> NewTcpDumpSniffer(
    const std::string& dumpfile, const std::string& bindings, const SnifferOptions& opts,
    std::shared_ptr<DurationChan> synResponseChan, TcpConnectionHandlerFactory handlerFactory) {
  auto h = capture::Pcap::OpenOffline(dumpfile);
  if (!h) return util::Fail(fmt::format("OpenOffline({}) failed: {}\n", dumpfile, h.error().msg));
  return TcpConnectionSniffer::setup(std::make_unique<capture::LibpcapTcpPacketGenerator>(std::move(*h)),
                                     bindings, kTestDevice, opts, std::move(synResponseChan),
                                     std::move(handlerFactory));
}

TcpConnectionSniffer::~TcpConnectionSniffer() {
  registry_->remove(device_, this);
  if (handle_) handle_->Close();
}

size_t TcpConnectionSniffer::ConnectionCount() const {
  return connectionCount_.load(std::memory_order_relaxed);
}

int32_t TcpConnectionSniffer::ActiveAsyncConns() const { return sh_->activeAsyncConns.load(); }

void TcpConnectionSniffer::sendEvent(ConnectionState s) {
  if (ConnectionEvent) ConnectionEvent->send(s);
}

void TcpConnectionSniffer::Run(int maxConnections) {
  bool captured = false;
  try {
    capture(maxConnections);
    captured = true;
  } catch (const std::exception& e) {
    log::Warnln("TCP sniffer exiting with panic:", device_, e.what());
  } catch (...) {
    log::Warnln("TCP sniffer exiting with panic:", device_, "unknown failure");
  }
  // Connections still tracked are closed so that their processing tasks end too.
  closeAll();
  if (captured) waitForProcessing();
  usage_.reset();
  // Out of the registry first: nothing reaches the handle through it any more.
  registry_->remove(device_, this);
  if (handle_) {
    handle_->Close();
    handle_.reset();
  }
  registry_->BreakAll();
}

void TcpConnectionSniffer::capture(int maxConnections) {
  pool_ = opts_.pool ? opts_.pool : &ProcessorPool::Default();
  sh_->reassembly = opts_.reassembly;
  if (maxConnections <= 0) throw util::Panic("invalid list capacity");
  usage_.emplace(util::List::New(util::List::IdxType(maxConnections)));
  bindingMap_.clear();
  for (const auto& b : bindings_) bindingMap_.push_back(endpointKey(b));
  registry_->add(device_, this);
  auto restore = SetDefaultNetNamespace();
  handle_->LoopWithCallbackAllocless(0, [this](TcpPacket& p) {
    onPacket(p);
    return false;
  });
  if (restore) restore();
}

void TcpConnectionSniffer::waitForProcessing() {
  auto deadline = std::chrono::steady_clock::now() + kAsyncWait;
  while (sh_->activeAsyncConns.load() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (int32_t n = sh_->activeAsyncConns.load(); n == 0)
    log::Debugf("[{}] TCP sniffer: exiting", device_);
  else
    log::Warnf("[{}] TCP sniffer: exiting with {} async conns still active", device_, n);
}

void TcpConnectionSniffer::breakLoop() {
  if (handle_) handle_->BreakLoop();
}

void TcpConnectionSniffer::closeAll() {
  dropForgotten();
  std::vector<std::shared_ptr<TcpConnection>> all;
  all.reserve(connections_.size());
  connections_.takeAll(all);
  connectionCount_.store(0, std::memory_order_relaxed);
  if (usage_) usage_->Init();
  for (auto& c : all) c->close(opts_.reportIncompletePayload);
}

// Connections whose processing failed leave the table and the usage list, unless their key
// has been taken over by a new connection since.
void TcpConnectionSniffer::dropForgotten() {
  std::vector<std::weak_ptr<TcpConnection>> gone;
  {
    std::lock_guard lk(sh_->forgottenMu);
    gone.swap(sh_->forgotten);
    sh_->anyForgotten.store(false, std::memory_order_relaxed);
  }
  for (const auto& w : gone) {
    std::shared_ptr<TcpConnection> c = w.lock();
    if (!c) continue;
    const std::shared_ptr<TcpConnection>* found = connections_.find(c->key);
    if (found == nullptr || found->get() != c.get()) continue;
    if (usage_ && c->usageListNode != util::List::kNil) usage_->Remove(c->usageListNode);
    connections_.take(c->key);
    connectionCount_.store(connections_.size(), std::memory_order_relaxed);
  }
}

TcpConnection* TcpConnectionSniffer::lookup(TcpConnectionKey key) const {
  const std::shared_ptr<TcpConnection>* found = connections_.find(key);
  return found ? found->get() : nullptr;
}

void TcpConnectionSniffer::remove(TcpConnectionKey key, ConnectionState why) {
  std::shared_ptr<TcpConnection> c = connections_.take(key);
  if (!c) return;
  connectionCount_.store(connections_.size(), std::memory_order_relaxed);
  c->close(opts_.reportIncompletePayload);
  sendEvent(why);
}

void TcpConnectionSniffer::onPacket(TcpPacket& p) {
  if (sh_->anyForgotten.load(std::memory_order_acquire)) dropForgotten();
  TcpConnectionKey key = dstKey(p);
  p.IsRequest = std::find(bindingMap_.begin(), bindingMap_.end(), key) != bindingMap_.end();
  if (p.IsRequest) key = srcKey(p);

  // Connections leave the table on this thread only, so a connection found here stays valid
  // while its packet is processed, without a reference taken.
  TcpConnection* c = lookup(key);
  if (p.Flags & (capture::FIN | capture::RST)) {
    if (c) {
      usage().Remove(c->usageListNode);
      remove(key, ConnectionClosed);
    }
    return;
  }
  c = c ? touch(*c, p) : open(key, p);
  if (!c) return;

  if (!p.Payload.empty()) {
    c->lastOpWasARequest = p.IsRequest;
    // Read first: a store on every packet would bounce the line between cores for nothing.
    auto& flag = p.IsRequest ? registry_->sniffedRequest : registry_->sniffedResponse;
    if (flag.load(std::memory_order_relaxed) != 1) flag.store(1);
  }
  dispatch(*c, p);
}

// Inlined into onPacket, as open below: both run on every packet.
//
// A segment of a tracked connection makes it the most recently used; an acknowledgement or
// keep-alive only keeps a client waiting for its answer fresh, and is not processed (null).
[[gnu::always_inline]] inline TcpConnection* TcpConnectionSniffer::touch(TcpConnection& c,
                                                                         const TcpPacket& p) {
  const bool hasPayload = !p.Payload.empty();
  if (!hasPayload && !(p.Flags & capture::SYN)) {
    if (c.lastOpWasARequest) usage().MoveToBack(c.usageListNode);
    return nullptr;
  }
  usage().MoveToBack(c.usageListNode);
  // Time from the client's SYN to the server's first answer (server-speaks-first protocols).
  if (!c.seenAck) {
    if (p.IsRequest || c.synTs == 0) {
      c.seenAck = true;
    } else if (hasPayload) {
      if (synResponseChan_ && p.AckSeq == c.nextSequenceNumber.load(std::memory_order_relaxed))
        synResponseChan_->send(util::Duration(p.Timestamp.time_since_epoch().count() - c.synTs));
      c.seenAck = true;
    }
  }
  return &c;
}

// Server data and acknowledgements never create a connection; client data, a client SYN or a
// server SYN-ACK do, evicting the least recently used connection when the table is full. Null
// when nothing was created.
[[gnu::always_inline]] inline TcpConnection* TcpConnectionSniffer::open(TcpConnectionKey key,
                                                                        const TcpPacket& p) {
  const bool syn = p.Flags & capture::SYN;
  if (!((!p.Payload.empty() || syn) && (p.IsRequest || syn))) return nullptr;
  if (usage().IsFull()) remove(usage().Remove(usage().Front()), ConnectionEvicted);
  auto created = std::make_shared<TcpConnection>(key, handlerFactory_(), &sh_->reassembly);
  TcpConnection* c = created.get();
  c->usageListNode = usage().PushBack(key);
  connections_.insert(key, std::move(created));
  connectionCount_.store(connections_.size(), std::memory_order_relaxed);
  if (opts_.syncMode == CapSyncModeAsync)
    c->setAsyncMode(sh_, *pool_, opts_.reportIncompletePayload, opts_.captureResponses);
  sendEvent(ConnectionOpened);
  if (syn) c->synTs = p.Timestamp.time_since_epoch().count();
  return c;
}

void TcpConnectionSniffer::dispatch(TcpConnection& c, TcpPacket& p) {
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
  bool looksBulk = false;
  if (!c.runStep(
          *sh_, [&] { looksBulk = c.pushPacket(p, opts_.reportIncompletePayload, opts_.captureResponses); },
          [&] { c.close(opts_.reportIncompletePayload); }))
    return;
  if (looksBulk) {
    const int64_t budget = sh_->reassembly.bufferBudget;
    if (budget > 0 && detail::reassemblyStats().bufferedBytes.load(std::memory_order_relaxed) > budget)
      shedLargest();
    if (opts_.syncMode == CapSyncModeAuto)
      c.setAsyncMode(sh_, *pool_, opts_.reportIncompletePayload, opts_.captureResponses);
  }
}

// The process holds more buffered payload than its budget: the connections processed here
// give up their buffers, largest first, until three quarters of the budget are held (so that
// the next segment does not start it over).
void TcpConnectionSniffer::shedLargest() {
  std::vector<std::shared_ptr<TcpConnection>> holders;
  connections_.forEach([&](const std::shared_ptr<TcpConnection>& c) {
    if (c->status() == syncInline && c->heldBytes() > 0) holders.push_back(c);
  });
  std::sort(holders.begin(), holders.end(),
            [](const auto& a, const auto& b) { return a->heldBytes() > b->heldBytes(); });
  const int64_t target = sh_->reassembly.bufferBudget / 4 * 3;
  for (auto& c : holders) {
    if (detail::reassemblyStats().bufferedBytes.load(std::memory_order_relaxed) <= target) break;
    c->runStep(
        *sh_, [&] { c->shed(); }, [&] { c->close(opts_.reportIncompletePayload); });
  }
}

util::Result<capture::Stat> TcpConnectionSniffer::GetPacketStats() {
  std::optional<util::Result<capture::Stat>> stats;
  registry_->whileRunning(device_, this, [&] {
    if (handle_) stats = handle_->GetStats();
  });
  if (stats) return std::move(*stats);
  return util::Fail(capture::kEOF);
}

}  // namespace zurid::tcp
