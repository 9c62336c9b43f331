// Configuration: product.xml and core.xml, saving core.xml, configuration
// updates and published documents.
//
// Threads: LoadConfiguration and SaveConfiguration run on the main thread;
// ApplyConfigurationUpdate runs on the I/O thread.
#pragma once

#include <string>

class dvrcore;

// Reads product.xml and core.xml into the core. Never fails.
void LoadConfiguration(dvrcore& core);
// Writes core.xml and publishes the configuration document.
void SaveConfiguration(dvrcore& core);
// Applies one configuration delta (XML text) received as an event.
void ApplyConfigurationUpdate(dvrcore& core, const std::string& delta);
