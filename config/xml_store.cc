#include "config/xml_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "config/file_name_lock.h"
#include "config/file_system.h"

namespace {

// "<what> " + errno + " - " + the system's text for it.
std::string ErrnoReason(const char* what, int error) {
  return std::string(what) + std::to_string(error) + " - " + std::strerror(error);
}

// What TinyXML's own file load does to the text: "\r\n" and a lone "\r"
// become "\n".
std::string NormalizeNewlines(const std::string& text) {
  std::string normal;
  normal.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      normal += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      normal += text[i];
    }
  }
  return normal;
}

// The most symbolic links a name is followed through, as the kernel's own
// limit.
constexpr int kMaxLinks = 40;

// The file `name` stands for: `name` itself, or the end of the chain of
// symbolic links that starts at it (which need not exist). A relative link
// is taken from the link's directory. A chain longer than kMaxLinks stands
// for `name` itself.
std::string FileBehind(const std::string& name) {
  std::string path = name;
  for (int links = 0; links < kMaxLinks; ++links) {
    std::string target;
    if (Files().readLink(path.c_str(), target) != 0 || target.empty()) return path;
    const size_t slash = path.rfind('/');
    if (target[0] != '/' && slash != std::string::npos) target.insert(0, path, 0, slash + 1);
    path = std::move(target);
  }
  return name;
}

// Whether something other than a regular file (a symbolic link, a
// directory, a FIFO) stands at `path`. Saves write only regular files.
bool IsPlanted(const std::string& path) {
  mode_t type = 0;
  return Files().type(path.c_str(), type) == 0 && type != S_IFREG;
}

// Reads and parses one file; false with the document's error set.
bool LoadOne(XmlDocument& document, const std::string& path) {
  std::string text;
  if (Files().read(path.c_str(), text) != 0) {
    document.SetOpenError();
    return false;
  }
  return document.Parse(NormalizeNewlines(text));
}

// Whether a sync's result `result` (errno set when it is not 0) is a
// failure: EINVAL says the file system cannot sync that file.
bool SyncFailed(int result) { return result != 0 && errno != EINVAL; }

}  // namespace

bool LoadXmlFile(XmlDocument& document, const std::string& name, std::string* removed) {
  LockFileName(name);
  const std::string file = FileBehind(name);
  const std::string companion = file + ".pending";
  bool loaded = false;
  if (IsPlanted(companion)) {
    // Not written by a save: removed, the link itself when it is one.
    Files().remove(companion.c_str());
    if (removed != nullptr) *removed = companion;
  } else {
    // Every document a save writes has a root element; a companion cut
    // short within its first line parses without one and is as incomplete
    // as any.
    loaded = LoadOne(document, companion) && document.tree().RootElement() != nullptr;
    // A save that was cut short after its companion was complete.
    if (loaded) Files().rename(companion.c_str(), file.c_str());
  }
  if (!loaded) loaded = LoadOne(document, file);
  UnlockFileName(name);
  return loaded;
}

bool SaveXmlFile(XmlDocument& document, const std::string& name) {
  const std::string text = PrintIndented(document.tree());
  FileSystem& files = Files();

  LockFileName(name);
  const std::string target = FileBehind(name);
  const std::string companion = target + ".pending";
  // Something planted where the companion goes is removed, not followed.
  if (IsPlanted(companion)) files.remove(companion.c_str());
  std::string reason;
  size_t written = 0;
  FILE* file = files.create(companion.c_str());
  if (file == nullptr) {
    reason = ErrnoReason("create error ", errno);
  } else {
    written = files.write(text.data(), text.size(), file);
    if (std::ferror(file)) reason = ErrnoReason("write error ", errno);
    // The bytes a full file system refuses may show only when the stream's
    // buffer goes out; a flush that fails is a write that failed.
    if (files.flush(file) != 0 && reason.empty()) reason = ErrnoReason("write error ", errno);
    if (SyncFailed(files.sync(file)) && reason.empty()) reason = ErrnoReason("sync error ", errno);
    if (files.close(file) != 0 && reason.empty()) reason = ErrnoReason("close error ", errno);
  }
  if (reason.empty() && written != text.size()) {
    reason =
        "only wrote " + std::to_string(written) + " of " + std::to_string(text.size()) + " bytes";
  }

  bool saved = false;
  if (!reason.empty()) {
    files.remove(companion.c_str());
    document.SetSaveError(reason);
  } else if (files.rename(companion.c_str(), target.c_str()) != 0) {
    document.SetSaveError(ErrnoReason("Failed to rename .xml.pending to .xml file ", errno));
  } else if (SyncFailed(files.syncDirectory(target.c_str()))) {
    // The rename itself reaches the disk only with its directory.
    document.SetSaveError(ErrnoReason("directory sync error ", errno));
  } else {
    saved = true;
  }
  UnlockFileName(name);
  return saved;
}
