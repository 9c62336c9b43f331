// The configuration room's connection to the core object: the sources its
// documents read, taken from the core's members, and the run sequence's
// names for the room's operations on the core's config::Configuration
// (config/config.h says what each does and on which thread).
#pragma once

#include <string>

#include "config/config.h"

class dvrcore;

// The core's members the configuration reads and writes. Called once, by
// the core's constructor, for its configuration member.
config::ConfigurationSources ConfigurationSourcesOf(dvrcore& core);

void LoadConfiguration(dvrcore& core);
void KeepPluginEntries(dvrcore& core);
void SaveConfiguration(dvrcore& core);
void QueueConfigurationUpdate(dvrcore& core, std::string delta);
void ApplyConfigurationUpdate(dvrcore& core, const std::string& delta);
void FinishConfigurationSaves(dvrcore& core);
