// The worker and reader threads lent to plugins.
#include "core/fatal_signals.h"
#include "host/plugin_calls.h"
#include "plugin_api/dvr_records.h"

namespace host {

void RunWorker(DvrEntryPoint ioctl) {
  // A plugin that overflows this thread's stack is still named.
  const AlternateSignalStack signalStack;
  _IoctlParmsIn in;
  DVR_INIT_RECORD(in, 1);
  in.code = DVR_IOCTL_WORKER;
  in.blockSize = DVR_IOCTL_BLOCK_SIZE_PLAIN;
  in.blockVersion = 1;
  _IoctlParmsOut out;
  DVR_INIT_RECORD(out, 1);
  out.code = DVR_IOCTL_WORKER;
  out.resultSize = 8;
  out.resultVersion = 1;
  DvrCallEntry(ioctl, &in, &out);
}

namespace {

// The whole life of an asynchronous reader thread: one Read with no request
// and no payload, marked as running on a thread of its own. Result ignored.
void RunReader(DvrEntryPoint read) {
  const AlternateSignalStack signalStack;
  _ReadParmsIn in;
  DVR_INIT_RECORD(in, 1);
  in.onThread = 1;
  _ReadParmsOut out;
  DVR_INIT_RECORD(out, 1);
  DvrCallEntry(read, &in, &out);
}

}  // namespace

std::thread StartWorkerThread(DvrEntryPoint ioctl) { return std::thread(RunWorker, ioctl); }
std::thread StartReaderThread(DvrEntryPoint read) { return std::thread(RunReader, read); }

void ProvideWorkerThread(PLUGININFO& plugin) { plugin.worker = StartWorkerThread(plugin.IOCTL); }
void StartAsyncReader(PLUGININFO& plugin) { plugin.reader = StartReaderThread(plugin.Read); }

}  // namespace host

void PluginInfo::ProvideWorkerThread() { worker = host::StartWorkerThread(entries.IOCTL); }
void PluginInfo::StartAsyncReader() { reader = host::StartReaderThread(entries.Read); }
