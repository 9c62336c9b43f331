/*
 * Turns settings documents into plain values and values back into documents, keeping no state
 * between calls. Both level readers share one walk over the Plugin elements and one check of ID
 * and level, so the indexes they return are used on the level tables without another check. A
 * settings read resolves level -1 itself, while an update carries it along until ApplyUpdate looks
 * up the default. AddProduct must follow BuildConfiguration, which empties the document and
 * creates the Ovix element that Product goes into.
 */
#include "config/settings.h"

#include "plugin_api/dvr_plugin.h"

namespace {

constexpr int kCoreId = static_cast<int32_t>(DVR_ID_CORE);  // -2147483648 as written
constexpr int kFailedOpenCode = 79;
constexpr uint32_t kLowestConfigurableId = 0x40000;

// The parent takes ownership of the new element, so the returned pointer is valid only as long as
// the parent's tree.
TiXmlElement* Append(TiXmlNode& parent, const char* name) {
  return parent.LinkEndChild(new TiXmlElement(name))->ToElement();
}

void SetPlugin(TiXmlElement& plugin, int id, const std::string& fileName, int loadTimeMs,
               int openTimeMs, int openCode, int logLevel, int defaultLogLevel) {
  plugin.SetAttribute("ID", id);
  plugin.SetAttribute("Filename", fileName);
  plugin.SetAttribute("Opened", 1);
  plugin.SetAttribute("LoadTimeMs", loadTimeMs);
  plugin.SetAttribute("OpenTimeMs", openTimeMs);
  plugin.SetAttribute("OpenCode", openCode);
  plugin.SetAttribute("LogLevel", logLevel);
  plugin.SetAttribute("LogLevelDefault", defaultLogLevel);
}

// The low 32 bits of a millisecond count, as the file writes it.
int32_t Low32(int64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

void StartDocument(TiXmlDocument& document) {
  // Clearing first lets a caller reuse a document without the old tree staying in front of the new
  // one.
  document.Clear();
  document.LinkEndChild(new TiXmlDeclaration("", "", ""));
}

// Each Plugin element of Modules/Module/Plugin, in document order.
template <typename F>
void ForEachPlugin(const TiXmlElement& root, F&& visit) {
  const TiXmlElement* modules = root.FirstChildElement("Modules");
  if (modules == nullptr) return;
  for (const TiXmlElement* module = modules->FirstChildElement("Module"); module != nullptr;
       module = module->NextSiblingElement("Module")) {
    for (const TiXmlElement* plugin = module->FirstChildElement("Plugin"); plugin != nullptr;
         plugin = plugin->NextSiblingElement("Plugin")) {
      visit(*plugin);
    }
  }
}

// The attribute `name` of `element` as an integer; nothing when it is
// absent or does not read as one.
std::optional<int32_t> IntAttribute(const TiXmlElement& element, const char* name) {
  return ParseInteger(element.Attribute(name));
}

// ID and LogLevel of a Plugin element when both read as integers and pass
// the rules.
bool ReadLevelEntry(const TiXmlElement& plugin, uint32_t& index, int& level) {
  const std::optional<int32_t> id = IntAttribute(plugin, "ID");
  const std::optional<int32_t> read = IntAttribute(plugin, "LogLevel");
  // On failure `level` may already be written or not, and `index` is untouched, so callers use
  // neither unless the result is true.
  if (!id || !read) return false;
  level = *read;
  if (!ConfigurableId(static_cast<uint32_t>(*id)) || level < -1 || level > 100) return false;
  index = DVR_LEVEL_INDEX(static_cast<uint32_t>(*id));
  return true;
}

}  // namespace

// Reads leading blanks, a sign and digits, and ignores what follows: "12abc" gives 12. The value
// is held within 64 bits and then cut to its low 32, so "4294967297" gives 1. A positive number
// too large for 64 bits ends as 2^63 - 1, whose low half reads as -1; a negative one ends as -2^63
// and gives 0.
std::optional<int32_t> ParseInteger(const char* text) {
  if (text == nullptr) return std::nullopt;
  const char* at = text;
  while (*at == ' ' || (*at >= '\t' && *at <= '\r')) ++at;
  const bool negative = *at == '-';
  if (*at == '-' || *at == '+') ++at;
  if (*at < '0' || *at > '9') return std::nullopt;
  // The magnitude, held at the largest the sign allows once it gets there.
  const uint64_t largest = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t magnitude = 0;
  for (; *at >= '0' && *at <= '9'; ++at) {
    const auto digit = static_cast<uint64_t>(*at - '0');
    // The test comes before the multiplication, which could wrap. Once the magnitude equals
    // `largest`, further digits leave it there.
    magnitude = magnitude > (largest - digit) / 10 ? largest : magnitude * 10 + digit;
  }
  // Two's complement: the low 32 bits of the signed 64-bit value.
  const uint64_t bits = negative ? ~magnitude + 1 : magnitude;
  return static_cast<int32_t>(static_cast<uint32_t>(bits));
}

bool ConfigurableId(uint32_t id) {
  // 0x40000 passes the first two tests; 0x41000000 fails the second because bit 24 is set. The
  // index test is what keeps later table accesses in bounds.
  return id >= kLowestConfigurableId && (id & 0x0F000000u) == 0 &&
         DVR_LEVEL_INDEX(id) < DVR_LEVEL_TABLE_SIZE;
}

ProductIdentity ReadProduct(const TiXmlDocument& document) {
  // An absent attribute leaves its field without a value, which tells the caller to keep what it
  // has; an attribute that is present but empty does set the field.
  ProductIdentity identity;
  const TiXmlElement* root = document.RootElement();
  const TiXmlElement* product = root != nullptr ? root->FirstChildElement("Product") : nullptr;
  if (product == nullptr) return identity;
  if (const char* family = product->Attribute("Family")) identity.family = family;
  if (const char* version = product->Attribute("Version")) identity.version = version;
  return identity;
}

std::optional<CoreSettings> ReadCoreSettings(const TiXmlDocument& document) {
  const TiXmlElement* ovix = document.FirstChildElement("Ovix");
  // No value means there was no Ovix element; an Ovix without usable entries still returns
  // settings, with nothing set in them.
  if (ovix == nullptr) return std::nullopt;
  CoreSettings settings;
  if (const TiXmlElement* memory = ovix->FirstChildElement("Memory")) {
    if (const std::optional<int32_t> throttling = IntAttribute(*memory, "Throttling")) {
      settings.throttling = *throttling != 0;
    }
  }
  ForEachPlugin(*ovix, [&](const TiXmlElement& plugin) {
    uint32_t index = 0;
    int level = 0;
    if (!ReadLevelEntry(plugin, index, level)) return;
    // With LogLevel -1 and LogLevelDefault 50 the stored level is 50, and a default of 300 is
    // stored as 44. When both are -1 or the default is missing, -1 itself is stored.
    const int fallback = IntAttribute(plugin, "LogLevelDefault").value_or(-1);
    // LogLevelDefault has no range: its low eight bits are stored.
    const int chosen = level != -1 ? level : fallback;
    settings.levels.push_back({index, static_cast<int8_t>(static_cast<uint8_t>(chosen))});
  });
  return settings;
}

std::vector<LevelSetting> ReadUpdate(const TiXmlDocument& document) {
  std::vector<LevelSetting> changes;
  const TiXmlElement* root = document.FirstChildElement();
  // The root may have any name, but Delta must read as non-zero. Documents from BuildConfiguration
  // carry Delta 0, so one that comes back as an update changes nothing.
  if (root == nullptr || IntAttribute(*root, "Delta").value_or(0) == 0) return changes;
  ForEachPlugin(*root, [&](const TiXmlElement& plugin) {
    uint32_t index = 0;
    int level = 0;
    if (ReadLevelEntry(plugin, index, level))
      changes.push_back({index, static_cast<int8_t>(level)});
  });
  return changes;
}

bool ApplyUpdate(const std::vector<LevelSetting>& changes, LogLevelTable& levels,
                 const LogLevelTable& defaults) {
  bool changed = false;
  for (const LevelSetting& setting : changes) {
    std::atomic<int8_t>& level = levels[setting.index];
    // Entries equal to the current level do not count, so an update that repeats known levels
    // returns false and brings no publishing or save. With level 50 and default 30, a setting of
    // -1 stores 30 and returns true. When an index occurs twice, the later entry wins.
    if (level.load() == setting.level) continue;
    level.store(setting.level);
    // -1 asks for the plugin's default.
    if (level.load() == -1) level.store(defaults[setting.index].load());
    changed = true;
  }
  return changed;
}

void BuildConfiguration(const ConfigurationState& state, TiXmlDocument& document) {
  StartDocument(document);
  TiXmlElement* ovix = Append(document, "Ovix");
  ovix->SetAttribute("Delta", 0);
  TiXmlElement* memory = Append(*ovix, "Memory");
  memory->SetAttribute("ID", kCoreId);
  memory->SetAttribute("Throttling", state.throttlingEnabled ? 1 : 0);

  // Built on the stack and copied into the document at the end. `core` points into this local
  // tree, so whatever is added through it must come before that copy.
  TiXmlElement modules("Modules");
  TiXmlElement* core = Append(modules, "Module");
  core->SetAttribute("ID", kCoreId);
  core->SetAttribute("Name", "Core");
  core->SetAttribute("Version", state.version);
  // The core's own entry comes first, with zero times, and adds nothing to the totals.
  SetPlugin(*Append(*core, "Plugin"), kCoreId, state.exeFileName, 0, 0, 0, state.coreLogLevel,
            state.coreDefaultLogLevel);

  uint32_t totalLoad = 0, totalOpen = 0;  // wrapping 32-bit sums
  for (const PluginEntry& entry : state.plugins) {
    const int32_t load = Low32(entry.loadTimeMs), open = Low32(entry.openTimeMs);
    // Unsigned addition wraps where signed addition would be undefined: 2147483647 plus 1 is
    // written as -2147483648.
    totalLoad += static_cast<uint32_t>(load);
    totalOpen += static_cast<uint32_t>(open);
    SetPlugin(*Append(*core, "Plugin"), static_cast<int32_t>(entry.id), entry.fileName, load, open,
              entry.openCode, entry.logLevel, entry.defaultLogLevel);
  }
  modules.SetAttribute("TotalLoadTimeMs", static_cast<int32_t>(totalLoad));
  modules.SetAttribute("TotalOpenTimeMs", static_cast<int32_t>(totalOpen));

  // The version alone decides: a parent that gave a file name but no version gets no Library
  // element.
  if (!state.parentVersion.empty()) {
    TiXmlElement* library = Append(*core, "Library");
    library->SetAttribute("Name", "rovazer");
    library->SetAttribute("Filename", state.parentFile);
    library->SetAttribute("Version", state.parentVersion);
  }
  int ordinal = 0;
  for (const auto& [fileName, error] : state.loadErrors) {
    // Ordinals start at 1 and follow the map's file name order, so they can shift when another
    // library fails. Being far below kLowestConfigurableId, they are skipped when the file is read
    // back as level settings.
    ++ordinal;
    TiXmlElement* failed = Append(modules, "Module");
    failed->SetAttribute("ID", ordinal);
    failed->SetAttribute("Name", fileName);
    failed->SetAttribute("Version", error);
    // The failed library's Plugin entry goes under the core's Module, while its own Module holds
    // just the name and, as Version, the error text.
    SetPlugin(*Append(*core, "Plugin"), ordinal, fileName, 0, 0, kFailedOpenCode, -1, -1);
  }
  // InsertEndChild copies the element. LinkEndChild would take ownership of this stack object and
  // later delete it.
  ovix->InsertEndChild(modules);
}

void AddProduct(TiXmlDocument& document, const std::string& family, const std::string& version) {
  TiXmlElement* ovix = document.FirstChildElement("Ovix");
  // Does nothing without an Ovix element. Each call appends another Product, so call it once per
  // built document; Save calls it after writing core.xml, which keeps Product out of the file.
  if (ovix == nullptr) return;
  TiXmlElement* product = Append(*ovix, "Product");
  product->SetAttribute("Family", family);
  product->SetAttribute("Version", version);
}

void BuildMemoryStatus(bool throttled, int64_t wallSeconds, TiXmlDocument& document) {
  StartDocument(document);
  TiXmlElement* memory = Append(*Append(document, "Ovix"), "Memory");
  memory->SetAttribute("ID", kCoreId);
  memory->SetAttribute("Throttling", throttled ? 1 : 0);
  // Seconds beyond 2147483647 turn negative: 2147483648 is written as -2147483648.
  memory->SetAttribute("Time", Low32(wallSeconds));
}
