// The parent link's send path: packets from plugins to the parent, written in
// order on the I/O thread; the teardown's end of sending.
#include <algorithm>
#include <boost/asio/post.hpp>
#include <cstdlib>
#include <new>

#include "core/dvrcore.h"
#include "ipc/ipc.h"

namespace {

// A seq-packet send carries at most this much; a longer buffer leaves as
// several consecutive packets.
constexpr std::size_t kMaxSend = 65536;

// I/O thread: once the teardown waits for the queue and nothing more can be
// written, the I/O thread's work is done.
void StopIfDrained(dvrcore& core, bool writeFailed) {
  if (!core.sendDraining) return;
  if (writeFailed || core.sendQueue.empty() || !core.ipcSocket.is_open()) core.io.stop();
}

// Reserves `length` bytes of the bound for a packet; false when they do not
// fit beside what waits already.
bool Reserve(dvrcore& core, uint32_t length) {
  std::size_t waiting = core.sendQueuedBytes.load();
  do {
    if (length > kSendQueueBound - waiting) return false;
  } while (!core.sendQueuedBytes.compare_exchange_weak(waiting, waiting + length));
  return true;
}

// I/O thread: a packet's buffer has been freed. Once nothing accepted waits
// any more, the parent has read up, and a later refusal is logged again.
void Unreserve(dvrcore& core, uint32_t length) {
  if (core.sendQueuedBytes.fetch_sub(length) == length) core.sendOverBound = false;
}

void SendFrom(dvrcore& core, std::size_t offset) {
  const auto [buffer, length] = core.sendQueue.front();
  const std::size_t chunk = std::min<std::size_t>(kMaxSend, length - offset);
  core.ipcSocket.async_send(
      boost::asio::buffer(static_cast<uint8_t*>(buffer) + offset, chunk), 0,
      [&core, offset, length = length](const boost::system::error_code& error, std::size_t sent) {
        const std::size_t done = offset + sent;
        if (!error && done < length) {
          SendFrom(core, done);
          return;
        }
        std::free(core.sendQueue.front().first);
        core.sendQueue.pop_front();
        Unreserve(core, length);
        if (!error) WriteNext(core);
        StopIfDrained(core, static_cast<bool>(error));
      });
}

}  // namespace

bool QueuePacket(dvrcore& core, void* buffer, uint32_t length) {
  {
    MutexLock gate(core.sendGateMutex);
    if (!core.linkOpen.load()) return false;
    if (Reserve(core, length)) {
      try {
        boost::asio::post(core.io, [&core, buffer, length] {
          core.sendQueue.emplace_back(buffer, length);
          if (core.sendQueue.size() == 1) WriteNext(core);
        });
      } catch (const std::bad_alloc&) {
        core.sendQueuedBytes -= length;
        return false;
      }
      return true;
    }
  }
  // Logged without the gate held: the log call takes locks of its own.
  if (!core.sendOverBound.exchange(true)) {
    CORE_LOG(50, "packets for the parent dropped: it does not read them (at most %zu bytes wait)",
             kSendQueueBound);
  }
  return false;
}

void WriteNext(dvrcore& core) {
  if (core.sendQueue.empty() || !core.ipcSocket.is_open()) return;
  SendFrom(core, 0);
}

void FinishSending(dvrcore& core, std::chrono::milliseconds bound) {
  {
    MutexLock gate(core.sendGateMutex);
    core.linkOpen = false;
  }
  // The bound counts from here, not from when the I/O thread gets through
  // the handlers queued before this one.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // Runs after the appends of every packet accepted above (one thread runs
  // io's handlers in the order they were posted).
  boost::asio::post(core.io, [&core, deadline] {
    core.sendDraining = true;
    core.sendDrainTimer.expires_at(deadline);
    core.sendDrainTimer.async_wait([&core](const boost::system::error_code& error) {
      if (!error) core.io.stop();
    });
    StopIfDrained(core, false);
  });
}
