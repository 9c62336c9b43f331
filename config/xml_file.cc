#include "config/xml_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include "config/file_system.h"
#include "core/sync.h"

namespace {

// TinyXML keeps its error texts in a protected table; this reads one.
class TinyXmlErrorTexts : public TiXmlBase {
 public:
  static const char* Text(int id) {
    return id >= 0 && id < TIXML_ERROR_STRING_COUNT ? errorString[id] : "";
  }
};

// TinyXML's code and text for a file that cannot be opened, and for an
// embedded NUL.
constexpr int kErrorOpeningFile = TiXmlBase::TIXML_ERROR_OPENING_FILE;
constexpr int kErrorEmbeddedNull = TiXmlBase::TIXML_ERROR_EMBEDDED_NULL;
constexpr const char* kTooDeepText =
    "Elements nested too deeply (exceeds the configured maximum parse depth).";
// NULs after the copy the parser reads: more than the longest UTF-8
// sequence a lead byte can claim.
constexpr size_t kPadding = 8;

// Whether every byte of `text` belongs to a complete UTF-8 sequence.
bool IsUtf8(const std::string& text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  for (size_t i = 0; i < size;) {
    const unsigned char lead = bytes[i];
    size_t length = 0;
    if (lead < 0x80) {
      length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
    } else {
      return false;
    }
    if (i + length > size) return false;
    for (size_t k = 1; k < length; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

// Skips from `at` (just after an opening "<!--", "<![CDATA[", "<?" or "<!")
// to just after `end`; the text's size when it is not there.
size_t SkipPast(const std::string& text, size_t at, const char* end) {
  const size_t found = text.find(end, at);
  return found == std::string::npos ? text.size() : found + std::strlen(end);
}

// The deepest element nesting of `text`, counted as the parser will see it:
// every start tag is an element one level below the open ones, and opens
// that level unless it closes itself; end tags close a level;
// comments, CDATA, declarations, processing instructions and DOCTYPEs are
// skipped, and a '>' inside a quoted attribute value does not end a tag.
// Stops counting once `limit` is passed.
int NestingDepth(const std::string& text, int limit) {
  int depth = 0, deepest = 0;
  size_t at = 0;
  while ((at = text.find('<', at)) != std::string::npos) {
    if (text.compare(at, 4, "<!--") == 0) {
      at = SkipPast(text, at + 4, "-->");
    } else if (text.compare(at, 9, "<![CDATA[") == 0) {
      at = SkipPast(text, at + 9, "]]>");
    } else if (text.compare(at, 2, "<?") == 0) {
      at = SkipPast(text, at + 2, "?>");
    } else if (text.compare(at, 2, "<!") == 0) {
      at = SkipPast(text, at + 2, ">");
    } else if (text.compare(at, 2, "</") == 0) {
      if (depth > 0) --depth;
      at = SkipPast(text, at + 2, ">");
    } else {
      // A start tag: to its '>', quoted values skipped whole.
      size_t i = at + 1;
      char quote = 0;
      bool selfClosing = false;
      for (; i < text.size(); ++i) {
        const char c = text[i];
        if (quote != 0) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '>') {
          selfClosing = i > at + 1 && text[i - 1] == '/';
          break;
        }
      }
      // An element is a level, whether it closes itself or not.
      deepest = std::max(deepest, depth + 1);
      if (deepest > limit) return deepest;
      if (!selfClosing) ++depth;
      at = i < text.size() ? i + 1 : text.size();
    }
  }
  return deepest;
}

Mutex fileNamesMutex;
std::set<std::string> lockedFileNames GUARDED_BY(fileNamesMutex);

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

// Reads and parses one file; false with the document's error set.
bool LoadOne(XmlDocument& document, const std::string& path) {
  std::string text;
  if (Files().read(path.c_str(), text) != 0) {
    document.tree().Clear();
    document.SetError(kErrorOpeningFile, TinyXmlErrorTexts::Text(kErrorOpeningFile));
    return false;
  }
  return document.Parse(NormalizeNewlines(text));
}

}  // namespace

void XmlDocument::SetError(int id, std::string description) {
  error_ = true;
  errorId_ = id;
  errorDesc_ = std::move(description);
}

void XmlDocument::SetSaveError(std::string reason) {
  errorId_ = kXmlErrorSave;
  errorDesc_ = std::move(reason);
}

bool XmlDocument::Parse(const std::string& text) {
  tree_.Clear();
  error_ = false;
  errorId_ = 0;
  errorDesc_.clear();

  const size_t end = text.find_last_not_of('\0');
  const size_t length = end == std::string::npos ? 0 : end + 1;
  if (text.find('\0') < length) {
    SetError(kErrorEmbeddedNull, TinyXmlErrorTexts::Text(kErrorEmbeddedNull));
    return false;
  }
  std::string copy = text.substr(0, length);
  if (NestingDepth(copy, kMaxXmlDepth) > kMaxXmlDepth) {
    SetError(kXmlErrorTooDeep, kTooDeepText);
    return false;
  }
  const TiXmlEncoding encoding = IsUtf8(copy) ? TIXML_DEFAULT_ENCODING : TIXML_ENCODING_LEGACY;
  copy.append(kPadding, '\0');
  tree_.Parse(copy.c_str(), nullptr, encoding);
  if (tree_.Error()) {
    SetError(tree_.ErrorId(), tree_.ErrorDesc());
    tree_.Clear();
    return false;
  }
  return true;
}

void LockFileName(const std::string& name) {
  for (;;) {
    MutexLock lock(fileNamesMutex);
    if (lockedFileNames.count(name) == 0) {
      lockedFileNames.insert(name);
      return;
    }
  }
}

void UnlockFileName(const std::string& name) {
  MutexLock lock(fileNamesMutex);
  lockedFileNames.erase(name);
}

bool LoadXmlFile(XmlDocument& document, const std::string& name) {
  LockFileName(name);
  const std::string companion = name + ".pending";
  // Every document a save writes has a root element; a companion cut short
  // within its first line parses without one and is as incomplete as any.
  bool loaded = LoadOne(document, companion) && document.tree().RootElement() != nullptr;
  if (loaded) {
    // A save that was cut short after its companion was complete.
    Files().rename(companion.c_str(), name.c_str());
  } else {
    loaded = LoadOne(document, name);
  }
  UnlockFileName(name);
  return loaded;
}

std::string PrintIndented(const TiXmlDocument& document) {
  TiXmlPrinter printer;
  printer.SetIndent("    ");
  printer.SetLineBreak("\n");
  document.Accept(&printer);
  return printer.Str();
}

std::string PrintCompact(const TiXmlDocument& document) {
  TiXmlPrinter printer;
  printer.SetStreamPrinting();
  document.Accept(&printer);
  return printer.Str();
}

bool SaveXmlFile(XmlDocument& document, const std::string& name) {
  const std::string text = PrintIndented(document.tree());
  const std::string companion = name + ".pending";
  FileSystem& files = Files();

  LockFileName(name);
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
    files.sync(file);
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
  } else if (files.rename(companion.c_str(), name.c_str()) != 0) {
    document.SetSaveError(ErrnoReason("Failed to rename .xml.pending to .xml file ", errno));
  } else {
    // The rename itself reaches the disk only with its directory.
    files.syncDirectory(name.c_str());
    saved = true;
  }
  UnlockFileName(name);
  return saved;
}
