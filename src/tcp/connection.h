#pragma once
// TcpConnection: one client connection between the sniffer and its protocol handler. It buffers
// both directions' segments, orders them by sequence number, drops duplicates, recognises turns
// (a run of data in one direction, all carrying one acknowledgement number), and decides when to
// call the handler. It runs inline on the capture thread, or on a worker of the processor pool,
// fed through a bounded queue, with timed deliveries of incomplete messages.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "capture/tcp_packet.h"
#include "tcp/handler.h"
#include "tcp/processor_pool.h"
#include "tcp/tcp_reader.h"
#include "util/deadline.h"
#include "util/index_list.h"

namespace zurid::tcp {

class TcpConnection;

// The sniffer as seen by a connection's processing task.
class ConnectionOwner {
 public:
  virtual ~ConnectionOwner() = default;
  virtual void asyncStarted() = 0;
  virtual void asyncFinished() = 0;
  // The processing task failed: take the connection out of the table and usage list.
  virtual void forgetConnection(TcpConnection& c) = 0;
  virtual std::string device() const = 0;
};

enum PartialSendStatus : uint8_t {
  partialSendFailed = 0,   // nothing could be delivered, try later
  partialSendSent = 1,     // data was consumed, some remains
  partialSendCleared = 2,  // the stream is empty now
};

enum SyncStatusValue : uint32_t {
  syncInline = 0,    // processed on the capture thread
  syncRunning = 1,   // processing task running
  syncStopping = 2,  // processing task asked to stop
  syncFinished = 3,  // no further processing
};

// Reassembly settings fixed at start-up.
struct ReassemblyConfig {
  int streamLengthLimit = 400;  // packets buffered per direction; 0 = no limit
  util::Duration minBulkTimeout = std::chrono::milliseconds(200);
  util::Duration maxBulkTimeout = std::chrono::seconds(5);
  // Payload bytes all connections of the process may hold; 0 = no limit.
  int64_t bufferBudget = int64_t(256) << 20;
};

class TcpConnection : public PoolTask, public std::enable_shared_from_this<TcpConnection> {
 public:
  static constexpr size_t kQueueCapacity = 100;
  // Packets beyond the readable ones that an unforced partial delivery tolerates.
  static constexpr uint32_t kMaxUnreadableBehind = 16;
  // Reordering: a segment whose predecessor is missing waits for it while at most this many
  // segments are held and this much capture time passes, if the gap is no larger than this.
  static constexpr size_t kReorderSegments = 8;
  static constexpr util::Duration kReorderWait = std::chrono::milliseconds(200);
  static constexpr uint32_t kMaxReorderGap = 1u << 20;
  // An incomplete message is offered again when this many segments, then twice as many as at
  // the last offer, are held.
  static constexpr size_t kReofferFrom = 32;

  TcpConnection(TcpConnectionKey key, std::unique_ptr<TcpConnectionHandler> handler,
                const ReassemblyConfig* cfg);
  ~TcpConnection() override;

  // Processes one data or SYN segment; true when it had to be kept because the message is
  // incomplete. `pkt` may borrow the capture buffer: what is kept is copied.
  bool pushPacket(capture::TcpPacket& pkt, bool reportIncompletePayload, bool captureResponses);
  // Hands all buffered data to the handler and empties both streams.
  void pushFIN(bool reportIncompletePayload);
  PartialSendStatus sendPartialPayload(bool isRequest, bool force);
  // Ends the connection (inline: at once; with a processing task: asks it to finish).
  void close(bool reportIncompletePayload);

  // Starts processing on `pool`; later packets go through enqueue.
  void setAsyncMode(std::shared_ptr<ConnectionOwner> owner, ProcessorPool& pool, bool reportIncompletePayload,
                    bool captureResponses);
  // Capture side of the processing task's queue: waits while 100 packets are queued; a packet
  // for a finished task is dropped. `pkt` must own its payload.
  void enqueue(capture::TcpPacket pkt);

  void SetConninfo(std::shared_ptr<const util::MetricAgentData> info) {
    conninfo.store(std::move(info));
    hasConninfo.store(true, std::memory_order_release);
  }
  uint32_t status() const { return syncStatus.load(std::memory_order_acquire); }
  // Payload bytes this connection holds, as last counted.
  int64_t heldBytes() const;
  // Drops what this connection holds (the process is over its byte budget); counted and
  // logged once per connection.
  void shed();

  // Runs one processing step of this connection (reassembly and handler calls). A failure, of
  // any kind, ends this connection only: "Recovered from panic: <device> <what>" is logged,
  // `owner` forgets the connection and `end` finishes it. False after a failure.
  template <class Step, class End>
  bool runStep(ConnectionOwner& owner, Step&& step, End&& end) {
    try {
      step();
      return true;
    } catch (const std::exception& e) {
      recoverFrom(owner, e.what(), end);
    } catch (...) {
      recoverFrom(owner, "unknown failure", end);
    }
    return false;
  }

  // Fields in the order the sniffer and reassembly know them.
  const TcpConnectionKey key;
  TcpStream request;
  TcpStream response;
  std::unique_ptr<TcpConnectionHandler> handler;
  std::atomic<std::shared_ptr<const util::MetricAgentData>> conninfo;
  // Set with conninfo: taking the record costs two locked operations, checking this costs none.
  std::atomic<bool> hasConninfo{false};
  int64_t synTs = 0;
  util::List::IdxType usageListNode = util::List::kNil;
  // Written by the processing context, read by the capture thread for SYN-response timing.
  std::atomic<uint32_t> nextSequenceNumber{0};
  std::atomic<uint32_t> syncStatus{syncInline};
  bool seenAck = false;
  bool lastOpWasARequest = false;
  bool processingResponse = false;
  int8_t pktTraceCount = 0;

 private:
  struct asyncState;
  // What the handler is told when reassembly starts over: a new exchange on the same
  // connection (OnReset), or a stream that restarts or ends (OnClear).
  enum RestartKind : uint8_t { newExchange, newStream };

  // What has been logged once for this connection.
  enum LoggedOnce : uint8_t { kLoggedShed = 1, kLoggedLengthLimit = 2, kLoggedConflict = 4 };
  template <class F>
  void noteOnce(LoggedOnce what, F&& logIt) {
    if (logged_ & what) return;
    logged_ |= what;
    logIt();
  }

  bool pushSegment(capture::TcpPacket& pkt, bool reportIncompletePayload, bool captureResponses);
  void account();
  bool trimOverlap(TcpStream& own, size_t& idx, capture::TcpPacket& pkt);
  bool trimRead(TcpStream& own, capture::TcpPacket& pkt);
  bool offerFromStart(TcpStream& own, bool isRequest, util::Time ts);
  void restartHandler(RestartKind kind);
  void startTurn(capture::TcpPacket& pkt, TcpStream& own, TcpStream& other, bool reportIncompletePayload);
  std::optional<size_t> placeInTurn(capture::TcpPacket& pkt, TcpStream& own, TcpStream& other,
                                    bool reportIncompletePayload);
  bool deliver(capture::TcpPacket& pkt, TcpStream& own, TcpStream& other, size_t idx);
  void recoverFrom(ConnectionOwner& owner, const char* what, const std::function<void()>& end);
  void flushAtEnd(bool reportIncompletePayload, std::string_view context);

  bool runQueued() override;
  void onTimer(util::Time now) override;
  void deliverOnTimer(asyncState& a);
  void enqueueItem(std::optional<capture::TcpPacket> item);
  void processQueued(capture::TcpPacket& pkt);
  void finishTask();
  bool callHandler(bool isRequest, util::Time ts, TcpReader* r);
  size_t insertAt(TcpStream& s, size_t idx, capture::TcpPacket& pkt);
  bool isDuplex(const TcpStream& own, TcpStream& other, const capture::TcpPacket& pkt, bool isRequest);
  bool pushDuplex(capture::TcpPacket& pkt, TcpStream& own, bool isRequest);
  bool offer(TcpStream& own, bool isRequest, util::Time ts);
  bool answersClientData(const capture::TcpPacket& pkt, uint32_t lastResponseSeq);
  void noteTaken(const capture::TcpPacket& pkt);
  static bool retransmitsHeld(const TcpStream& own, const capture::TcpPacket& pkt);

  const ReassemblyConfig* cfg_;
  std::unique_ptr<asyncState> pktChan;
  int64_t accounted_ = 0;
  uint8_t logged_ = 0;
};

}  // namespace zurid::tcp
