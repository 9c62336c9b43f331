// Configuration: product.xml and core.xml, saving core.xml, configuration
// updates and published documents.
//
// The room's plain code: xml_file.h (the checked parse, the file-name lock,
// the crash-safe load and save), settings.h (the settings as values read
// from and written to documents) and file_system.h (the seam for file
// calls). config.cc is the glue to the core's members.
//
// Threads: LoadConfiguration runs on the main thread; SaveConfiguration on
// the main thread (start-up) and the I/O thread (updates), possibly at once;
// ApplyConfigurationUpdate on the I/O thread; PublishDocument on either.
#pragma once

#include <tinyxml.h>

#include <cstdint>
#include <string>

class dvrcore;

// Reads product.xml and core.xml into the core: productName, version,
// throttlingEnabled and logLevels. A core.xml without an Ovix element
// (missing, unreadable, malformed, nested too deep, or well formed without
// one) is logged at level 75 and changes nothing. A companion of core.xml
// that is not a regular file is removed unread, with one line at level 50.
// Never fails.
void LoadConfiguration(dvrcore& core);
// Writes core.xml (a failure is logged at level 75, "Failed to save config
// %d - %s") and publishes the configuration document, with Product, as an
// event of class 0x100, whether or not the save succeeded.
void SaveConfiguration(dvrcore& core);
// Applies one configuration delta (XML text) received as an event: with a
// non-zero Delta, each valid Plugin entry sets logLevels (-1: back to the
// default); when a level changed, core.xml is saved and published again.
void ApplyConfigurationUpdate(dvrcore& core, const std::string& delta);
// Prints `document` compactly and sends it through the event entry point
// as one event of class `eventType` from the core (flags 0x1000010).
void PublishDocument(dvrcore& core, const TiXmlDocument& document, uint32_t eventType);
