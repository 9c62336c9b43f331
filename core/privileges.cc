#include "core/privileges.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/dvrcore.h"

namespace {

// The kernel's capability records, version 3 (two 32-bit data words).
struct CapabilityHeader {
  uint32_t version;
  int pid;
};
struct CapabilityData {
  uint32_t effective;
  uint32_t permitted;
  uint32_t inheritable;
};
constexpr uint32_t kCapabilityVersion3 = 0x20080522;

}  // namespace

void KeepCapabilities(uint32_t mask) {
  CapabilityHeader header{kCapabilityVersion3, 0};
  CapabilityData data[2] = {{mask, mask, 0}, {0, 0, 0}};
  if (syscall(SYS_capset, &header, data) != 0) {
    const int error = errno;
    CORE_LOG(50, "capset failed: %s", std::strerror(error));
  }
}
