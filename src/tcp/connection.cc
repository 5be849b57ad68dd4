#include "tcp/connection.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "log/log.h"
#include "tcp/reassembly_stats.h"
#include "util/panic.h"

namespace zurid::tcp {

using capture::TcpPacket;

namespace {
// The segment's header fields without its payload (the payload memory is released).
TcpPacket withoutPayload(const TcpPacket& p) {
  TcpPacket e;
  e.DstAddr0 = p.DstAddr0, e.DstAddr1 = p.DstAddr1, e.DstAddr2 = p.DstAddr2, e.DstAddr3 = p.DstAddr3;
  e.SrcAddr0 = p.SrcAddr0, e.SrcAddr1 = p.SrcAddr1, e.SrcAddr2 = p.SrcAddr2, e.SrcAddr3 = p.SrcAddr3;
  e.AckSeq = p.AckSeq, e.Seq = p.Seq, e.Source = p.Source, e.Dest = p.Dest, e.Flags = p.Flags;
  e.IsRequest = p.IsRequest, e.IsIPv4 = p.IsIPv4, e.Timestamp = p.Timestamp;
  e.Saved = true;
  return e;
}
}  // namespace

// The processing task's input queue and timer state. The queue is shared with the capture
// thread (under mu); the timer state belongs to the task's worker.
struct TcpConnection::asyncState {
  std::mutex mu;
  std::condition_variable notFull;
  std::deque<std::optional<TcpPacket>> q;  // nullopt is the end marker
  bool closed = false;

  std::shared_ptr<ConnectionOwner> owner;
  ProcessorPool* pool = nullptr;
  bool reportIncompletePayload = false;
  bool captureResponses = true;
  bool finished = false;

  util::Duration timeout{0};
  bool inRequest = false;
  bool newStuff = false;
};

TcpConnection::TcpConnection(TcpConnectionKey k, std::unique_ptr<TcpConnectionHandler> h,
                             const ReassemblyConfig* cfg)
    : key(k), handler(std::move(h)), cfg_(cfg) {}

TcpConnection::~TcpConnection() {
  if (accounted_ != 0)
    detail::reassemblyStats().bufferedBytes.fetch_sub(accounted_, std::memory_order_relaxed);
}

bool TcpConnection::callHandler(bool isRequest, util::Time ts, TcpReader* r) {
  return isRequest ? handler->OnRequest(ts, r) : handler->OnResponse(ts, r);
}

// Inserts a view of `pkt` at idx (the caller saves it if it is kept beyond the call).
size_t TcpConnection::insertAt(TcpStream& s, size_t idx, TcpPacket& pkt) {
  s.insert(idx, pkt);
  return idx;
}

bool TcpConnection::pushPacket(TcpPacket& pkt, bool reportIncompletePayload, bool captureResponses) {
  const bool kept = pushSegment(pkt, reportIncompletePayload, captureResponses);
  account();
  return kept;
}

// The payload this connection holds, as the process-wide count sees it. Only a change is
// written: a segment read at once leaves the count alone.
void TcpConnection::account() {
  const int64_t held = request.bytes + response.bytes;
  if (held == accounted_) return;
  detail::reassemblyStats().bufferedBytes.fetch_add(held - accounted_, std::memory_order_relaxed);
  accounted_ = held;
  const int64_t budget = cfg_->bufferBudget;
  // On its own task a connection cannot see the others' buffers: the one that grows past the
  // budget gives its own up. Inline, the sniffer sheds the largest buffers (shedLargest).
  if (budget > 0 && held > 0 && syncStatus.load(std::memory_order_relaxed) != syncInline &&
      detail::reassemblyStats().bufferedBytes.load(std::memory_order_relaxed) > budget)
    shed();
}

int64_t TcpConnection::heldBytes() const { return accounted_; }

// Drops the payload this connection holds, to bring the process back under its byte budget.
// The handler is told that the data is lost, as for a gap that never fills.
void TcpConnection::shed() {
  const int64_t held = request.bytes + response.bytes;
  if (held == 0) return;
  auto& st = detail::reassemblyStats();
  st.budgetSheds.fetch_add(1, std::memory_order_relaxed);
  st.shedBytes.fetch_add(uint64_t(held), std::memory_order_relaxed);
  noteOnce(kLoggedShed, [&] {
    log::Warnln(
        fmt::format("connection {:x}: buffered payload dropped ({} bytes): the process holds more than "
                    "its buffer budget of {} bytes",
                    key, held, cfg_->bufferBudget));
  });
  for (TcpStream* s : {&request, &response}) {
    if (s->packets.empty()) continue;
    const util::Time ts = s->packets.back().Timestamp;
    s->clear();
    callHandler(s == &request, ts, nullptr);
  }
  account();
}

bool TcpConnection::pushSegment(TcpPacket& pkt, bool reportIncompletePayload, bool captureResponses) {
  const bool isRequest = pkt.IsRequest;
  const bool syn = pkt.Flags & capture::SYN;
  TcpStream& own = isRequest ? request : response;
  TcpStream& other = isRequest ? response : request;

  if (!captureResponses) {
    // The server's acknowledgements must not split a client turn when its data is not seen.
    if (!syn) pkt.AckSeq = own.lastAck;
    if (!isRequest) {
      sendPartialPayload(true, false);
      handler->OnResponse(pkt.Timestamp, nullptr);
      return false;
    }
  }

  // Bytes this direction sent before and that were read already: a retransmission, dropped
  // or cut to what is new.
  if (!syn && own.packets.empty() && !trimRead(own, pkt)) return false;

  size_t idx = 0;
  const uint32_t lastResponseSeq = response.lastSeq;
  const bool continuesTurn =
      other.packets.empty() && own.lastAck == pkt.AckSeq && (!isRequest || !processingResponse);
  if (!continuesTurn && !syn) {
    if (retransmitsHeld(own, pkt)) return false;
    if (isDuplex(own, other, pkt, isRequest)) return pushDuplex(pkt, own, isRequest);
  }
  if (!continuesTurn) {
    startTurn(pkt, own, other, reportIncompletePayload);
  } else {
    auto place = placeInTurn(pkt, own, other, reportIncompletePayload);
    if (!place) return false;
    idx = *place;
  }

  if (syn) {
    pushFIN(reportIncompletePayload);
    restartHandler(newStream);
    if (isRequest) {
      nextSequenceNumber.store(pkt.Seq + 1, std::memory_order_relaxed);
      other.restart();
    }
    // The segment after a SYN carries the stream's first byte.
    own.restart();
    own.firstSeq = own.endSeq = pkt.Seq + 1;
    own.knowEnd = true;
    return false;
  }

  if (!isRequest && !answersClientData(pkt, lastResponseSeq)) return false;
  return deliver(pkt, own, other, idx);
}

// A response answers the client's latest data, or, from a client that pipelines, data before it
// (the later data crossed the answer on the way); then it must be new server data, not an
// old segment sent again. One acknowledging data the client never sent answers nothing.
[[gnu::always_inline]] inline bool TcpConnection::answersClientData(const TcpPacket& pkt,
                                                                    uint32_t lastResponseSeq) {
  const uint32_t next = nextSequenceNumber.load(std::memory_order_relaxed);
  if (next == pkt.AckSeq) return true;
  return int32_t(next - pkt.AckSeq) > 0 && (lastResponseSeq == 0 || int32_t(pkt.Seq - lastResponseSeq) > 0);
}

// The steps of pushPacket are inlined into it: as calls they cost the per-packet path about
// 60 instructions.
[[gnu::always_inline]] inline void TcpConnection::restartHandler(RestartKind kind) {
  if (kind == newStream)
    handler->OnClear();
  else
    handler->OnReset();
  processingResponse = false;
}

// A segment that does not continue the current turn: what is buffered is delivered, and the
// handler starts a new exchange when the client speaks again or a response was under way.
[[gnu::always_inline]] inline void TcpConnection::startTurn(TcpPacket& pkt, TcpStream& own, TcpStream& other,
                                                            bool reportIncompletePayload) {
  const bool isRequest = pkt.IsRequest;
  const bool ownHeld = !own.packets.empty();
  if (!request.packets.empty() || !response.packets.empty()) {
    pushFIN(reportIncompletePayload);
    if (isRequest) {
      restartHandler(newExchange);
      nextSequenceNumber.store(0, std::memory_order_relaxed);
    } else if (ownHeld || processingResponse) {
      restartHandler(newExchange);
    }
  } else if (isRequest || processingResponse) {
    restartHandler(newExchange);
  }
  other.clear();
  own.lastAck = pkt.AckSeq;
  own.lastSeq = pkt.Seq;
  if (hasConninfo.load(std::memory_order_acquire)) {
    hasConninfo.store(false, std::memory_order_relaxed);
    if (auto info = conninfo.exchange(nullptr)) handler->OnConninfo(std::move(info));
  }
}

// Where a segment of the current turn goes in its stream; none when it is dropped (a
// repetition, a duplicate, or a stream over its length limit). A segment overlapping what is
// held is cut to its new bytes: the copy that came first wins.
[[gnu::always_inline]] inline std::optional<size_t> TcpConnection::placeInTurn(TcpPacket& pkt, TcpStream& own,
                                                                               TcpStream& other,
                                                                               bool reportIncompletePayload) {
  const size_t limit = cfg_->streamLengthLimit > 0 ? size_t(cfg_->streamLengthLimit) : 0;
  if (reportIncompletePayload && limit > 0 && own.packets.size() == limit && !own.packets[0].Payload.empty())
    sendPartialPayload(pkt.IsRequest, true);
  if (own.packets.empty()) {
    if (pkt.Seq == own.lastSeq && own.lastSeq != 0) return std::nullopt;  // repetition
    own.lastSeq = pkt.Seq;
    return 0;
  }
  if (limit != 0 && own.packets.size() >= limit) {
    // Overload: the turn can no longer be decoded; keep the packets' places until it ends.
    if (!own.packets[0].Payload.empty()) {
      for (auto& p : own.packets) p = withoutPayload(p);
      own.bytes = 0;
      detail::reassemblyStats().lengthLimitDrops.fetch_add(1, std::memory_order_relaxed);
      noteOnce(kLoggedLengthLimit, [&] {
        log::Warnln(fmt::format(
            "connection {:x}: a message over {} segments was dropped (stream-length-limit)", key, limit));
      });
    }
    return std::nullopt;
  }
  const TcpPacket& last = own.packets.back();
  if (!seqBefore(pkt.Seq, last.Seq + uint32_t(last.Payload.size()))) {
    own.lastSeq = pkt.Seq;
    return own.packets.size();
  }
  auto it = std::lower_bound(own.packets.begin(), own.packets.end(), pkt.Seq,
                             [](const TcpPacket& p, uint32_t seq) { return seqBefore(p.Seq, seq); });
  size_t idx = size_t(it - own.packets.begin());
  if (idx == 0 && seqBefore(pkt.Seq, own.packets[0].Seq)) {
    if (own.gapHeld) {
      // Bytes the front segment waits for: the gap closes when they reach back to its start.
      // A retransmission may cut them anew, beginning in bytes read before the gap (those
      // are cut off) or in the middle of the gap (the front moves up, the wait goes on).
      const uint32_t end = pkt.Seq + uint32_t(pkt.Payload.size());
      if (!seqAfter(end, own.gapFrom)) {
        detail::reassemblyStats().retransmissions.fetch_add(1, std::memory_order_relaxed);
        return std::nullopt;  // read before
      }
      if (seqBefore(pkt.Seq, own.gapFrom)) {
        pkt.Payload = pkt.Payload.subspan(uint32_t(own.gapFrom - pkt.Seq));
        pkt.Seq = own.gapFrom;
      }
      if (pkt.Seq == own.gapFrom) own.gapHeld = false;
    } else if (own.knowEnd && !seqBefore(pkt.Seq, own.firstSeq)) {
      return std::nullopt;  // sent again after it was read
    } else {
      // Older than everything this direction sent since its start: the stream restarts.
      pushFIN(reportIncompletePayload);
      restartHandler(newStream);
      other.clear();
      own.restart();
      other.restart();
      nextSequenceNumber.store(0, std::memory_order_relaxed);
      return 0;
    }
  }
  if (!trimOverlap(own, idx, pkt)) return std::nullopt;  // duplicate
  return idx;
}

// Cuts from `pkt` the bytes the held segments around idx already hold, comparing them: the
// held copy wins, a difference is counted. False when nothing new is left.
bool TcpConnection::trimOverlap(TcpStream& own, size_t& idx, TcpPacket& pkt) {
  auto compare = [&](const TcpPacket& held, uint32_t from, uint32_t n) {
    const uint8_t* a = held.Payload.data() + uint32_t(from - held.Seq);
    const uint8_t* b = pkt.Payload.data() + uint32_t(from - pkt.Seq);
    if (n > 0 && std::memcmp(a, b, n) != 0) {
      detail::reassemblyStats().overlapConflicts.fetch_add(1, std::memory_order_relaxed);
      noteOnce(kLoggedConflict, [&] {
        log::Warnln(
            fmt::format("connection {:x}: a retransmitted segment differs from the bytes held; the "
                        "first copy is kept",
                        key));
      });
    }
  };
  auto cutFront = [&](uint32_t upTo) {
    const uint32_t n = uint32_t(upTo - pkt.Seq);
    pkt.Payload = pkt.Payload.subspan(n);
    pkt.Seq = upTo;
  };
  if (idx > 0) {
    const TcpPacket& prev = own.packets[idx - 1];
    const uint32_t prevEnd = prev.Seq + uint32_t(prev.Payload.size());
    if (seqAfter(prevEnd, pkt.Seq)) {
      const uint32_t end = pkt.Seq + uint32_t(pkt.Payload.size());
      const uint32_t n = seqBefore(prevEnd, end) ? uint32_t(prevEnd - pkt.Seq) : uint32_t(pkt.Payload.size());
      if (!prev.Payload.empty()) compare(prev, pkt.Seq, n);
      if (!seqBefore(prevEnd, end)) return false;
      cutFront(prevEnd);
    }
  }
  while (idx < own.packets.size()) {
    const TcpPacket& next = own.packets[idx];
    const uint32_t end = pkt.Seq + uint32_t(pkt.Payload.size());
    if (!seqBefore(next.Seq, end)) break;
    const uint32_t nextEnd = next.Seq + uint32_t(next.Payload.size());
    const uint32_t overlapEnd = seqBefore(nextEnd, end) ? nextEnd : end;
    if (!next.Payload.empty()) compare(next, next.Seq, uint32_t(overlapEnd - next.Seq));
    if (seqAfter(next.Seq, pkt.Seq)) {
      // New bytes before the held segment: keep those; what lies past it comes again if missing.
      pkt.Payload = pkt.Payload.first(uint32_t(next.Seq - pkt.Seq));
      break;
    }
    if (!seqBefore(nextEnd, end)) return false;  // nothing beyond what is held
    cutFront(nextEnd);
    idx++;
  }
  return !pkt.Payload.empty();
}

// A segment reaching into bytes that were read before (the stream holds nothing): false when
// all of it was, else it is cut to the new bytes.
bool TcpConnection::trimRead(TcpStream& own, TcpPacket& pkt) {
  if (!own.knowEnd || pkt.Payload.empty() || seqBefore(pkt.Seq, own.firstSeq) ||
      !seqBefore(pkt.Seq, own.endSeq))
    return true;
  const uint32_t end = pkt.Seq + uint32_t(pkt.Payload.size());
  if (!seqAfter(end, own.endSeq)) {
    detail::reassemblyStats().retransmissions.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  pkt.Payload = pkt.Payload.subspan(uint32_t(own.endSeq - pkt.Seq));
  pkt.Seq = own.endSeq;
  return true;
}

// Inserts the segment at idx; at the front it is offered to the handler at once, elsewhere it
// waits for the gap before it. True when it had to be kept.
[[gnu::always_inline]] inline bool TcpConnection::deliver(TcpPacket& pkt, TcpStream& own, TcpStream& other,
                                                          size_t idx) {
  const bool isRequest = pkt.IsRequest;
  bool looksBulk = false;
  idx = std::min(idx, own.packets.size());
  insertAt(own, idx, pkt);
  if (idx == 0 && own.packets.size() == 1 && own.knowEnd && seqAfter(pkt.Seq, own.endSeq) &&
      uint32_t(pkt.Seq - own.endSeq) <= kMaxReorderGap) {
    // Bytes before this segment have not come yet, and the next message begins with them: the
    // segment waits for them (ordinary reordering) rather than being read as a message start.
    own.gapHeld = true;
    own.gapFrom = own.endSeq;
    own.gapSince = pkt.Timestamp;
    own.packets[0].Save();
    detail::reassemblyStats().reorderWaits.fetch_add(1, std::memory_order_relaxed);
    looksBulk = true;
  } else if (idx == 0 && !own.gapHeld) {
    looksBulk = offer(own, isRequest, pkt.Timestamp);
  } else {
    own.packets[idx].Save();
    looksBulk = true;
    if (own.gapHeld &&
        (own.packets.size() > kReorderSegments || pkt.Timestamp - own.gapSince > kReorderWait)) {
      // The missing bytes are not coming: read what is there.
      own.gapHeld = false;
      detail::reassemblyStats().reorderGiveUps.fetch_add(1, std::memory_order_relaxed);
      looksBulk = offer(own, isRequest, pkt.Timestamp);
    } else if (!own.gapHeld && own.packets.size() >= std::max(own.offerAt, kReofferFrom)) {
      // A long message: offered again each time the held segments double, so that a decoder
      // that streams it can let go of what it read, at a cost linear in the segments.
      own.offerAt = 2 * own.packets.size();
      if (TcpReader(own).HasBytes(1) && offerFromStart(own, isRequest, pkt.Timestamp)) looksBulk = false;
    }
  }
  other.clear();
  noteTaken(pkt);
  return looksBulk;
}

// Offers a stream to the handler from its start; true when it had to keep data.
[[gnu::always_inline]] inline bool TcpConnection::offer(TcpStream& own, bool isRequest, util::Time ts) {
  TcpReader r(own);
  if (callHandler(isRequest, ts, &r)) {
    own.clear();
    return false;
  }
  // The handler may have trimmed; whatever is still unsaved is the new segment.
  for (auto& p : own.packets) p.Save();
  own.offerAt = std::max(2 * own.packets.size(), kReofferFrom);
  return true;
}

// Offers a held stream again (its segments are saved); false when the handler kept data.
bool TcpConnection::offerFromStart(TcpStream& own, bool isRequest, util::Time ts) {
  TcpReader r(own);
  if (callHandler(isRequest, ts, &r)) {
    own.clear();
    return true;
  }
  own.offerAt = std::max(2 * own.packets.size(), kReofferFrom);
  return false;
}

// After a segment was taken: who spoke last, and how far the client's data reaches.
[[gnu::always_inline]] inline void TcpConnection::noteTaken(const TcpPacket& pkt) {
  const uint32_t end = pkt.Seq + uint32_t(pkt.Payload.size());
  TcpStream& own = pkt.IsRequest ? request : response;
  if (!own.knowEnd) {
    own.firstSeq = pkt.Seq;
    own.endSeq = end;
    own.knowEnd = true;
  } else if (seqAfter(end, own.endSeq)) {
    own.endSeq = end;
  }
  if (pkt.IsRequest) {
    processingResponse = false;
    const uint32_t next = nextSequenceNumber.load(std::memory_order_relaxed);
    nextSequenceNumber.store(next == 0 || seqAfter(end, next) ? end : next, std::memory_order_relaxed);
  } else {
    processingResponse = true;
  }
}

// A pipelining client keeps sending while the server answers, so both directions can hold an
// incomplete message at once. A segment is part of the same exchange when it continues the
// incomplete message held for its own direction, or when the other direction, once what it
// holds is read, still holds an incomplete message: the acknowledgement number moved only
// because the other side spoke meanwhile.
bool TcpConnection::isDuplex(const TcpStream& own, TcpStream& other, const TcpPacket& pkt, bool isRequest) {
  const size_t limit = cfg_->streamLengthLimit > 0 ? size_t(cfg_->streamLengthLimit) : 0;
  if (limit != 0 && own.packets.size() >= limit) return false;
  // More of the server's answers after everything so far was read: the client sent more
  // meanwhile (seen already, or still to come in the capture, whose order between the two
  // directions is not exact).
  if (!isRequest && processingResponse && own.packets.empty() && other.packets.empty()) return true;
  if (!own.packets.empty()) {
    const TcpPacket& last = own.packets.back();
    if (own.packets.front().Payload.empty() || pkt.Seq != last.Seq + uint32_t(last.Payload.size()))
      return false;
  }
  // Only a message still arriving counts: held data with a gap is lost data and ends the exchange.
  auto contiguous = [](TcpStream& s) {
    if (s.packets.empty() || s.packets.front().Payload.empty()) return false;
    const PayloadStatsResult st = TcpReader(s).PayloadStats();
    return st.readablePackets == st.totalPackets;
  };
  if (!contiguous(other)) return !own.packets.empty();
  // What the other direction holds behind its first segment has not been read yet.
  TcpReader r(other);
  if (callHandler(!isRequest, other.packets.back().Timestamp, &r)) other.clear();
  return !own.packets.empty() || contiguous(other);
}

// A segment whose bytes all lie within what its own direction holds was seen before.
bool TcpConnection::retransmitsHeld(const TcpStream& own, const TcpPacket& pkt) {
  if (own.packets.empty() || own.packets.front().Payload.empty()) return false;
  const TcpPacket& last = own.packets.back();
  const uint32_t heldEnd = last.Seq + uint32_t(last.Payload.size());
  const uint32_t end = pkt.Seq + uint32_t(pkt.Payload.size());
  return int32_t(pkt.Seq - own.packets.front().Seq) >= 0 && int32_t(heldEnd - end) >= 0;
}

// Reads the segment at once, behind what its own direction holds; the other direction's
// incomplete message stays where it is, and no new exchange is signalled.
bool TcpConnection::pushDuplex(TcpPacket& pkt, TcpStream& own, bool isRequest) {
  // The stream reader takes a change of acknowledgement number for the end of a turn; within
  // one direction's message it means nothing here, so the segment carries the stream's own.
  if (!own.packets.empty()) pkt.AckSeq = own.packets.front().AckSeq;
  own.lastAck = pkt.AckSeq;
  own.lastSeq = pkt.Seq;
  own.insert(own.packets.size(), pkt);
  const bool kept = offer(own, isRequest, pkt.Timestamp);
  noteTaken(pkt);
  return kept;
}

void TcpConnection::pushFIN(bool reportIncompletePayload) {
  if (reportIncompletePayload) {
    for (TcpStream* s : {&request, &response}) {
      if (s->packets.empty()) continue;
      while (sendPartialPayload(s == &request, true) != partialSendCleared) {
      }
      s->clear();
    }
    return;
  }
  // A single held segment was seen when it came, unless it waited for bytes before it.
  if ((request.packets.size() > 1 || request.gapHeld) && !request.packets[0].Payload.empty()) {
    TcpReader r(request);
    handler->OnRequest(request.packets.back().Timestamp, &r);
    processingResponse = false;
  }
  request.clear();
  if ((response.packets.size() > 1 || response.gapHeld) && !response.packets[0].Payload.empty()) {
    TcpReader r(response);
    handler->OnResponse(response.packets.back().Timestamp, &r);
    processingResponse = true;
  }
  response.clear();
}

PartialSendStatus TcpConnection::sendPartialPayload(bool isRequest, bool force) {
  TcpStream& s = isRequest ? request : response;
  // Each round either sees the handler consume packets or discards at least one readable
  // packet, so the loop ends within the stream's length.
  for (int level = 0;; level++) {
    if (s.packets.empty()) return partialSendCleared;
    if (s.packets[0].Payload.empty()) {
      // Payloads dropped by the length limit: nothing readable, the data is lost.
      util::Time ts = s.packets[0].Timestamp;
      s.clear();
      callHandler(isRequest, ts, nullptr);
      return partialSendCleared;
    }
    TcpReader r(s);
    PayloadStatsResult st = r.PayloadStats();
    util::Time ts = s.packets[st.readablePackets - 1].Timestamp;
    const size_t before = s.packets.size();
    callHandler(isRequest, ts, &r);
    processingResponse = !isRequest;
    if (s.packets.size() < before) return s.packets.empty() ? partialSendCleared : partialSendSent;
    if (!force && st.totalPackets - st.readablePackets <= kMaxUnreadableBehind)
      return level == 0 ? partialSendFailed : partialSendSent;
    s.eraseFront(st.readablePackets);
    callHandler(isRequest, ts, nullptr);
    if (s.packets.empty()) return partialSendCleared;
    force = false;
  }
}

void TcpConnection::close(bool reportIncompletePayload) {
  uint32_t st = syncInline;
  if (syncStatus.compare_exchange_strong(st, syncFinished)) {
    flushAtEnd(reportIncompletePayload, "close");
    handler.reset();
    request.clear();
    response.clear();
    account();
    return;
  }
  st = syncRunning;
  if (syncStatus.compare_exchange_strong(st, syncStopping)) enqueueItem(std::nullopt);
}

void TcpConnection::setAsyncMode(std::shared_ptr<ConnectionOwner> owner, ProcessorPool& pool,
                                 bool reportIncompletePayload, bool captureResponses) {
  auto a = std::make_unique<asyncState>();
  a->owner = std::move(owner);
  a->pool = &pool;
  a->reportIncompletePayload = reportIncompletePayload;
  a->captureResponses = captureResponses;
  pktChan = std::move(a);
  pool.assign(*this);
  pktChan->owner->asyncStarted();
  syncStatus.store(syncRunning, std::memory_order_release);
}

void TcpConnection::enqueue(TcpPacket pkt) { enqueueItem(std::move(pkt)); }

void TcpConnection::enqueueItem(std::optional<TcpPacket> item) {
  asyncState& a = *pktChan;
  {
    std::unique_lock lk(a.mu);
    a.notFull.wait(lk, [&] { return a.closed || a.q.size() < kQueueCapacity; });
    if (a.closed) return;
    a.q.emplace_back(std::move(item));
  }
  a.pool->ready(shared_from_this());
}

bool TcpConnection::runQueued() {
  asyncState& a = *pktChan;
  // A bounded batch, so that other connections pinned to the same worker get their turn.
  for (int n = 0; n < 32; n++) {
    std::optional<TcpPacket> item;
    {
      std::lock_guard lk(a.mu);
      if (a.finished || a.q.empty()) return false;
      item = std::move(a.q.front());
      a.q.pop_front();
    }
    a.notFull.notify_one();
    if (!item) {
      finishTask();
      return false;
    }
    if (!runStep(
            *a.owner, [&] { processQueued(*item); }, [this] { finishTask(); }))
      return false;
  }
  std::lock_guard lk(a.mu);
  return !a.finished && !a.q.empty();
}

void TcpConnection::processQueued(TcpPacket& pkt) {
  asyncState& a = *pktChan;
  const bool lb = pushPacket(pkt, a.reportIncompletePayload, a.captureResponses);
  if (!a.reportIncompletePayload) return;
  if (a.timeout.count() == 0) {
    if (lb) {
      a.newStuff = false;
      a.inRequest = pkt.IsRequest;
      a.timeout = cfg_->minBulkTimeout;
    }
  } else if (lb) {
    if (pkt.IsRequest == a.inRequest) {
      a.newStuff = true;
    } else {
      a.newStuff = false;
      a.inRequest = pkt.IsRequest;
      a.timeout = cfg_->minBulkTimeout;
    }
  } else {
    a.newStuff = false;
    a.inRequest = pkt.IsRequest;
    a.timeout = util::Duration(0);
  }
  // Each packet restarts the wait.
  a.pool->setDeadline(shared_from_this(),
                      a.timeout.count() > 0 ? a.pool->now() + a.timeout : util::Time::max());
}

void TcpConnection::onTimer(util::Time now) {
  asyncState& a = *pktChan;
  if (a.finished || a.timeout.count() == 0) return;
  if (!runStep(
          *a.owner, [&] { deliverOnTimer(a); }, [this] { finishTask(); }))
    return;
  account();
  a.pool->setDeadline(shared_from_this(), a.timeout.count() > 0 ? now + a.timeout : util::Time::max());
}

// A timed delivery of an incomplete message: first the wait doubles (while nothing new came,
// up to the longest wait), then the buffered part goes to the handler.
void TcpConnection::deliverOnTimer(asyncState& a) {
  if (!a.newStuff && a.timeout <= cfg_->maxBulkTimeout) {
    a.timeout *= 2;
  } else {
    switch (sendPartialPayload(a.inRequest, a.timeout > cfg_->maxBulkTimeout)) {
      case partialSendFailed:
        a.timeout *= 2;
        break;
      case partialSendSent:
        a.timeout = 2 * cfg_->minBulkTimeout;
        break;
      case partialSendCleared:
        a.timeout = util::Duration(0);
        break;
      default:
        throw util::Panic("sendPartialPayload unknown res");
    }
    a.newStuff = false;
  }
}

// The end of the processing task: after the end marker or a failure.
void TcpConnection::finishTask() {
  asyncState& a = *pktChan;
  flushAtEnd(a.reportIncompletePayload, "processing task exit");
  {
    std::lock_guard lk(a.mu);
    a.closed = true;
    a.finished = true;
    a.q.clear();
  }
  a.notFull.notify_all();
  a.pool->setDeadline(shared_from_this(), util::Time::max());
  handler.reset();
  request.clear();
  response.clear();
  account();
  a.owner->asyncFinished();
  syncStatus.store(syncFinished, std::memory_order_release);
}

void TcpConnection::recoverFrom(ConnectionOwner& owner, const char* what, const std::function<void()>& end) {
  log::Warnln("Recovered from panic:", owner.device(), what);
  // Leaving the table drops the table's reference: hold one until the connection has ended.
  std::shared_ptr<TcpConnection> keep = weak_from_this().lock();
  owner.forgetConnection(*this);
  end();
}

// The last delivery before the handler goes. A failure here has nothing left to end, so it is
// only noted.
void TcpConnection::flushAtEnd(bool reportIncompletePayload, std::string_view context) {
  try {
    if (handler) {
      pushFIN(reportIncompletePayload);
      restartHandler(newStream);
    } else {
      processingResponse = false;
    }
  } catch (const std::exception& e) {
    log::Debugln(fmt::format("{}: handler failed:", context), e.what());
  } catch (...) {
    log::Debugln(fmt::format("{}: handler failed", context));
  }
}

}  // namespace zurid::tcp
