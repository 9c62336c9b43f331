// dvrcore::Start: the run sequence of the process, read top to bottom.
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "core/config_glue.h"
#include "core/dvrcore.h"
#include "core/fatal_signals.h"
#include "core/host_glue.h"
#include "core/privileges.h"
#include "ipc/ipc.h"
#include "monitor/leak_report.h"

namespace {

constexpr int64_t kIdentificationWaitNs = 10'000'000'000;
constexpr int64_t kWatchdogWaitNs = 60'000'000'000;
constexpr auto kSendDrainBound = std::chrono::seconds(1);

}  // namespace

void dvrcore::AwaitIdentification() {
  // Bounded by 10 s; ends early once the parent has identified itself or a
  // stop was requested (a link lost meanwhile requests one).
  const int64_t deadline = clock.SteadyNs() + kIdentificationWaitNs;
  MutexLock lock(coreMutex);
  while (!parentLink.Identified() && !stopRequested.load() &&
         clock.WaitUntil(coreMutex, coreCond, deadline)) {
  }
}

void dvrcore::WatchdogMinute() { SleepFully(clock, kWatchdogWaitNs); }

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
  const bool hasParent = parentLink.IsOpen();
  if (hasParent) parentLink.StartReading();

  // A failing run raises a system error; nothing catches it, so it ends the
  // process. The work guard keeps io running until the teardown stops it,
  // also while nothing is pending (no parent link, no timer armed).
  auto ioWork = boost::asio::make_work_guard(io);
  // Packets from the parent run plugin code on this thread: a stack of its
  // own for the fatal-signal report.
  std::thread ioThread([this] {
    const AlternateSignalStack signalStack;
    io.run();
  });

  if (hasParent) AwaitIdentification();

  OpenPlugins(*this);
  if (Identity().getuid() != 0) KeepCapabilities(kCapabilitiesAfterOpen);
  StartAsyncReaders(*this);

  memoryMonitor.Arm();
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
  // pending wait; a tick whose wait has already completed is still queued,
  // and Stop keeps it from re-arming.
  boost::asio::post(io, [this] { memoryMonitor.Stop(); });
  // Every update was handed over by the dispatch loop, which has ended:
  // this applies what is left and writes a change still waiting for its
  // save, before the send drain posted below can stop io.
  boost::asio::post(io, [this] { FinishConfigurationSaves(*this); });
  if (parentLink.WatchdogWait()) WatchdogMinute();

  // The plugins' names for the summary of what they still hold once all of
  // them are gone: from here on the teardown takes the table apart.
  std::vector<UnloadedPlugin> unloaded;
  for (const PLUGININFO& record : plugins.MainThread()) {
    unloaded.push_back({record.ID(), record.fileName});
  }

  RemoveEarlyPlugin(*this);

  const std::string sidePath = (exeDirectory / "plugins" / "LogPI.so").string();
  PluginInfo sideLogPlugin(sidePath, stubEventCallback, clock, exeDirectory.string());
  if (sideLogPlugin.handle != nullptr) sideLogPlugin.Open(1);

  ClosePlugins(*this, sideLogPlugin);

  // Packets accepted until now are still written, within a bound, so that a
  // parent that no longer reads cannot hold the teardown; later sends are
  // refused. FinishSending stops io.
  parentLink.FinishSending(kSendDrainBound);
  ioThread.join();

  parentLink.FreeUnsent();

  UnloadPlugins(*this, sideLogPlugin);
  // No plugin can release a payload any more: what one holds now, it kept
  // and never released. One line per such plugin, on the console and in the
  // side log plugin's output; the per-payload lines come when the core
  // object is destroyed.
  for (const std::string& line : LeakSummaryLines(unloaded, leakTable.TotalsByHolder())) {
    CORE_LOG(50, "%s", line.c_str());
    sideLogPlugin.Log(50, line);
  }
  sideLogPlugin.Log(100, "Plugins unloaded");
  if (sideLogPlugin.handle != nullptr) {
    sideLogPlugin.Close();
    sideLogPlugin.Unload();
  }
}
