// Configuration: product.xml and core.xml, saving core.xml, configuration
// updates and published documents.
//
// The room's plain code: xml_file.h (the checked parse, the file-name lock,
// the crash-safe load and save), settings.h (the settings as values read
// from and written to documents) and file_system.h (the seam for file
// calls). config.cc is the glue to the core's members.
//
// Threads: LoadConfiguration runs on the main thread; SaveConfiguration on
// the main thread (start-up); QueueConfigurationUpdate on the main thread
// (the dispatch loop); ApplyConfigurationUpdate, the saves it brings and
// FinishConfigurationSaves on the I/O thread; PublishDocument on either.
//
// When core.xml is written: at the start (SaveConfiguration), then once
// shortly (kSaveDelay) after an update changed a level, however many more
// changes come in that time, and at the teardown, before the I/O thread
// stops, when a change still waits. Every published configuration document
// is sent at once, one for each update that changed a level.
#pragma once

#include <tinyxml.h>

#include <chrono>
#include <cstdint>
#include <string>

class dvrcore;

// How long a changed configuration waits for its save.
inline constexpr std::chrono::milliseconds kSaveDelay{100};

// Reads product.xml and core.xml into the core: productName, version,
// throttlingEnabled and logLevels. A core.xml without an Ovix element
// (missing, unreadable, malformed, nested too deep, or well formed without
// one) is logged at level 75 and changes nothing. A companion of core.xml
// that is not a regular file is removed unread, with one line at level 50.
// Never fails.
void LoadConfiguration(dvrcore& core);
// Keeps the entries of the plugin table (ID, file name, load and open
// times, open code) in table order. Every later save lists these, whatever
// the teardown does to the table afterwards; before, a save lists the table
// as it is. Main thread, once the plugins are open.
void KeepPluginEntries(dvrcore& core);
// Writes core.xml (a failure is logged at level 75, "Failed to save config
// %d - %s") and publishes the configuration document, with Product, as an
// event of class 0x100, whether or not the save succeeded.
void SaveConfiguration(dvrcore& core);
// Hands one configuration event's text to the I/O thread, which applies the
// texts in the order they were handed over, a few milliseconds' worth at a
// time so that its timers and the parent link get their turns. Any thread.
void QueueConfigurationUpdate(dvrcore& core, std::string delta);
// Applies one configuration delta (XML text) received as an event: with a
// non-zero Delta, each valid Plugin entry sets logLevels (-1: back to the
// default); when a level changed, the configuration document is published
// and core.xml saved kSaveDelay later (or at once after
// FinishConfigurationSaves). I/O thread.
void ApplyConfigurationUpdate(dvrcore& core, const std::string& delta);
// The teardown's end of saving, before the I/O thread stops: applies the
// updates still handed over, then saves core.xml at once if a change waits.
// I/O thread.
void FinishConfigurationSaves(dvrcore& core);
// Prints `document` compactly and sends it through the event entry point
// as one event of class `eventType` from the core (flags 0x1000010).
void PublishDocument(dvrcore& core, const TiXmlDocument& document, uint32_t eventType);
