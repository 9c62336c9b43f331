// The link to the parent daemon over the inherited seq-packet socket.
//
// The packets as bytes (header, framing, identification, target selection)
// are plain code in ipc/framing.h; ParentLink holds the socket and the
// handlers that read (link.cc) and write (send.cc) it.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/generic/seq_packet_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>

#include "core/sync.h"
#include "host/plugin_table.h"

namespace ipc {

// Most bytes of packets that may wait for the parent, queued or being written.
inline constexpr size_t kSendQueueBound = size_t{4} << 20;

// What the link asks of the run it belongs to. Called on the I/O thread with
// no lock of the link held.
class RunControl {
 public:
  // Requests the stop of the run (never undone).
  virtual void RequestStop() = 0;
  // Whether a stop has been requested.
  virtual bool StopRequested() = 0;

 protected:
  ~RunControl() = default;
};

// What the parent has told of itself so far (empty until it identifies).
struct ParentIdentity {
  bool identified = false;
  std::string file;
  std::string version;
};

// The parent link: the socket, the receive buffer, the queue of packets for
// the parent with its gate and bound, the teardown's drain, the parent's
// identity and the watchdog flag.
//
// Threads: every handler runs on the I/O thread (the thread that runs `io`),
// one at a time, and the socket, rxBuffer, rxFill, rxFlags, sendQueue and the
// drain state are that thread's alone once it runs; before it runs the main
// thread adopts the descriptor and starts the reading, and after it is
// joined the main thread frees what is unsent. QueuePacket, the identity
// accessors, LinkOpen and WatchdogWait may be called from any thread;
// FinishSending by the teardown on the main thread while the I/O thread
// still runs.
//
// The send path is open while linkOpen is set. QueuePacket looks at it and
// posts under sendGateMutex, and whoever closes the path clears it under the
// same mutex, so every packet accepted is posted before the close.
//
// What waits for the parent is bounded: QueuePacket counts the bytes it
// accepts in sendQueuedBytes (atomic, on the caller's thread) and refuses a
// packet that would take them past kSendQueueBound; the I/O thread takes a
// packet's bytes off when it frees the buffer.
//
// The identification is written under coreMutex, with coreCond notified
// while it is held, so that a wait of the run on coreCond ends with it.
class ParentLink {
 public:
  // `plugins` receive the parent's packets; `coreMutex` guards the identity
  // and `coreCond` is woken by the identification; `run` is asked for and
  // about the stop. Each must outlive the link, `io` too.
  ParentLink(boost::asio::io_context& io, const host::PluginTable& plugins, Mutex& coreMutex,
             std::condition_variable& coreCond, RunControl& run);
  // Frees the packets still unsent; the I/O thread must not run then.
  ~ParentLink();
  ParentLink(const ParentLink&) = delete;
  ParentLink& operator=(const ParentLink&) = delete;

  // Main thread, before the I/O thread runs. Takes `descriptor` (a
  // seq-packet Unix socket) as the link and opens the send path; on an error
  // neither happens.
  boost::system::error_code Adopt(int descriptor) EXCLUDES(sendGateMutex);
  // Opens the send path without a socket (Adopt does this too): accepted
  // packets then wait in sendQueue until freed as unsent.
  void OpenSendPath() EXCLUDES(sendGateMutex);
  // Whether the socket is open. Main thread before the I/O thread runs, or
  // the I/O thread.
  bool IsOpen() const { return ipcSocket.is_open(); }

  // Queues one asynchronous read into the free part of rxBuffer. Its handler
  // handles every complete packet in order (identification into the
  // identity under coreMutex; stop; a plugin's packet to its IOCTL code 4),
  // keeps a partial one for the next read, and reads again. A read error or
  // the end of the stream is the loss of the link: logged, the socket and
  // the send path closed, no more reads; unless a stop has been requested
  // already, watchdogWait is set (logged too) and the stop requested.
  // Main thread once before the I/O thread starts; then its own handler.
  void StartReading();
  // The identification's fields (NUL-separated, after the header) into the
  // identity, under coreMutex, coreCond notified. I/O thread.
  void TakeIdentification(const uint8_t* payload, size_t size) EXCLUDES(coreMutex);

  // Takes ownership of the malloc'd `buffer` and sends it to the parent as
  // one packet, after the packets queued before it. Returns false, and
  // leaves the buffer with the caller, when the send path is closed or when
  // the packet would take what waits for the parent past kSendQueueBound (a
  // packet larger than the bound included). The first such refusal since
  // everything accepted was last written logs one level-50 line. Any
  // thread, no core lock held.
  bool QueuePacket(void* buffer, uint32_t length) EXCLUDES(sendGateMutex);
  // The teardown's end of the link: closes the send path (every later
  // QueuePacket is refused), then lets the I/O thread write the packets
  // accepted before, in order, for at most `bound` from this call, and stops
  // `io` once they are written, a write failed or the bound has passed.
  // Returns at once; the caller joins the I/O thread. What is still queued
  // then stays in sendQueue.
  void FinishSending(std::chrono::milliseconds bound) EXCLUDES(sendGateMutex);
  // Frees every buffer still in sendQueue, front to back, and empties it.
  // Main thread, once the I/O thread is joined (or never ran).
  void FreeUnsent();
  // The packets waiting for the parent. I/O thread, or once it is joined.
  const std::deque<std::pair<void*, uint32_t>>& SendQueue() const { return sendQueue; }

  // Any thread, coreMutex not held.
  ParentIdentity Parent() const EXCLUDES(coreMutex);
  // Whether the parent has identified itself, for a wait on coreCond. The
  // caller holds coreMutex; the analysis cannot see that the caller's name
  // for that mutex and the link's are one mutex, so it does not check this.
  bool Identified() const NO_THREAD_SAFETY_ANALYSIS { return parentIdentified; }
  // Any thread, no lock.
  bool Background() const { return background.load(); }
  bool LinkOpen() const { return linkOpen.load(); }
  // The link was lost before any stop was requested: the teardown waits a
  // minute first. Any thread.
  bool WatchdogWait() const { return watchdogWait.load(); }

 private:
  void OnPacketData(const boost::system::error_code& error, std::size_t bytes);
  void HandlePacket(const uint8_t* packet, uint32_t length);
  void DeliverToPlugin(const uint8_t* packet, uint32_t length);
  void Disconnect() EXCLUDES(sendGateMutex);
  void WriteNext();
  void SendFrom(std::size_t offset);
  void StopIfDrained(bool writeFailed);
  bool Reserve(uint32_t length);
  void Unreserve(uint32_t length);

  boost::asio::io_context& io;
  const host::PluginTable& plugins;
  Mutex& coreMutex;
  std::condition_variable& coreCond;
  RunControl& run;

  boost::asio::generic::seq_packet_protocol::socket ipcSocket;
  // Packets waiting for the parent; malloc'd buffers owned by the queue.
  std::deque<std::pair<void*, uint32_t>> sendQueue;
  std::array<uint8_t, 65536> rxBuffer{};
  uint32_t rxFill = 0;
  // Flags of the read that is under way on ipcSocket.
  boost::asio::socket_base::message_flags rxFlags = 0;
  // Whether the send path to the parent is open, for threads other than the
  // I/O thread. Set by Adopt; cleared, under sendGateMutex, when the link
  // closes and when the teardown ends the sending.
  std::atomic<bool> linkOpen{false};
  // Orders QueuePacket's look at linkOpen and its post against the closing
  // of the send path.
  Mutex sendGateMutex;
  // Bytes of the packets accepted for the parent and not yet written or
  // freed: added by QueuePacket on the caller's thread before it posts,
  // taken off on the I/O thread when a packet's buffer is freed.
  std::atomic<std::size_t> sendQueuedBytes{0};
  // Set by the first refusal at the bound, which logs it; cleared by the I/O
  // thread once everything accepted has been written.
  std::atomic<bool> sendOverBound{false};
  // The teardown waits for sendQueue to drain, at most until sendDrainTimer
  // expires.
  bool sendDraining = false;
  boost::asio::steady_timer sendDrainTimer;

  // The parent's identification, written on the I/O thread.
  std::string parentFile GUARDED_BY(coreMutex);
  std::string parentVersion GUARDED_BY(coreMutex);
  bool parentIdentified GUARDED_BY(coreMutex) = false;
  // Written with the identification under coreMutex; read by the console
  // sink on any thread.
  std::atomic<bool> background{false};
  // Set on the I/O thread when the link is lost before any stop was
  // requested, just before the stop is requested; read by the main thread
  // after the dispatch loop, while the I/O thread still runs.
  std::atomic<bool> watchdogWait{false};
};

}  // namespace ipc
