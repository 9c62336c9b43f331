#include <sys/socket.h>
#include <sys/stat.h>

#include <boost/system/error_code.hpp>

#include "core/dvrcore.h"
#include "core/privileges.h"

namespace {

// The address family of an open socket; AF_UNIX when it cannot be asked.
int SocketFamily(int fd) {
  int family = AF_UNIX;
  socklen_t len = sizeof family;
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &family, &len) != 0) return AF_UNIX;
  return family;
}

}  // namespace

bool dvrcore::Init(int pipe) {
  {
    MutexLock names(providerNamesMutex);
    providerNames[kCoreProviderID] = "core";
  }
  Identity().umask(077);

  if (pipe != -1) {
    boost::system::error_code ec;
    ipcSocket.assign(boost::asio::generic::seq_packet_protocol(SocketFamily(pipe), 0), pipe, ec);
    if (ec) {
      CORE_LOG(100, "failed to open ipc pipe");
      return false;
    }
    MutexLock gate(sendGateMutex);
    linkOpen = true;
  }
  return true;
}
