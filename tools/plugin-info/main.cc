// plugin-info: what the host will make of one plugin library.
//
//   plugin-info [--verify] [--event CLASS FLAGS]... [--run-for SECONDS]
//               [--worker-wait SECONDS] LIBRARY
//
// Loads LIBRARY on its own as the host loads a plugin (Load, never Open),
// lets it run a moment, takes it down as the host does at shutdown (Close,
// the worker thread's join, Unload, dlclose) and prints the report, the verdicts for each
// --event and the warnings. Run it in the directory the plugin expects as
// its working directory.
//
// Exit code: 0 when the report was printed (with --verify: and the library
// passes), 1 when --verify fails, 2 for a usage error.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "tools/plugin-info/inspection.h"

namespace {

void Usage(FILE* out) {
  std::fputs(
      "usage: plugin-info [options] LIBRARY\n"
      "  --verify              exit with 1 when the host would reject LIBRARY, when it lacks\n"
      "                        an entry point its flags ask for (worker thread: IOCTL, reads:\n"
      "                        Read, writes: Write) or when its worker does not return after\n"
      "                        Close\n"
      "  --event CLASS FLAGS   say whether an event of CLASS with FLAGS would be delivered to\n"
      "                        the plugin and whether a read request with them would reach it\n"
      "                        (may be repeated)\n"
      "  --run-for SECONDS     how long the plugin runs between Load and Close (default\n"
      "                        0.3); what it sends meanwhile is listed and checked too\n"
      "  --worker-wait SECONDS how long to wait for IOCTL code 1 to return after Close\n"
      "                        (default 10)\n",
      out);
}

bool ParseNumber(const char* text, unsigned long& value) {
  char* end = nullptr;
  value = std::strtoul(text, &end, 0);
  return end != text && *end == '\0';
}

bool ParseSeconds(const char* text, std::chrono::milliseconds& value) {
  char* end = nullptr;
  const double seconds = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(seconds >= 0 && seconds < 1e6)) return false;
  value = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool verify = false;
  plugininfo::Timing timing;
  std::vector<std::pair<uint32_t, uint32_t>> events;
  std::string library;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    unsigned long type = 0, flags = 0;
    if (arg == "-h" || arg == "--help") {
      Usage(stdout);
      return 0;
    } else if (arg == "--verify") {
      verify = true;
    } else if (arg == "--event" && i + 2 < argc && ParseNumber(argv[i + 1], type) &&
               ParseNumber(argv[i + 2], flags)) {
      events.emplace_back(static_cast<uint32_t>(type), static_cast<uint32_t>(flags));
      i += 2;
    } else if (arg == "--run-for" && i + 1 < argc && ParseSeconds(argv[i + 1], timing.runFor)) {
      ++i;
    } else if (arg == "--worker-wait" && i + 1 < argc &&
               ParseSeconds(argv[i + 1], timing.workerWait)) {
      ++i;
    } else if (library.empty() && !arg.empty() && arg[0] != '-') {
      library = arg;
    } else {
      Usage(stderr);
      return 2;
    }
  }
  if (library.empty()) {
    Usage(stderr);
    return 2;
  }

  const plugininfo::Inspection inspection = plugininfo::Inspect(library, timing);
  std::string out = plugininfo::Report(inspection);
  for (const auto& [type, flags] : events) out += plugininfo::EventVerdict(inspection, type, flags);
  for (const std::string& warning : plugininfo::Warnings(inspection)) out += warning + "\n";
  int code = 0;
  if (verify) {
    const std::vector<std::string> failures = plugininfo::VerifyFailures(inspection);
    for (const std::string& failure : failures) out += "verify: failed: " + failure + "\n";
    if (failures.empty()) out += "verify: passed\n";
    code = failures.empty() ? 0 : 1;
  }
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
  // A worker thread still inside the library may call back at any time: end
  // without static destructors.
  if (!inspection.workerReturned) std::_Exit(code);
  return code;
}
