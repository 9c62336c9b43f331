// stand-in-parent: a parent daemon for the core, for people and tests.
//
// It does what the core expects of its parent: creates a sequenced-packet
// socket pair, starts the core as its child with the number of the core's
// end as its argument, sends the identification packet, prints every packet
// the plugins send to it through the core (a header decoded, see Decoder),
// sends packets to plugins, and ends the core with a stop packet (or closes
// the link instead, to show the one-minute pause). It speaks the link's packet format through the
// SDK's header for parents, dvr_parent.h; it shares no code with the core.
//
//   stand-in-parent [options] -- CORE [ARGUMENTS...]
//
// Packets to send, one a line, on standard input, in a --send file or as
// the value of --packet:
//   TARGET TYPE TEXT...   a packet whose payload is TEXT (TARGET and TYPE in
//                         hex or decimal; TARGET's bits 20..31 select the
//                         plugin by level index: 0x00400000 is the plugin
//                         with ID 0x0004xxxx; TEXT may be empty). Its fourth
//                         word, the tag, is the packet's number: 1 for the
//                         first one sent.
//   stop                  the stop packet (type 8)
//   close                 close the link
//   sleep MS              wait before the next line (--send files)
//   # ...                 a comment
#include <dvr/dvr_parent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string directory;
  std::string name = "stand-in-parent";
  std::string version = "1.0";
  bool background = false;
  bool identify = true;
  int fd = 3;
  double runFor = -1;      // seconds until the stop packet; < 0: until Ctrl-C or "stop"
  double closeAfter = -1;  // seconds until the link is closed instead
  std::string sendFile;
  std::vector<std::string> packets;  // --packet lines, sent after identifying
  bool hex = false;
  std::string user;      // the parent becomes this user once the core is started
  std::string coreUser;  // the core is started as this user
  bool quiet = false;
  std::vector<std::string> command;
};

void Usage(FILE* out) {
  std::fputs(
      "usage: stand-in-parent [options] -- CORE [ARGUMENTS...]\n"
      "  --dir DIR            the core's working directory (default: this one)\n"
      "  --name NAME          the parent's file name in the identification\n"
      "  --version VERSION    the parent's version in the identification\n"
      "  --background         identify with \"Background:true\" (the core prints nothing)\n"
      "  --no-identify        send no identification packet\n"
      "  --fd N               descriptor number of the core's end (default 3)\n"
      "  --run-for SECONDS    send the stop packet after SECONDS\n"
      "  --close-after SECONDS  close the link after SECONDS instead (the core then\n"
      "                       waits one minute before its teardown, unless the stop\n"
      "                       packet was sent first)\n"
      "  --send FILE          send the packets listed in FILE after identifying\n"
      "  --packet LINE        send the packet of LINE (\"TARGET TYPE [TEXT]\") after\n"
      "                       identifying, before a --send file; may be repeated\n"
      "  --hex                also print the bytes of every packet the core sends\n"
      "  --user USER          once the core is started, become USER before it goes on\n"
      "  --core-user USER     start the core itself as USER\n"
      "  --quiet              do not print the packets the core sends\n"
      "Standard input: lines \"TARGET TYPE TEXT...\", \"stop\", \"close\". A packet's tag\n"
      "(fourth word) is its number, 1 for the first. Ctrl-C sends the stop packet.\n"
      "The exit code is the core's.\n"
      "Example: --packet \"0x01000000 0x20\" asks the sample camera for its counters.\n",
      out);
}

bool ParseOptions(int argc, char** argv, Options& options) {
  int i = 1;
  auto value = [&](const char* option) -> const char* {
    if (i + 1 >= argc) {
      std::fprintf(stderr, "stand-in-parent: %s needs a value\n", option);
      return nullptr;
    }
    return argv[++i];
  };
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* v = nullptr;
    if (arg == "--") {
      for (++i; i < argc; ++i) options.command.emplace_back(argv[i]);
      break;
    } else if (arg == "-h" || arg == "--help") {
      Usage(stdout);
      std::exit(0);
    } else if (arg == "--background") {
      options.background = true;
    } else if (arg == "--no-identify") {
      options.identify = false;
    } else if (arg == "--quiet") {
      options.quiet = true;
    } else if (arg == "--hex") {
      options.hex = true;
    } else if (arg == "--dir" || arg == "--name" || arg == "--version" || arg == "--fd" ||
               arg == "--run-for" || arg == "--close-after" || arg == "--send" || arg == "--user" ||
               arg == "--core-user" || arg == "--packet") {
      if ((v = value(arg.c_str())) == nullptr) return false;
      if (arg == "--dir") options.directory = v;
      if (arg == "--name") options.name = v;
      if (arg == "--version") options.version = v;
      if (arg == "--fd") options.fd = std::atoi(v);
      if (arg == "--run-for") options.runFor = std::atof(v);
      if (arg == "--close-after") options.closeAfter = std::atof(v);
      if (arg == "--send") options.sendFile = v;
      if (arg == "--user") options.user = v;
      if (arg == "--core-user") options.coreUser = v;
      if (arg == "--packet") options.packets.emplace_back(v);
    } else {
      std::fprintf(stderr, "stand-in-parent: unknown option %s\n", arg.c_str());
      return false;
    }
  }
  if (options.command.empty()) {
    std::fputs("stand-in-parent: no core command after --\n", stderr);
    return false;
  }
  if (options.fd < 3) {
    std::fputs("stand-in-parent: --fd must be 3 or more\n", stderr);
    return false;
  }
  return true;
}

// Becomes `name`: its groups, its group, its user. False with a message.
bool BecomeUser(const std::string& name) {
  const passwd* entry = getpwnam(name.c_str());
  if (entry == nullptr) {
    std::fprintf(stderr, "stand-in-parent: no user %s\n", name.c_str());
    return false;
  }
  if (initgroups(entry->pw_name, entry->pw_gid) != 0 || setgid(entry->pw_gid) != 0 ||
      setuid(entry->pw_uid) != 0) {
    std::fprintf(stderr, "stand-in-parent: cannot become %s: %s\n", name.c_str(),
                 std::strerror(errno));
    return false;
  }
  return true;
}

std::string MakePacket(uint32_t target, uint32_t type, const std::string& payload,
                       uint32_t tag = 0) {
  const DvrPacketHeader header{static_cast<uint32_t>(DVR_PACKET_HEADER_SIZE + payload.size()),
                               target, type, tag};
  std::string packet(DVR_PACKET_HEADER_SIZE, '\0');
  DvrPutPacketHeader(reinterpret_cast<uint8_t*>(packet.data()), &header);
  return packet + payload;
}

// Bytes for the terminal: printable ASCII as is, the rest as '.'.
std::string Printable(const uint8_t* data, size_t size) {
  std::string text;
  for (size_t i = 0; i < size; ++i) text += (data[i] >= 32 && data[i] < 127) ? data[i] : '.';
  return text;
}

// Bytes as hex lines: offset, 16 bytes, their printable form.
std::string HexLines(const uint8_t* data, size_t size) {
  std::string lines;
  char text[32];
  for (size_t at = 0; at < size; at += 16) {
    std::snprintf(text, sizeof text, "  %06zx ", at);
    lines += text;
    for (size_t i = at; i < at + 16; ++i) {
      if (i < size) std::snprintf(text, sizeof text, " %02x", data[i]);
      lines += i < size ? text : "   ";
    }
    lines += "  " + Printable(data + at, std::min<size_t>(16, size - at)) + "\n";
  }
  return lines;
}

// What the records from the core say. A plugin's packet is its own bytes;
// when it begins with a header of this format (its length the whole packet),
// the header is decoded. The core sends at most 65,536 bytes a record, so a
// record of that size whose header declares more is the first of several,
// and the records after it are the packet's rest, with no header of their
// own.
class Decoder {
 public:
  // The lines to print for one record.
  std::string Record(const uint8_t* data, size_t size, bool hex) {
    std::string line;
    char text[160];
    if (left_ > 0 && size <= left_) {
      const uint32_t from = declared_ - left_;
      left_ -= static_cast<uint32_t>(size);
      std::snprintf(text, sizeof text,
                    "parent: record %u of a packet of %u bytes: bytes %u..%zu%s: ", ++records_,
                    declared_, from, from + size - 1, left_ == 0 ? ", the last" : "");
      line = text + Printable(data, size);
    } else {
      left_ = 0;
      const DvrPacketHeader header =
          DvrGetPacketHeader(size >= DVR_PACKET_HEADER_SIZE ? data : kNoHeader);
      const bool whole = size >= DVR_PACKET_HEADER_SIZE && header.length == size;
      const bool first = size == DVR_PACKET_MAX_LENGTH && header.length > size;
      if (whole || first) {
        std::snprintf(text, sizeof text,
                      "parent: packet of %u bytes%s: length %u target 0x%08x type 0x%x tag "
                      "0x%x: ",
                      header.length, first ? " in several records, record 1 of 65536 bytes" : "",
                      header.length, header.target, header.type, header.tag);
        line = text + Printable(data + DVR_PACKET_HEADER_SIZE, size - DVR_PACKET_HEADER_SIZE);
        if (first) {
          declared_ = header.length;
          left_ = header.length - static_cast<uint32_t>(size);
          records_ = 1;
        }
      } else {
        std::snprintf(text, sizeof text, "parent: packet of %zu bytes, no header: ", size);
        line = text + Printable(data, size);
      }
    }
    line += "\n";
    if (hex) line += HexLines(data, size);
    return line;
  }

 private:
  static constexpr uint8_t kNoHeader[DVR_PACKET_HEADER_SIZE] = {};
  uint32_t declared_ = 0;  // the length of the packet whose rest is still coming
  uint32_t left_ = 0;      // its bytes not yet received
  uint32_t records_ = 0;   // its records so far
};

int signalPipe[2] = {-1, -1};

void OnSignal(int signal) {
  const char byte = static_cast<char>(signal);
  ssize_t ignored = write(signalPipe[1], &byte, 1);
  (void)ignored;
}

class Parent {
 public:
  explicit Parent(const Options& options) : options_(options) {}

  int Run() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
      std::perror("stand-in-parent: socketpair");
      return 125;
    }
    int go[2];  // the core waits on it until the parent is ready
    if (pipe2(go, O_CLOEXEC) != 0 || pipe2(signalPipe, O_CLOEXEC) != 0) {
      std::perror("stand-in-parent: pipe");
      return 125;
    }
    child_ = fork();
    if (child_ < 0) {
      std::perror("stand-in-parent: fork");
      return 125;
    }
    if (child_ == 0) StartCore(pair[1], go);
    close(pair[1]);
    close(go[0]);
    link_ = pair[0];
    if (!options_.user.empty() && !BecomeUser(options_.user)) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
      return 125;
    }
    // Let the core go on: its parent is now who it should see.
    const char byte = 1;
    if (write(go[1], &byte, 1) != 1) std::perror("stand-in-parent: start");
    close(go[1]);

    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGCHLD, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    if (options_.identify) Identify();
    for (const std::string& line : options_.packets) Command(line);
    if (!options_.sendFile.empty()) SendFile();
    return Loop();
  }

 private:
  [[noreturn]] void StartCore(int coreEnd, const int go[2]) {
    close(go[1]);
    // A process group of its own: Ctrl-C reaches the parent, which stops the
    // core with a packet, not the core directly.
    setpgid(0, 0);
    if (dup2(coreEnd, options_.fd) < 0) _exit(126);
    fcntl(options_.fd, F_SETFD, 0);  // the core inherits its end
    if (!options_.directory.empty() && chdir(options_.directory.c_str()) != 0) {
      std::perror("stand-in-parent: chdir");
      _exit(126);
    }
    char byte;
    if (read(go[0], &byte, 1) != 1) _exit(126);  // the parent gave up
    if (!options_.coreUser.empty() && !BecomeUser(options_.coreUser)) _exit(126);
    std::vector<std::string> args = options_.command;
    args.push_back(std::to_string(options_.fd));
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    std::perror("stand-in-parent: exec");
    _exit(127);
  }

  bool Send(const std::string& packet) {
    if (link_ < 0) return false;
    if (send(link_, packet.data(), packet.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(packet.size())) {
      std::fprintf(stderr, "stand-in-parent: send: %s\n", std::strerror(errno));
      return false;
    }
    return true;
  }

  void Identify() {
    const std::string separator(1, DVR_IDENTIFICATION_SEPARATOR);
    std::string payload = options_.name + separator + options_.version;
    if (options_.background) payload += separator + DVR_IDENTIFICATION_BACKGROUND;
    Send(MakePacket(0, DVR_PACKET_IDENTIFICATION, payload));
  }

  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    if (Send(MakePacket(0, DVR_PACKET_STOP, ""))) Say("sent the stop packet");
  }

  void CloseLink() {
    if (link_ < 0) return;
    close(link_);
    link_ = -1;
    Say(stopped_ ? "closed the link after the stop; the core goes on with its teardown"
                 : "closed the link; the core waits one minute before its teardown");
  }

  void Say(const char* text) {
    if (!options_.quiet) std::fprintf(stderr, "stand-in-parent: %s\n", text);
  }

  // One line of packets to send; false when it cannot be read.
  bool Command(const std::string& line) {
    std::istringstream words(line);
    std::string first;
    if (!(words >> first) || first[0] == '#') return true;
    if (first == "stop") {
      Stop();
      return true;
    }
    if (first == "close") {
      CloseLink();
      return true;
    }
    if (first == "sleep") {
      long ms = 0;
      words >> ms;
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      return true;
    }
    char* end = nullptr;
    const unsigned long target = std::strtoul(first.c_str(), &end, 0);
    std::string typeWord;
    char* typeEnd = nullptr;
    const unsigned long type = words >> typeWord ? std::strtoul(typeWord.c_str(), &typeEnd, 0) : 0;
    if (*end != '\0' || typeEnd == nullptr || *typeEnd != '\0') {
      std::fprintf(stderr, "stand-in-parent: not a packet line: %s\n", line.c_str());
      return false;
    }
    std::string text;
    std::getline(words, text);
    if (!text.empty() && text[0] == ' ') text.erase(0, 1);
    const uint32_t tag = ++packetsSent_;
    if (Send(MakePacket(static_cast<uint32_t>(target), static_cast<uint32_t>(type), text, tag)) &&
        !options_.quiet) {
      std::fprintf(stderr,
                   "stand-in-parent: sent packet %u: target 0x%08lx type 0x%lx, %zu bytes\n", tag,
                   target, type, DVR_PACKET_HEADER_SIZE + text.size());
    }
    return true;
  }

  void SendFile() {
    std::ifstream in(options_.sendFile);
    if (!in) {
      std::fprintf(stderr, "stand-in-parent: cannot read %s\n", options_.sendFile.c_str());
      return;
    }
    for (std::string line; std::getline(in, line);) Command(line);
  }

  // Packets from the core, standard input, signals and the timers, until
  // the core has exited.
  int Loop() {
    const auto start = Clock::now();
    bool stdinOpen = true;
    std::string pending;  // a line of standard input still without its end
    std::vector<uint8_t> buffer(1 << 17);
    Decoder decoder;
    for (;;) {
      int status = 0;
      if (waitpid(child_, &status, WNOHANG) == child_) return ExitCode(status);

      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      if (options_.runFor >= 0 && elapsed >= options_.runFor) Stop();
      if (options_.closeAfter >= 0 && elapsed >= options_.closeAfter) CloseLink();

      pollfd fds[3] = {{signalPipe[0], POLLIN, 0},
                       {link_, POLLIN, 0},
                       {stdinOpen ? STDIN_FILENO : -1, POLLIN, 0}};
      if (poll(fds, 3, 100) < 0 && errno != EINTR) break;
      if (fds[0].revents & POLLIN) {
        char signal = 0;
        if (read(signalPipe[0], &signal, 1) == 1 && (signal == SIGINT || signal == SIGTERM)) {
          Stop();
        }
      }
      if (link_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP))) {
        const ssize_t n = recv(link_, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n > 0 && !options_.quiet) {
          const std::string lines =
              decoder.Record(buffer.data(), static_cast<size_t>(n), options_.hex);
          std::fwrite(lines.data(), 1, lines.size(), stdout);
          std::fflush(stdout);
        } else if (n == 0) {
          close(link_);
          link_ = -1;  // the core closed its end; wait for its exit
        }
      }
      if (stdinOpen && (fds[2].revents & (POLLIN | POLLHUP))) {
        char chunk[4096];
        const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
        if (n <= 0) {
          stdinOpen = false;
        } else {
          pending.append(chunk, static_cast<size_t>(n));
          for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            Command(pending.substr(0, nl));
            pending.erase(0, nl + 1);
          }
        }
      }
    }
    int status = 0;
    waitpid(child_, &status, 0);
    return ExitCode(status);
  }

  int ExitCode(int status) {
    if (WIFEXITED(status)) {
      if (!options_.quiet) {
        std::fprintf(stderr, "stand-in-parent: core exited with %d\n", WEXITSTATUS(status));
      }
      return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
      std::fprintf(stderr, "stand-in-parent: core ended by signal %d\n", WTERMSIG(status));
      return 128 + WTERMSIG(status);
    }
    return 125;
  }

  const Options& options_;
  pid_t child_ = -1;
  int link_ = -1;
  bool stopped_ = false;
  uint32_t packetsSent_ = 0;  // packets sent to plugins, the tag of the last
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    Usage(stderr);
    return 125;
  }
  return Parent(options).Run();
}
