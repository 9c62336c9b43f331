// The start of read requests and the body of a request thread: between the
// request registry and the plugin table.
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "events/events.h"
#include "plugin_api/dvr_records.h"

namespace {

struct RequestThreadArgs {
  DvrEntryPoint read;
  uint32_t len;
  void* payload;  // the thread's own copy (payloadAllocator) or null
  uint32_t requestID;
  std::shared_ptr<LibraryUsers> users;
};

// The body of a request thread: one Read call, registered as a request
// thread for its duration. The library stays open until it has returned.
void RunRequestThread(RequestRegistry& requests, RequestThreadArgs args) {
  _ReadParmsIn in;
  DVR_INIT_RECORD(in, 1);
  in.onThread = 1;
  in.len = args.len;
  in.data = args.payload;
  in.requestID = args.requestID;
  _ReadParmsOut out;
  DVR_INIT_RECORD(out, 1);

  // Without room to register, the thread's events could not be admitted:
  // the request is not served.
  bool registered = true;
  try {
    requests.RegisterCurrentThread();
  } catch (const std::bad_alloc&) {
    registered = false;
  }
  if (registered) {
    DvrCallEntry(args.read, &in, &out);
    requests.UnregisterCurrentThread();
  }
  payloadFree(args.payload);
  args.users->Leave();
}

}  // namespace

namespace events {

bool EventRouter::StartRequest(const _EventParmsIn& event) {
  parts_.requests.clearCancelled(event.requestID);

  std::vector<RequestThreadArgs> starts;
  parts_.plugins.ReadLocked([&](const std::vector<PLUGININFO>& plugins) {
    // Reserved first, so that nothing throws once a library has been entered.
    starts.reserve(plugins.size());
    for (const PLUGININFO& plugin : plugins) {
      if (!plugin.loadOut.servesReads) continue;
      if (!RequestMatches(plugin.loadOut.eventMasks, event.eventType, event.flags)) continue;
      plugin.users->Enter();
      starts.push_back({plugin.Read, 0, nullptr, event.requestID, plugin.users});
    }
  });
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
      std::thread(RunRequestThread, std::ref(parts_.requests), args).detach();
    } catch (const std::bad_alloc&) {
      // No room for the thread's state: this plugin does not get the request.
      payloadFree(args.payload);
      args.users->Leave();
      allStarted = false;
    }
  }
  return allStarted;
}

}  // namespace events
