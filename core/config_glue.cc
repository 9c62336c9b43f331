/*
 * Wires the configuration to the core's members and forwards the run sequence's calls to it.
 */
#include "core/config_glue.h"

#include <utility>

#include "core/dvrcore.h"

// Runs while the core is still being constructed: every member named here is declared before
// `configuration`, so it is already built.
config::ConfigurationSources ConfigurationSourcesOf(dvrcore& core) {
  return {core.plugins,
          core.loadErrors,
          [&core] {
            // The parent's identity, as the parent link keeps it.
            ipc::ParentIdentity parent = core.parentLink.Parent();
            // `parent` is this call's own copy, so moving its strings out leaves the link's
            // identity intact for the next call.
            return config::ParentIdentity{std::move(parent.file), std::move(parent.version)};
          },
          core.exePath,
          core.productName,
          core.version,
          core.throttlingEnabled,
          core.logLevels,
          core.defaultLogLevels};
}

void LoadConfiguration(dvrcore& core) { core.configuration.Load(); }

void KeepPluginEntries(dvrcore& core) { core.configuration.KeepPluginEntries(); }

void SaveConfiguration(dvrcore& core) { core.configuration.Save(); }

void QueueConfigurationUpdate(dvrcore& core, std::string delta) {
  core.configuration.QueueUpdate(std::move(delta));
}

void ApplyConfigurationUpdate(dvrcore& core, const std::string& delta) {
  core.configuration.ApplyUpdate(delta);
}

void FinishConfigurationSaves(dvrcore& core) { core.configuration.FinishSaves(); }
