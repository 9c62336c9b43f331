#include "config/xml_file.h"

#include <sys/stat.h>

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
constexpr const char* kByteOrderMark = "\xEF\xBB\xBF";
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

// Skips from `at` (just after an opening "<!--", "<![CDATA[" or "<!") to
// just after `end`; the text's size when it is not there.
size_t SkipPast(const std::string& text, size_t at, const char* end) {
  const size_t found = text.find(end, at);
  return found == std::string::npos ? text.size() : found + std::strlen(end);
}

// The parser's white space: the C library's isspace in the C locale.
bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A byte the parser takes for a letter (any from 0x7F up counts as one),
// and one it takes for a name character.
bool IsLetter(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return ((byte | 0x20) >= 'a' && (byte | 0x20) <= 'z') || byte >= 0x7F;
}
bool IsNameChar(char c) {
  return IsLetter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.' || c == ':';
}

// Whether `word` (lower case) starts at `at`, letters in either case.
bool StartsWithNoCase(const std::string& text, size_t at, const char* word) {
  for (size_t i = 0; word[i] != '\0'; ++i) {
    if (at + i >= text.size()) return false;
    char c = text[at + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

// The three bytes at `at` are a byte order mark (or one of the two other
// sequences the parser skips with it once it reads the text as UTF-8).
bool IsMarkLike(const std::string& text, size_t at) {
  return text.compare(at, 3, "\xEF\xBB\xBF") == 0 || text.compare(at, 3, "\xEF\xBF\xBE") == 0 ||
         text.compare(at, 3, "\xEF\xBF\xBF") == 0;
}

constexpr size_t kParseStops = std::string::npos;

// Where the parser's reading of a character reference that starts at `at`
// ('&') ends. "&#" takes everything up to the next ';', which must be
// preceded by digits back to the nearest '#' (decimal) or, after "&#x", the
// nearest 'x' (hexadecimal): so markup between can be swallowed whole.
// kParseStops where the parser fails. Anything else takes one byte (the
// named references hold neither '<' nor a quote).
size_t ReferenceEnd(const std::string& text, size_t at) {
  if (at + 2 >= text.size() || text[at + 1] != '#') return at + 1;
  const bool hex = text[at + 2] == 'x';
  if (hex && at + 3 >= text.size()) return kParseStops;
  const size_t semicolon = text.find(';', at + (hex ? 3 : 2));
  if (semicolon == std::string::npos) return kParseStops;
  for (size_t k = semicolon - 1; text[k] != (hex ? 'x' : '#'); --k) {
    const char c = text[k];
    const bool digit =
        (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    if (!digit) return kParseStops;
  }
  return semicolon + 1;
}

// Just after the closing quote of the quoted value that opens at `at`,
// character references read as the parser reads them; kParseStops when the
// parser fails first.
size_t QuotedEnd(const std::string& text, size_t at) {
  const char quote = text[at];
  size_t i = at + 1;
  while (i < text.size() && text[i] != quote) {
    i = text[i] == '&' ? ReferenceEnd(text, i) : i + 1;
    if (i == kParseStops) return kParseStops;
  }
  return i < text.size() ? i + 1 : kParseStops;
}

// Where the parser ends a declaration that starts at `at` ("<?xml", either
// case): at the first '>' outside the value of a version, encoding or
// standalone attribute (quoted, or up to white space, '/' or '>'); the
// text's size when there is none. Where such a name is looked for depends on
// whether the parser skips byte order marks as white space, which it does
// once it reads the text as UTF-8 (`marksAreSpace`).
size_t DeclarationEnd(const std::string& text, size_t at, bool marksAreSpace) {
  const size_t size = text.size();
  const auto skipSpace = [&](size_t i) {
    for (;;) {
      if (i < size && IsSpace(text[i])) {
        ++i;
      } else if (marksAreSpace && IsMarkLike(text, i)) {
        i += 3;
      } else {
        return i;
      }
    }
  };
  size_t i = at + 5;
  while (i < size) {
    if (text[i] == '>') return i + 1;
    i = skipSpace(i);
    if (i >= size) break;
    if (StartsWithNoCase(text, i, "version") || StartsWithNoCase(text, i, "encoding") ||
        StartsWithNoCase(text, i, "standalone")) {
      while (i < size && IsNameChar(text[i])) ++i;
      i = skipSpace(i);
      if (i >= size || text[i] != '=') break;  // the parse stops here
      i = skipSpace(i + 1);
      if (i < size && (text[i] == '"' || text[i] == '\'')) {
        i = QuotedEnd(text, i);
        if (i == kParseStops) break;
      } else {
        while (i < size && !IsSpace(text[i]) && text[i] != '/' && text[i] != '>') ++i;
      }
    } else {
      while (i < size && text[i] != '>' && !IsSpace(text[i])) ++i;
    }
  }
  return size;
}

// The deepest element nesting of `text`, counted as the parser will see it.
// Markup is told apart as the parser does: "<?xml" (either case) opens a
// declaration, "<!--" a comment, "<![CDATA[" a CDATA section, "</" an end
// tag (which closes a level), '<' before a letter or '_' a start tag; any
// other "<!", "<?" or '<' is skipped up to the next '>'. A start tag is an
// element one level below the open ones and opens that level unless it
// closes itself; a '>' inside a quoted attribute value does not end it.
// Character references in text and quoted values are skipped as the parser
// reads them, markup they swallow included. Counting stops where the parser
// would fail, and once `limit` is passed. A declaration whose end would
// depend on how the parser has settled the encoding by then counts as
// passing the limit: the count cannot follow the parser past it.
int NestingDepth(const std::string& text, int limit) {
  int depth = 0, deepest = 0;
  size_t at = 0;
  while ((at = text.find_first_of("<&", at)) != std::string::npos) {
    const char next = at + 1 < text.size() ? text[at + 1] : '\0';
    if (text[at] == '&') {
      at = ReferenceEnd(text, at);
      if (at == kParseStops) return deepest;
    } else if (StartsWithNoCase(text, at, "<?xml")) {
      const size_t end = DeclarationEnd(text, at, false);
      if (end != DeclarationEnd(text, at, true)) return limit + 1;
      at = end;
    } else if (text.compare(at, 4, "<!--") == 0) {
      at = SkipPast(text, at + 4, "-->");
    } else if (text.compare(at, 9, "<![CDATA[") == 0) {
      at = SkipPast(text, at + 9, "]]>");
    } else if (next == '/') {
      if (depth > 0) --depth;
      at = SkipPast(text, at + 2, ">");
    } else if (!IsLetter(next) && next != '_') {
      at = SkipPast(text, at + 1, ">");
    } else {
      // An element is a level, whether it closes itself or not.
      deepest = std::max(deepest, depth + 1);
      if (deepest > limit) return deepest;
      // The start tag: to its '>', quoted values skipped whole.
      size_t i = at + 1;
      while (i < text.size() && text[i] != '>') {
        if (text[i] == '"' || text[i] == '\'') {
          i = QuotedEnd(text, i);
          if (i == kParseStops) return deepest;
        } else {
          ++i;
        }
      }
      if (i == text.size()) return deepest;
      if (text[i - 1] != '/') ++depth;
      at = i + 1;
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
  // A leading byte order mark goes before anything looks at the text, so
  // that the bytes after it are judged alone. The parser, which would have
  // taken the mark for UTF-8, is told so when the rest is UTF-8.
  const bool marked = copy.compare(0, 3, kByteOrderMark) == 0;
  if (marked) copy.erase(0, 3);
  if (NestingDepth(copy, kMaxXmlDepth) > kMaxXmlDepth) {
    SetError(kXmlErrorTooDeep, kTooDeepText);
    return false;
  }
  TiXmlEncoding encoding = TIXML_ENCODING_LEGACY;
  if (IsUtf8(copy)) encoding = marked ? TIXML_ENCODING_UTF8 : TIXML_DEFAULT_ENCODING;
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
  } else if (files.rename(companion.c_str(), target.c_str()) != 0) {
    document.SetSaveError(ErrnoReason("Failed to rename .xml.pending to .xml file ", errno));
  } else {
    // The rename itself reaches the disk only with its directory.
    files.syncDirectory(target.c_str());
    saved = true;
  }
  UnlockFileName(name);
  return saved;
}
