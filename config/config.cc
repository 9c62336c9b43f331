// Configuration files: filled in by the configuration work. Until then the
// core runs on its built-in defaults and writes no core.xml.
#include "config/config.h"

#include "core/dvrcore.h"

void LoadConfiguration(dvrcore&) {}
void SaveConfiguration(dvrcore&) {}
void ApplyConfigurationUpdate(dvrcore&, const std::string&) {}
