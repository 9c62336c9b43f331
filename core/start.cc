// dvrcore::Start: the run sequence of the process, read top to bottom.
#include <time.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "config/config.h"
#include "core/dvrcore.h"
#include "core/host_glue.h"
#include "core/privileges.h"
#include "ipc/ipc.h"
#include "monitor/monitor.h"

namespace {

constexpr auto kIdentificationWait = std::chrono::seconds(10);
constexpr time_t kWatchdogWaitSeconds = 60;
constexpr auto kSendDrainBound = std::chrono::seconds(1);

// Sleeps the whole interval; a sleep cut short by a signal resumes for the
// time that remains.
void SleepFully(time_t seconds) {
  timespec left{seconds, 0};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

void dvrcore::Start() {
  // Start-up.
  version = kCoreVersion;
  plugins.Clear();

  // Declared first so that it is destroyed last: the three signals stay
  // caught until Start returns.
  boost::asio::signal_set signals(io);
  signals.add(SIGINT);
  signals.add(SIGTERM);
  signals.add(SIGQUIT);
  signals.async_wait([this](const boost::system::error_code&, int) { RequestStop(); });

  const std::filesystem::path exeDirectory = std::filesystem::path(exePath).parent_path();

  LoadConfiguration(*this);
  LoadPlugins(*this);
  // Looked at once, here: from the start of the I/O thread on, the socket is
  // that thread's, which closes it when the link is lost.
  const bool parentLink = ipcSocket.is_open();
  if (parentLink) StartReading(*this);

  // A failing run raises a system error; nothing catches it, so it ends the
  // process. The work guard keeps io running until the teardown stops it,
  // also while nothing is pending (no parent link, no timer armed).
  auto ioWork = boost::asio::make_work_guard(io);
  std::thread ioThread([this] { io.run(); });

  if (parentLink) {
    // Bounded by 10 s; ends early once the parent has identified itself or a
    // stop was requested (a link lost meanwhile requests one).
    const auto deadline = std::chrono::steady_clock::now() + kIdentificationWait;
    MutexLock lock(coreMutex);
    while (!parentIdentified && !stopRequested.load() && lock.WaitUntil(coreCond, deadline)) {
    }
  }

  OpenPlugins(*this);
  if (Identity().getuid() != 0) KeepCapabilities(kCapabilitiesAfterOpen);
  StartAsyncReaders(*this);

  monitorTimer.async_wait(
      [this](const boost::system::error_code& error) { MonitorTick(*this, error); });
  // The table is complete: every save from here on lists these entries, in
  // this order, also while the teardown takes the table apart.
  KeepPluginEntries(*this);
  SaveConfiguration(*this);
  CORE_LOG(25, "successfully started core version %s", version.c_str());

  // Run.
  RunDispatchLoop(*this);

  // Teardown.
  CORE_LOG(25, "stopping core version %s...", version.c_str());
  // The timer belongs to the I/O thread, which the work guard keeps running
  // until the send path is closed below, so a cancel posted there reaches a
  // pending wait.
  boost::asio::post(io, [this] {
    // A tick whose wait has already completed is still queued: it must not
    // re-arm either.
    monitorState.stopped = true;
    monitorTimer.cancel();
  });
  // Every update was handed over by the dispatch loop, which has ended:
  // this applies what is left and writes a change still waiting for its
  // save, before the send drain posted below can stop io.
  boost::asio::post(io, [this] { FinishConfigurationSaves(*this); });
  if (watchdogWait.load()) SleepFully(kWatchdogWaitSeconds);

  RemoveEarlyPlugin(*this);

  const std::string sidePath = (exeDirectory / "plugins" / "LogPI.so").string();
  PluginInfo sideLogPlugin(sidePath, stubEventCallback, clock);
  if (sideLogPlugin.handle != nullptr) sideLogPlugin.Open(1);

  ClosePlugins(*this, sideLogPlugin);

  // Packets accepted until now are still written, within a bound, so that a
  // parent that no longer reads cannot hold the teardown; later sends are
  // refused. FinishSending stops io.
  FinishSending(*this, kSendDrainBound);
  ioThread.join();

  for (auto& packet : sendQueue) std::free(packet.first);
  sendQueue.clear();

  UnloadPlugins(*this, sideLogPlugin);
  sideLogPlugin.Log(100, "Plugins unloaded");
  if (sideLogPlugin.handle != nullptr) {
    sideLogPlugin.Close();
    sideLogPlugin.Unload();
  }
}
