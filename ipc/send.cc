// The parent link's send path: packets from plugins to the parent, written in
// order on the I/O thread; the teardown's end of sending.
#include <algorithm>
#include <boost/asio/post.hpp>
#include <cstdlib>
#include <new>

#include "ipc/ipc.h"
#include "log/core_log.h"

namespace ipc {
namespace {

// A seq-packet send carries at most this much; a longer buffer leaves as
// several consecutive packets.
constexpr std::size_t kMaxSend = 65536;

}  // namespace

// I/O thread: once the teardown waits for the queue and nothing more can be
// written, the I/O thread's work is done.
void ParentLink::StopIfDrained(bool writeFailed) {
  if (!sendDraining) return;
  if (writeFailed || sendQueue.empty() || !ipcSocket.is_open()) io.stop();
}

// Reserves `length` bytes of the bound for a packet; false when they do not
// fit beside what waits already.
bool ParentLink::Reserve(uint32_t length) {
  std::size_t waiting = sendQueuedBytes.load();
  do {
    if (length > kSendQueueBound - waiting) return false;
  } while (!sendQueuedBytes.compare_exchange_weak(waiting, waiting + length));
  return true;
}

// I/O thread: a packet's buffer has been freed. Once nothing accepted waits
// any more, the parent has read up, and a later refusal is logged again.
void ParentLink::Unreserve(uint32_t length) {
  if (sendQueuedBytes.fetch_sub(length) == length) sendOverBound = false;
}

void ParentLink::SendFrom(std::size_t offset) {
  const auto [buffer, length] = sendQueue.front();
  const std::size_t chunk = std::min<std::size_t>(kMaxSend, length - offset);
  ipcSocket.async_send(
      boost::asio::buffer(static_cast<uint8_t*>(buffer) + offset, chunk), 0,
      [this, offset, length = length](const boost::system::error_code& error, std::size_t sent) {
        const std::size_t done = offset + sent;
        if (!error && done < length) {
          SendFrom(done);
          return;
        }
        std::free(sendQueue.front().first);
        sendQueue.pop_front();
        Unreserve(length);
        if (!error) WriteNext();
        StopIfDrained(static_cast<bool>(error));
      });
}

bool ParentLink::QueuePacket(void* buffer, uint32_t length) {
  {
    MutexLock gate(sendGateMutex);
    if (!linkOpen.load()) return false;
    if (Reserve(length)) {
      try {
        boost::asio::post(io, [this, buffer, length] {
          sendQueue.emplace_back(buffer, length);
          if (sendQueue.size() == 1) WriteNext();
        });
      } catch (const std::bad_alloc&) {
        sendQueuedBytes -= length;
        return false;
      }
      return true;
    }
  }
  // Logged without the gate held: the log call takes locks of its own.
  if (!sendOverBound.exchange(true)) {
    CORE_LOG(50, "packets for the parent dropped: it does not read them (at most %zu bytes wait)",
             kSendQueueBound);
  }
  return false;
}

// Writes the packet at the front of sendQueue (I/O thread).
void ParentLink::WriteNext() {
  if (sendQueue.empty() || !ipcSocket.is_open()) return;
  SendFrom(0);
}

void ParentLink::FinishSending(std::chrono::milliseconds bound) {
  {
    MutexLock gate(sendGateMutex);
    linkOpen = false;
  }
  // The bound counts from here, not from when the I/O thread gets through
  // the handlers queued before this one.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // Runs after the appends of every packet accepted above (one thread runs
  // io's handlers in the order they were posted).
  boost::asio::post(io, [this, deadline] {
    sendDraining = true;
    sendDrainTimer.expires_at(deadline);
    sendDrainTimer.async_wait([this](const boost::system::error_code& error) {
      if (!error) io.stop();
    });
    StopIfDrained(false);
  });
}

void ParentLink::FreeUnsent() {
  for (auto& packet : sendQueue) std::free(packet.first);
  sendQueue.clear();
}

}  // namespace ipc
