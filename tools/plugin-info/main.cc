// plugin-info: what the host will make of one plugin library.
//
//   plugin-info [--verify] [--strict] [--event CLASS FLAGS]...
//               [--feed CLASS FLAGS N [--size BYTES]] [--run-for SECONDS]
//               [--worker-wait SECONDS] LIBRARY
//
// Loads LIBRARY on its own as the host loads a plugin (Load; Open only with
// --feed, which then hands it N events through Write), lets it run a moment,
// takes it down as the host does at shutdown (Close, the worker thread's
// join, Unload, dlclose) and prints the report, the verdicts for each
// --event and the warnings. Run it in the directory the plugin expects as
// its working directory.
//
// Exit code: 0 when the report was printed (with --verify: and the library
// passes), 1 when --verify fails, 2 for a usage error.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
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
      "                        Read, writes: Write), when its worker does not return after\n"
      "                        Close or when it still holds fed payloads after Close\n"
      "  --strict              --verify, and any warning fails it too\n"
      "  --event CLASS FLAGS   say whether an event of CLASS with FLAGS would be delivered to\n"
      "                        the plugin and whether a read request with them would reach it\n"
      "                        (may be repeated)\n"
      "  --feed CLASS FLAGS N  call Open after Load, then hand the plugin N events of CLASS\n"
      "                        with FLAGS through Write as the core's dispatch loop does (the\n"
      "                        first of media frames a key frame, provider 0x00FE0000, a\n"
      "                        payload of its own each, held while the plugin keeps it until\n"
      "                        its release event); report how many were delivered, kept and\n"
      "                        released and how many it still holds after Close\n"
      "  --size BYTES          payload bytes of each fed event (default 1024; 0: none)\n"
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
  bool verify = false, strict = false, sized = false;
  plugininfo::Timing timing;
  std::optional<plugininfo::Feed> feed;
  unsigned long size = plugininfo::Feed{}.size;
  std::vector<std::pair<uint32_t, uint32_t>> events;
  std::string library;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    unsigned long type = 0, flags = 0, count = 0;
    if (arg == "-h" || arg == "--help") {
      Usage(stdout);
      return 0;
    } else if (arg == "--verify") {
      verify = true;
    } else if (arg == "--strict") {
      verify = strict = true;
    } else if (arg == "--feed" && !feed && i + 3 < argc && ParseNumber(argv[i + 1], type) &&
               ParseNumber(argv[i + 2], flags) && ParseNumber(argv[i + 3], count) &&
               type <= UINT32_MAX && flags <= UINT32_MAX && count <= UINT32_MAX) {
      feed = plugininfo::Feed{.eventType = static_cast<uint32_t>(type),
                              .flags = static_cast<uint32_t>(flags),
                              .count = static_cast<uint32_t>(count)};
      i += 3;
    } else if (arg == "--size" && !sized && i + 1 < argc && ParseNumber(argv[i + 1], size) &&
               size <= (1ul << 30)) {
      sized = true;
      ++i;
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
  if (library.empty() || (sized && !feed)) {
    Usage(stderr);
    return 2;
  }
  if (feed) feed->size = static_cast<uint32_t>(size);

  const plugininfo::Inspection inspection = plugininfo::Inspect(library, timing, feed);
  std::string out = plugininfo::Report(inspection);
  for (const auto& [type, flags] : events) out += plugininfo::EventVerdict(inspection, type, flags);
  for (const std::string& warning : plugininfo::Warnings(inspection)) out += warning + "\n";
  int code = 0;
  if (verify) {
    const std::vector<std::string> failures = plugininfo::VerifyFailures(inspection, strict);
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
