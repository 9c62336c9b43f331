// The parent link's read side, on the I/O thread: packets from the parent
// (identification, stop, packets for plugins) and the loss of the link; and
// the adoption of the descriptor before it runs.
#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <memory>
#include <string>

#include "ipc/framing.h"
#include "ipc/ipc.h"
#include "log/core_log.h"
#include "plugin_api/dvr_records.h"

namespace ipc {

ParentLink::ParentLink(boost::asio::io_context& io, const host::PluginTable& plugins,
                       Mutex& coreMutex, std::condition_variable& coreCond, RunControl& run)
    : io(io),
      plugins(plugins),
      coreMutex(coreMutex),
      coreCond(coreCond),
      run(run),
      ipcSocket(io),
      sendDrainTimer(io) {}

ParentLink::~ParentLink() { FreeUnsent(); }

boost::system::error_code ParentLink::Adopt(int descriptor) {
  boost::system::error_code ec;
  ipcSocket.assign(boost::asio::generic::seq_packet_protocol(AF_UNIX, 0), descriptor, ec);
  if (!ec) OpenSendPath();
  return ec;
}

void ParentLink::OpenSendPath() {
  MutexLock gate(sendGateMutex);
  linkOpen = true;
}

ParentIdentity ParentLink::Parent() const {
  MutexLock lock(coreMutex);
  return {parentIdentified, parentFile, parentVersion};
}

// The identification: the fields into the identity, under coreMutex, with
// coreCond notified while it is held (the run sequence may wait).
void ParentLink::TakeIdentification(const uint8_t* payload, size_t size) {
  const Identification identification = ParseIdentification(payload, size);
  MutexLock lock(coreMutex);
  if (identification.file) parentFile = *identification.file;
  if (identification.version) parentVersion = *identification.version;
  if (identification.background) background = *identification.background;
  parentIdentified = true;
  coreCond.notify_one();
}

// A packet for a plugin: IOCTL code 4 of the first plugin in table order
// that the target selects. No such plugin, or one without IOCTL: dropped.
void ParentLink::DeliverToPlugin(const uint8_t* packet, uint32_t length) {
  const uint32_t target = ReadHeader(packet).target;
  DvrEntryPoint ioctl = nullptr;
  std::string fileName;
  std::shared_ptr<LibraryUsers> users;
  {
    // The library is entered while its record is found in the table. Every
    // take-down (the early removal of 0x00080000 included, which runs while
    // this thread still delivers) takes the record out first and waits until
    // no one is inside before Unload, so the library stays loaded until the
    // call has returned; the call may still come after the plugin's Close.
    plugins.VisitLocked([&](const PLUGININFO& plugin) {
      if (!TargetSelects(target, plugin.ID())) return true;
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

void ParentLink::HandlePacket(const uint8_t* packet, uint32_t length) {
  const uint32_t type = ReadHeader(packet).type;
  if (type == kTypeStop) {
    run.RequestStop();
  } else if (type == kTypeIdentification && length > kHeaderSize) {
    TakeIdentification(packet + kHeaderSize, length - kHeaderSize);
  } else {
    DeliverToPlugin(packet, length);
  }
}

// The parent has gone: the socket is closed and the send path with it. A
// link lost while the core runs stops it after a minute for the parent's
// watchdogs. A link lost once a stop has been requested (a parent that
// stopped the core and closed its end) is only logged: that parent expects
// the core to go, so no minute is added. Every stop request is made on this
// thread, so the look at the stop cannot miss one made meanwhile.
void ParentLink::Disconnect() {
  CORE_LOG(100, "rovazer ipc pipe disconnected");
  if (!run.StopRequested()) {
    CORE_LOG(100, "sleeping for one minute to allow active watchdogs to expire...");
    watchdogWait = true;
    run.RequestStop();
  }
  {
    MutexLock gate(sendGateMutex);
    linkOpen = false;
  }
  // A close that reports an error changes nothing: the descriptor is gone
  // either way and the run stops as it would.
  boost::system::error_code ignored;
  ipcSocket.close(ignored);
}

void ParentLink::StartReading() {
  ipcSocket.async_receive(boost::asio::buffer(rxBuffer.data() + rxFill, rxBuffer.size() - rxFill),
                          rxFlags,
                          [this](const boost::system::error_code& error, std::size_t bytes) {
                            OnPacketData(error, bytes);
                          });
}

void ParentLink::OnPacketData(const boost::system::error_code& error, std::size_t bytes) {
  if (error || bytes == 0) {
    Disconnect();
    return;
  }
  rxFill += static_cast<uint32_t>(bytes);
  TakePackets(
      rxBuffer.data(), rxFill,
      [this](const uint8_t* packet, uint32_t length) { HandlePacket(packet, length); },
      [] { CORE_LOG(50, "bad ipc packet length"); });
  StartReading();
}

}  // namespace ipc
