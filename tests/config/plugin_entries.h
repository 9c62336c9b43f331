// The plugin entries of a configuration document as core.xml and the
// published document hold them, for the suites that check what was saved.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/xml_file.h"

namespace configtest {

// The attributes of each Plugin element under Modules/Module of `text`, by
// name, in document order; the core's own entry (Filename "core") is left
// out. Nothing when the text does not parse.
inline std::optional<std::vector<std::map<std::string, std::string>>> PluginEntries(
    const std::string& text) {
  XmlDocument document;
  if (!document.Parse(text)) return std::nullopt;
  std::vector<std::map<std::string, std::string>> entries;
  const TiXmlElement* module = TiXmlHandle(document.tree().RootElement())
                                   .FirstChild("Modules")
                                   .FirstChild("Module")
                                   .ToElement();
  for (const TiXmlElement* plugin = module ? module->FirstChildElement("Plugin") : nullptr;
       plugin != nullptr; plugin = plugin->NextSiblingElement("Plugin")) {
    std::map<std::string, std::string> attributes;
    for (const TiXmlAttribute* a = plugin->FirstAttribute(); a != nullptr; a = a->Next()) {
      attributes[a->Name()] = a->Value();
    }
    if (attributes["Filename"] == "core") continue;
    entries.push_back(std::move(attributes));
  }
  return entries;
}

}  // namespace configtest
