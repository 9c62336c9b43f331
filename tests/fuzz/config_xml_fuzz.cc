// XML as the core reads it. The input is both core.xml as the core loads it
// at start and a configuration update as it applies one:
//  - core.xml: LoadXmlFile reads the input through the file seam (the checks
//    before the parser, then TinyXML); the document is read as core.xml's
//    schema and stored into a level table as LoadConfiguration does, and as
//    product.xml's;
//  - the update: the text parsed by XmlDocument::Parse (the tree of the load
//    when that saw the same text, i.e. without a '\r'), read as an update
//    and applied to level tables by ApplyUpdate; when a level changed, the
//    document the save writes is built from the tables, printed as the file
//    shows it and read back as the next start reads core.xml.
// Checked: a failed parse leaves an empty tree with its error set; a
// document nested deeper than the limit never parses; every level read has
// an index inside the table and a level the rules allow; an update changes
// only the indexes it names, each to its level or to the default, and says
// so; the saved file gives back every level of the tables (a level not set
// as the default it is saved with).
#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "config/file_system.h"
#include "config/settings.h"
#include "config/xml_store.h"
#include "core/version.h"
#include "tests/fuzz/check.h"

namespace {

const std::string* currentText = nullptr;

// core.xml is the input; its companion file is not there.
int ReadInput(const char* path, std::string& text) {
  if (std::strcmp(path, "core.xml") != 0) return ENOENT;
  text = *currentText;
  return 0;
}

int RenameNothing(const char*, const char*) { return 0; }
// core.xml is no symbolic link, and nothing else is there.
int NoLink(const char*, std::string&) { return EINVAL; }
int NothingThere(const char*, mode_t&) { return ENOENT; }

// Whether `node` or a node below it is an element deeper than `limit`.
bool Deeper(const TiXmlNode& node, int depth, int limit) {
  if (node.ToElement() != nullptr && ++depth > limit) return true;
  for (const TiXmlNode* child = node.FirstChild(); child != nullptr; child = child->NextSibling()) {
    if (Deeper(*child, depth, limit)) return true;
  }
  return false;
}

// What every parse promises: an error and an empty tree, or a tree within
// the nesting limit.
void CheckParsed(const XmlDocument& document, bool parsed) {
  FUZZ_CHECK(parsed != document.Error());
  if (!parsed) {
    FUZZ_CHECK(document.tree().FirstChild() == nullptr);
  } else {
    FUZZ_CHECK(!Deeper(document.tree(), 0, kMaxXmlDepth));
  }
}

void LoadCoreXml(const XmlDocument& document) {
  LogLevelTable levels;
  InitLevelTable(levels);
  if (const std::optional<CoreSettings> settings = ReadCoreSettings(document.tree())) {
    for (const LevelSetting& setting : settings->levels) {
      FUZZ_CHECK(setting.index < levels.size());
      levels[setting.index].store(setting.level);
    }
  }
  ReadProduct(document.tree());
}

void ApplyAndSave(const XmlDocument& document) {
  const std::vector<LevelSetting> changes = ReadUpdate(document.tree());
  // The core's start values; defaults that differ from index to index, some
  // not set.
  LogLevelTable levels, defaults, before;
  InitLevelTable(levels);
  for (size_t i = 0; i < defaults.size(); ++i) {
    defaults[i].store(static_cast<int8_t>(i % 3 == 0 ? -1 : i % 101));
    before[i].store(levels[i].load());
  }
  const bool changed = ApplyUpdate(changes, levels, defaults);

  std::set<uint32_t> named;
  for (const LevelSetting& setting : changes) {
    FUZZ_CHECK(setting.index < levels.size());
    FUZZ_CHECK(setting.level >= -1 && setting.level <= 100);
    named.insert(setting.index);
  }
  bool differs = false;
  for (uint32_t i = 0; i < levels.size(); ++i) {
    const int8_t now = levels[i].load();
    if (now == before[i].load()) continue;
    differs = true;
    FUZZ_CHECK(named.count(i) == 1);
    FUZZ_CHECK((now >= 0 && now <= 100) || now == defaults[i].load());
  }
  FUZZ_CHECK(!differs || changed);
  if (!changed) return;

  // The save after the update, and the next start's read of it. A plugin
  // ID for each index named (bit 30 keeps it configurable for any index);
  // the core's own entry is index 0.
  ConfigurationState state;
  state.version = kCoreVersion;
  state.exeFileName = "core";
  state.coreLogLevel = levels[0].load();
  state.coreDefaultLogLevel = defaults[0].load();
  for (const uint32_t index : named) {
    if (index == 0) continue;
    state.plugins.push_back({0x40000000u | index << 16, "plugin.so", 1, 2, 0, levels[index].load(),
                             defaults[index].load()});
  }
  XmlDocument saved;
  BuildConfiguration(state, saved.tree());
  XmlDocument reread;
  FUZZ_CHECK(reread.Parse(PrintIndented(saved.tree())));
  const std::optional<CoreSettings> settings = ReadCoreSettings(reread.tree());
  FUZZ_CHECK(settings.has_value());
  LogLevelTable loaded;
  InitLevelTable(loaded);
  for (const LevelSetting& setting : settings->levels) loaded[setting.index].store(setting.level);
  const auto reads = [&](uint32_t index) {
    return levels[index].load() != -1 ? levels[index].load() : defaults[index].load();
  };
  FUZZ_CHECK(loaded[0].load() == reads(0));
  for (const uint32_t index : named) FUZZ_CHECK(loaded[index].load() == reads(index));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool installed = [] {
    Files().read = ReadInput;
    Files().rename = RenameNothing;
    Files().readLink = NoLink;
    Files().type = NothingThere;
    return true;
  }();
  (void)installed;
  const std::string text(reinterpret_cast<const char*>(data), size);
  currentText = &text;

  XmlDocument file;
  CheckParsed(file, LoadXmlFile(file, "core.xml"));
  LoadCoreXml(file);

  if (text.find('\r') == std::string::npos) {
    ApplyAndSave(file);
  } else {
    XmlDocument update;
    CheckParsed(update, update.Parse(text));
    ApplyAndSave(update);
  }
  return 0;
}
