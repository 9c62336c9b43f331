// Process identity and capabilities. Main thread.
#pragma once

#include <cstdint>

// CAP_NET_ADMIN, CAP_NET_RAW and CAP_SYS_RAWIO: kept by Init for a non-root parent.
inline constexpr uint32_t kCapabilitiesAfterInit = 0x23000;
// CAP_NET_ADMIN and CAP_NET_RAW: kept once the plugins are open.
inline constexpr uint32_t kCapabilitiesAfterOpen = 0x3000;

// Restricts the calling thread's effective and permitted capability sets to
// `mask` (inheritable: none). A failure is logged at level 50; nothing else.
void KeepCapabilities(uint32_t mask);
