#include "capture/pcap.h"

#include <fmt/format.h>
#include <pcap/pcap.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "capture/pcap_file.h"
#include "log/log.h"
#include "util/error.h"

namespace zurid::capture {
namespace {

constexpr std::size_t kFileReadBuffer = 1 << 20;

// libpcap's setters report only a status code; the message carries no text of its own.
util::Error errnum(int status) { return util::Error(fmt::format("(errnum={})", status)); }

}  // namespace

std::string canonicDevice(const std::string& device) { return device; }

Pcap::Pcap() = default;

Pcap::~Pcap() { Close(); }

util::Result<std::unique_ptr<Pcap>> Pcap::Create(const std::string& device) {
  auto p = std::make_unique<Pcap>();
  p->Device = canonicDevice(device);
  char errbuf[PCAP_ERRBUF_SIZE] = {0};
  pcap_t* h = pcap_create(p->Device.c_str(), errbuf);
  if (h == nullptr) return util::Fail(errbuf);
  p->cptr.store(h);
  return p;
}

util::Result<std::unique_ptr<Pcap>> Pcap::OpenOffline(const std::string& fileName) {
  auto p = std::make_unique<Pcap>();
  p->FileName = fileName;
  if (auto r = p->OpenFile(); !r) return std::unexpected(r.error());
  return p;
}

util::Result<void> Pcap::OpenFile() {
  char errbuf[PCAP_ERRBUF_SIZE] = {0};
  if (cptr.load() != nullptr) return util::Fail("capture handle already open");
  pcap_t* h = nullptr;
  if (FileName == "-") {
    h = pcap_open_offline(FileName.c_str(), errbuf);
  } else {
    // libpcap reads through stdio's default 4 KiB buffer: a system call per 4 KiB, which costs
    // more than decoding the packets in it. A file our own reader takes is read by it once
    // libpcap has read its header (below); any other gets a large buffer. The handle owns the
    // stream from here on.
    FILE* f = std::fopen(FileName.c_str(), "rb");
    if (f == nullptr) return util::Fail(fmt::format("{}: {}", FileName, util::ErrnoText(errno)));
    if (!PcapFileReader::Takes(fileno(f))) {
      // glibc takes a size only together with a buffer of the caller's.
      fileBuffer = std::make_unique_for_overwrite<char[]>(kFileReadBuffer);
      std::setvbuf(f, fileBuffer.get(), _IOFBF, kFileReadBuffer);
    }
    h = pcap_fopen_offline(f, errbuf);
    if (h == nullptr) std::fclose(f);
  }
  if (h == nullptr) return util::Fail(errbuf);
  cptr.store(h);
  Snaplen = pcap_snapshot(h);
  fileReader = PcapFileReader::Open(FileName, Snaplen, pcap_datalink(h));
  return {};
}

util::Result<void> Pcap::Open() {
  char errbuf[PCAP_ERRBUF_SIZE] = {0};
  pcap_t* h = pcap_open_live(Device.c_str(), Snaplen, Promisc, Timeout, errbuf);
  if (h == nullptr) return util::Fail(errbuf);
  cptr.store(h);
  return {};
}

util::Result<void> Pcap::SetSnaplen(int32_t n) {
  if (int st = pcap_set_snaplen(cptr.load(), n); st != 0) return std::unexpected(errnum(st));
  Snaplen = n;
  return {};
}

util::Result<void> Pcap::SetPromisc(bool on) {
  if (int st = pcap_set_promisc(cptr.load(), on ? 1 : 0); st != 0) return std::unexpected(errnum(st));
  Promisc = on ? 1 : 0;
  return {};
}

util::Result<void> Pcap::SetTimeout(int32_t ms) {
  if (int st = pcap_set_timeout(cptr.load(), ms); st != 0) return std::unexpected(errnum(st));
  Timeout = ms;
  return {};
}

util::Result<void> Pcap::SetBufferSize(int32_t bytes) {
  if (bytes < 0) return util::Fail("negative buffer size");
  if (int st = pcap_set_buffer_size(cptr.load(), bytes); st < 0) return std::unexpected(errnum(st));
  return {};
}

util::Result<void> Pcap::Activate() {
  // Warnings (positive codes) count as failures too: a half-working capture is not wanted.
  if (int st = pcap_activate(cptr.load()); st != 0) return std::unexpected(errnum(st));
  return {};
}

void Pcap::Close() {
  std::lock_guard lock(m);
  // Cleared under the lock so that a second Close or a late BreakLoop never touches a freed handle.
  if (pcap_t* h = cptr.exchange(nullptr)) pcap_close(h);
}

int32_t Pcap::Datalink() { return pcap_datalink(cptr.load()); }

util::Error Pcap::GetErr() { return util::Error(pcap_geterr(cptr.load())); }

util::Result<void> Pcap::Setfilter(const std::string& expression) {
  bpf_program prog{};
  pcap_t* h = cptr.load();
  if (pcap_compile(h, &prog, expression.c_str(), 1, PCAP_NETMASK_UNKNOWN) == -1)
    return std::unexpected(GetErr());
  if (endpoints && pcap_file(h) != nullptr) {
    // libpcap would interpret the program for every packet of the file; the endpoints keep
    // the same packets for a fraction of that.
    filterHere = true;
    Filters.push_back(expression);
    pcap_freecode(&prog);
    return {};
  }
  if (pcap_setfilter(h, &prog) == -1) {
    pcap_freecode(&prog);
    return std::unexpected(GetErr());
  }
  bpfInstalled = true;
  Filters.push_back(expression);
  pcap_freecode(&prog);
  return {};
}

int32_t Pcap::linkType() {
  if (datalinkType < 0) datalinkType = Datalink();
  return datalinkType;
}

void Pcap::trampoline(unsigned char* user, const pcap_pkthdr* h, const unsigned char* bytes) {
  auto* p = reinterpret_cast<Pcap*>(user);
  p->countFrame();
  auto pkt = NewPacket2(*h, {bytes, h->caplen}, p->linkType());
  if (!pkt || !p->kept({bytes, h->caplen}, *pkt)) return;
  try {
    if (p->loopCallback(*pkt)) p->BreakLoop();
  } catch (...) {
    // Unwinding through libpcap's C frames is not safe: stop the loop and rethrow after it.
    p->loopError = std::current_exception();
    p->BreakLoop();
  }
}

void Pcap::trampolineAllocless(unsigned char* user, const pcap_pkthdr* h, const unsigned char* bytes) {
  auto* p = reinterpret_cast<Pcap*>(user);
  p->countFrame();
  if (!NewPacketAllocless(*h, {bytes, h->caplen}, p->linkType(), p->Packet) ||
      !p->kept({bytes, h->caplen}, p->Packet))
    return;
  try {
    if (p->loopCallback(p->Packet)) p->BreakLoop();
  } catch (...) {
    p->loopError = std::current_exception();
    p->BreakLoop();
  }
}

void Pcap::runLoop(int count, PacketCallback callback, bool allocless) {
  pcap_t* h = cptr.load();
  if (h == nullptr) return;
  loopCallback = std::move(callback);
  loopError = nullptr;
  auto* handler = allocless ? &Pcap::trampolineAllocless : &Pcap::trampoline;
  if (readsItself()) {
    // As pcap_loop over a file: a break (also one requested before) ends the loop before the
    // next record and is spent with it.
    pcap_pkthdr hdr{};
    const uint8_t* data = nullptr;
    for (int n = 0; (count <= 0 || n < count) && !breakRequested.load() && fileReader->Next(hdr, data); ++n)
      handler(reinterpret_cast<u_char*>(this), &hdr, data);
    breakRequested.store(false);
  } else {
    // The status is of no interest: the loop ends at the end of the capture, on a break or on an error.
    pcap_loop(h, count, handler, reinterpret_cast<u_char*>(this));
  }
  if (loopError) std::rethrow_exception(std::exchange(loopError, nullptr));
}

void Pcap::LoopWithCallback(int count, PacketCallback callback) {
  runLoop(count, std::move(callback), false);
}

void Pcap::LoopWithCallbackAllocless(int count, PacketCallback callback) {
  runLoop(count, std::move(callback), true);
}

void Pcap::BreakLoop() {
  // pcap_breakloop only raises a flag (and wakes a blocked read), so it is called right here
  // rather than on a task of its own; the lock keeps it off a handle that Close is freeing.
  std::lock_guard lock(m);
  if (readsItself())
    breakRequested.store(true);
  else if (pcap_t* h = cptr.load())
    pcap_breakloop(h);
}

void Pcap::DelayBreakLoop(int seconds) {
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  BreakLoop();
}

std::pair<TcpPacket, int32_t> Pcap::NextEx2() {
  pcap_pkthdr* hdr = nullptr;
  const u_char* data = nullptr;
  pcap_pkthdr own{};
  if (readsItself()) {
    if (!fileReader->Next(own, data))
      return {TcpPacket{}, PCAP_ERROR_BREAK};  // the end, as pcap_next_ex says it
    hdr = &own;
  } else if (int st = pcap_next_ex(cptr.load(), &hdr, &data); st != 1) {
    return {TcpPacket{}, st};
  }
  countFrame();
  auto pkt = NewPacket2(*hdr, {data, hdr->caplen}, linkType());
  if (!pkt || !kept({data, hdr->caplen}, *pkt)) return {TcpPacket{}, 0};
  return {std::move(*pkt), 1};
}

util::Result<Stat> Pcap::Getstats() {
  pcap_stat ps{};
  if (pcap_stats(cptr.load(), &ps) == -1) return std::unexpected(GetErr());
  return Stat{PacketCount(), ps.ps_recv, ps.ps_drop, ps.ps_ifdrop};
}

util::Result<TcpPacket> LibpcapTcpPacketGenerator::GetPacket() {
  for (;;) {
    auto [pkt, st] = h_->NextEx2();
    if (st == 1) return std::move(pkt);
    if (st < 0) return util::Fail(kEOF);
  }
}

util::Result<std::unique_ptr<Pcap>> customPcapOpenLive(const std::string& device, int32_t bufferSize,
                                                       int32_t snaplen, bool promisc, int32_t timeoutMs) {
  // Named network namespaces are refused at start-up, so the process already runs in the
  // default one: there is nothing to switch here.
  if (timeoutMs < minSnifferTimeout) timeoutMs = minSnifferTimeout;
  auto created = Pcap::Create(device);
  if (!created) {
    log::Warnln("Create failed:", created.error().msg);
    return created;
  }
  std::unique_ptr<Pcap> p = std::move(*created);
  auto fail = [&](const char* label, const util::Error& e) -> util::Result<std::unique_ptr<Pcap>> {
    log::Warnln(label, e.msg);
    p->Close();
    return std::unexpected(e);
  };
  if (auto r = p->SetBufferSize(bufferSize); !r) return fail("SetBufferSize failed:", r.error());
  if (auto r = p->SetSnaplen(snaplen); !r) return fail("SetSnaplen failed:", r.error());
  if (promisc) {
    if (auto r = p->SetPromisc(true); !r) log::Print("Cannot set promiscuous mode");
  }
  if (auto r = p->SetTimeout(timeoutMs); !r) return fail("SetTimeout failed:", r.error());
  if (auto r = p->Activate(); !r) return fail("Activate failed:", r.error());
  return p;
}

}  // namespace zurid::capture
