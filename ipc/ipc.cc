// The parent link: the send path. Reading comes with the parent-link work.
#include "ipc/ipc.h"

#include <boost/asio/post.hpp>
#include <algorithm>
#include <cstdlib>

#include "core/dvrcore.h"

void StartReading(dvrcore&) {}

void OnPacketData(dvrcore&, const boost::system::error_code&, std::size_t) {}

void QueuePacket(dvrcore& core, void* buffer, uint32_t length) {
  boost::asio::post(core.io, [&core, buffer, length] {
    core.sendQueue.emplace_back(buffer, length);
    if (core.sendQueue.size() == 1) WriteNext(core);
  });
}

namespace {

// A seq-packet send carries at most this much; a longer buffer leaves as
// several consecutive packets.
constexpr std::size_t kMaxSend = 65536;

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
        if (!error) WriteNext(core);
      });
}

}  // namespace

void WriteNext(dvrcore& core) {
  if (core.sendQueue.empty() || !core.ipcSocket.is_open()) return;
  SendFrom(core, 0);
}
