// The parent link's read side, on the I/O thread: packets from the parent
// (identification, stop, packets for plugins) and the loss of the link.
#include <boost/asio/buffer.hpp>
#include <memory>
#include <string>

#include "core/dvrcore.h"
#include "ipc/framing.h"
#include "ipc/ipc.h"
#include "plugin_api/dvr_records.h"

namespace {

// The identification: the fields into the core's members, under coreMutex,
// with coreCond notified while it is held (the run sequence may wait).
void TakeIdentification(dvrcore& core, const uint8_t* payload, size_t size) {
  const ipc::Identification identification = ipc::ParseIdentification(payload, size);
  MutexLock lock(core.coreMutex);
  if (identification.file) core.parentFile = *identification.file;
  if (identification.version) core.parentVersion = *identification.version;
  if (identification.background) core.background = *identification.background;
  core.parentIdentified = true;
  core.coreCond.notify_one();
}

// A packet for a plugin: IOCTL code 4 of the first plugin in table order
// that the target selects. No such plugin, or one without IOCTL: dropped.
void DeliverToPlugin(dvrcore& core, const uint8_t* packet, uint32_t length) {
  const uint32_t target = ipc::ReadHeader(packet).target;
  DvrEntryPoint ioctl = nullptr;
  std::string fileName;
  std::shared_ptr<LibraryUsers> users;
  {
    // The library is entered while its record is found in the table. Every
    // take-down (the early removal of 0x00080000 included, which runs while
    // this thread still delivers) takes the record out first and waits until
    // no one is inside before Unload, so the library stays loaded until the
    // call has returned; the call may still come after the plugin's Close.
    core.plugins.VisitLocked([&](const PLUGININFO& plugin) {
      if (!ipc::TargetSelects(target, plugin.ID())) return true;
      if (plugin.IOCTL == nullptr) return false;
      fileName = plugin.fileName;  // before Enter: the copy may throw
      ioctl = plugin.IOCTL;
      users = plugin.users;
      users->Enter();
      return false;
    });
  }
  if (ioctl == nullptr) return;

  _IoctlParmsIn in;
  DVR_INIT_RECORD(in, 1);
  in.code = DVR_IOCTL_PARENT_PACKET;
  in.blockSize = DVR_IOCTL_BLOCK_SIZE_DATA;
  in.blockVersion = 1;
  in.length = length;
  in.data = const_cast<uint8_t*>(packet);  // valid only during the call
  _IoctlParmsOut out;
  DVR_INIT_RECORD(out, 1);
  out.code = DVR_IOCTL_PARENT_PACKET;
  out.resultSize = 8;
  out.resultVersion = 1;
  const int result = DvrCallEntry(ioctl, &in, &out);
  users->Leave();
  if (result != 0 || out.error != 0) {
    CORE_LOG(0, "plugin %s ipc ioctl returned %d error %d", fileName.c_str(), result, out.error);
  }
}

void HandlePacket(dvrcore& core, const uint8_t* packet, uint32_t length) {
  const uint32_t type = ipc::ReadHeader(packet).type;
  if (type == ipc::kTypeStop) {
    core.RequestStop();
  } else if (type == ipc::kTypeIdentification && length > ipc::kHeaderSize) {
    TakeIdentification(core, packet + ipc::kHeaderSize, length - ipc::kHeaderSize);
  } else {
    DeliverToPlugin(core, packet, length);
  }
}

// The parent has gone: the socket is closed and the send path with it. A
// link lost while the core runs stops it after a minute for the parent's
// watchdogs. A link lost once a stop has been requested (a parent that
// stopped the core and closed its end) is only logged: that parent expects
// the core to go, so no minute is added. Every stop request is made on this
// thread, so the look at stopRequested cannot miss one made meanwhile.
void Disconnect(dvrcore& core) {
  CORE_LOG(100, "rovazer ipc pipe disconnected");
  if (!core.stopRequested.load()) {
    CORE_LOG(100, "sleeping for one minute to allow active watchdogs to expire...");
    core.watchdogWait = true;
    core.RequestStop();
  }
  {
    MutexLock gate(core.sendGateMutex);
    core.linkOpen = false;
  }
  // A close that reports an error changes nothing: the descriptor is gone
  // either way and the run stops as it would.
  boost::system::error_code ignored;
  core.ipcSocket.close(ignored);
}

}  // namespace

void StartReading(dvrcore& core) {
  core.ipcSocket.async_receive(
      boost::asio::buffer(core.rxBuffer.data() + core.rxFill, core.rxBuffer.size() - core.rxFill),
      core.rxFlags, [&core](const boost::system::error_code& error, std::size_t bytes) {
        OnPacketData(core, error, bytes);
      });
}

void OnPacketData(dvrcore& core, const boost::system::error_code& error, std::size_t bytes) {
  if (error || bytes == 0) {
    Disconnect(core);
    return;
  }
  core.rxFill += static_cast<uint32_t>(bytes);
  ipc::TakePackets(
      core.rxBuffer.data(), core.rxFill,
      [&core](const uint8_t* packet, uint32_t length) { HandlePacket(core, packet, length); },
      [] { CORE_LOG(50, "bad ipc packet length"); });
  StartReading(core);
}
