// The worker and reader threads lent to plugins.
#include "host/plugin_calls.h"

namespace host {

namespace {

// The whole life of a worker thread: one IOCTL code 1. Result ignored.
void RunWorker(DvrEntryPoint ioctl) {
  auto in = Blank<_IoctlParmsIn>(1);
  in.code = DVR_IOCTL_WORKER;
  in.blockSize = DVR_IOCTL_BLOCK_SIZE_PLAIN;
  in.blockVersion = 1;
  auto out = Blank<_IoctlParmsOut>(1);
  out.code = DVR_IOCTL_WORKER;
  out.resultSize = 8;
  out.resultVersion = 1;
  CallEntry(ioctl, &in, &out);
}

// The whole life of an asynchronous reader thread: one Read with no request
// and no payload, marked as running on a thread of its own. Result ignored.
void RunReader(DvrEntryPoint read) {
  auto in = Blank<_ReadParmsIn>(1);
  in.onThread = 1;
  auto out = Blank<_ReadParmsOut>(1);
  CallEntry(read, &in, &out);
}

}  // namespace

std::thread StartWorkerThread(DvrEntryPoint ioctl) { return std::thread(RunWorker, ioctl); }
std::thread StartReaderThread(DvrEntryPoint read) { return std::thread(RunReader, read); }

void ProvideWorkerThread(PLUGININFO& plugin) { plugin.worker = StartWorkerThread(plugin.IOCTL); }
void StartAsyncReader(PLUGININFO& plugin) { plugin.reader = StartReaderThread(plugin.Read); }

}  // namespace host

void PluginInfo::ProvideWorkerThread() { worker = host::StartWorkerThread(entryIOCTL); }
void PluginInfo::StartAsyncReader() { reader = host::StartReaderThread(entryRead); }
