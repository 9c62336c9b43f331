// Matching rules and the start of read requests.
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/dvrcore.h"

namespace {

constexpr uint32_t kClasses[DVR_SUBSCRIBABLE_CLASSES] = {0x1,  0x2,  0x4,  0x8,  0x10,
                                                         0x20, 0x40, 0x80, 0x400};

bool AnyClassCovers(const uint32_t* masks, uint32_t eventType, uint32_t m) {
  for (int i = 0; i < DVR_SUBSCRIBABLE_CLASSES; ++i) {
    if ((eventType & kClasses[i]) && (m & ~masks[i]) == 0) return true;
  }
  return false;
}

struct RequestThreadArgs {
  DvrEntryPoint read;
  uint32_t len;
  void* payload;  // the thread's own copy (malloc) or null
  uint32_t requestID;
  std::shared_ptr<LibraryUsers> users;
};

// The body of a request thread: one Read call, registered as a request
// thread for its duration. The library stays open until it has returned.
void RunRequestThread(dvrcore& core, RequestThreadArgs args) {
  _ReadParmsIn in{};
  in.size = sizeof in;
  in.version = 1;
  in.onThread = 1;
  in.len = args.len;
  in.data = args.payload;
  in.requestID = args.requestID;
  _ReadParmsOut out{};
  out.size = sizeof out;
  out.version = 1;

  // Without room to register, the thread's events could not be admitted:
  // the request is not served.
  bool registered = true;
  try {
    core.requests.RegisterCurrentThread();
  } catch (const std::bad_alloc&) {
    registered = false;
  }
  if (registered && args.read != nullptr) args.read(&in, &out);
  if (registered) core.requests.UnregisterCurrentThread();
  payloadFree(args.payload);
  args.users->Leave();
}

}  // namespace

bool DeliveryMatches(const uint32_t* masks, uint32_t eventType, uint32_t flags) {
  const uint32_t m = ((flags << 1) & 0xFE000000u) | (flags & 0x00FFFFFFu);
  return AnyClassCovers(masks, eventType, m);
}

bool RequestMatches(const uint32_t* masks, uint32_t eventType, uint32_t flags) {
  const uint32_t m = ((flags >> 1) & 0x7F800000u) | (flags & 0x00FFFFFFu);
  return AnyClassCovers(masks, eventType, m);
}

bool startRequest(dvrcore& core, const _EventParmsIn& event) {
  core.requests.clearCancelled(event.requestID);

  std::vector<RequestThreadArgs> starts;
  {
    std::lock_guard<std::mutex> table(core.pluginTableMutex);
    // Reserved first, so that nothing throws once a library has been entered.
    starts.reserve(core.plugins.size());
    for (const PLUGININFO& plugin : core.plugins) {
      if (!plugin.loadOut.servesReads) continue;
      if (!RequestMatches(plugin.loadOut.eventMasks, event.eventType, event.flags)) continue;
      plugin.users->Enter();
      starts.push_back({plugin.Read, 0, nullptr, event.requestID, plugin.users});
    }
  }
  bool allStarted = true;
  for (RequestThreadArgs& args : starts) {
    if (event.data != nullptr && event.len != 0) {
      args.payload = payloadAllocator(event.len);
      if (args.payload != nullptr) {
        std::memcpy(args.payload, event.data, event.len);
        args.len = event.len;
      }
    }
    try {
      std::thread(RunRequestThread, std::ref(core), args).detach();
    } catch (const std::bad_alloc&) {
      // No room for the thread's state: this plugin does not get the request.
      payloadFree(args.payload);
      args.users->Leave();
      allStarted = false;
    }
  }
  return allStarted;
}
