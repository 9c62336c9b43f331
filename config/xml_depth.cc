#include "config/xml_depth.h"

#include <algorithm>
#include <cstring>

namespace {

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

}  // namespace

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
