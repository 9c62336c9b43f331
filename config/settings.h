// The core's settings as values, read from and written to documents:
// product.xml's identity, core.xml's switch and levels, configuration
// updates, the configuration document the core saves and publishes, and the
// memory status document. Plain code, no core object; any thread.
#pragma once

#include <tinyxml.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "log/log.h"

// product.xml: the first Product element under the root, whatever the
// root's name.
struct ProductIdentity {
  std::optional<std::string> family;
  std::optional<std::string> version;
};
ProductIdentity ReadProduct(const TiXmlDocument& document);

// One level of a level table: its index (bits 16..27 of the ID) and the
// byte to store.
struct LevelSetting {
  uint32_t index;
  int8_t level;
};

// The integer of an attribute's text, read alike on every target: leading
// white space (the C locale's), an optional sign, decimal digits, anything
// after the digits ignored. The number saturates at the signed 64-bit range
// and its low 32 bits are the value (so "2147483648" reads as INT32_MIN and
// "4294967295" as -1). Nothing when no digit follows the optional sign.
std::optional<int32_t> ParseInteger(const char* text);

// Whether an ID may carry a level in core.xml or an update: at least
// 0x40000, bits 24..27 clear, level index 254 or less.
bool ConfigurableId(uint32_t id);

// core.xml as read (every integer through ParseInteger): the throttling
// switch when Memory's Throttling reads as an integer, and the levels of Modules/Module/Plugin in
// document order (LogLevel, or LogLevelDefault when LogLevel is -1; entries that fail the ID or
// level rules are left out). Nothing when there is no Ovix element directly under the document.
struct CoreSettings {
  std::optional<bool> throttling;
  std::vector<LevelSetting> levels;
};
std::optional<CoreSettings> ReadCoreSettings(const TiXmlDocument& document);

// A configuration update: the levels it asks for, in document order, with
// -1 meaning "back to the default". Empty unless the root element has a
// Delta that reads as a non-zero integer.
std::vector<LevelSetting> ReadUpdate(const TiXmlDocument& document);
// Applies those levels to `levels` in order: an entry equal to the current
// byte is skipped; otherwise the byte is stored and, when it is -1, replaced
// by the byte of `defaults` at the same index (atomic loads and stores).
// True when a level changed.
bool ApplyUpdate(const std::vector<LevelSetting>& changes, LogLevelTable& levels,
                 const LogLevelTable& defaults);

// What the configuration document says. Levels are the table bytes as
// signed numbers (0xFF, "not set", is -1).
struct PluginEntry {
  uint32_t id;
  std::string fileName;
  int64_t loadTimeMs;
  int64_t openTimeMs;
  int32_t openCode;
  int8_t logLevel;
  int8_t defaultLogLevel;
};
struct ConfigurationState {
  bool throttlingEnabled = true;
  std::string version;      // the core's
  std::string exeFileName;  // the executable's file name
  int8_t coreLogLevel = -1;
  int8_t coreDefaultLogLevel = -1;
  std::vector<PluginEntry> plugins;  // in table order
  std::string parentFile;            // Library, only when parentVersion is not empty
  std::string parentVersion;
  std::map<std::string, std::string> loadErrors;  // file name -> loader text
};
// Replaces `document` with the configuration document: the declaration
// "<?xml ?>" and Ovix (Delta 0) holding Memory and Modules, in the order
// core.xml has them. No Product.
void BuildConfiguration(const ConfigurationState& state, TiXmlDocument& document);
// Appends Product (Family, Version) to Ovix: the published copy.
void AddProduct(TiXmlDocument& document, const std::string& family, const std::string& version);

// Replaces `document` with the memory status document: "<?xml ?>" and Ovix
// holding Memory with ID (the core's), Throttling (the current state) and
// Time (the low 32 bits of the wall-clock seconds, signed).
void BuildMemoryStatus(bool throttled, int64_t wallSeconds, TiXmlDocument& document);
