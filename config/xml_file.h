// XML texts as the core reads and writes them: a TinyXML document with the
// error state of its last parse, load or save, and the checks every text
// passes before it reaches the parser (the nesting scan is
// config/xml_depth.h). Files of documents: config/xml_store.h. Any thread.
#pragma once

#include <tinyxml.h>

#include <string>

// The deepest element nesting any parsed text may have.
inline constexpr int kMaxXmlDepth = 100;
// The error code of a text nested deeper than that, and the code a failed
// save leaves.
inline constexpr int kXmlErrorTooDeep = 17;
inline constexpr int kXmlErrorSave = 2;

// A document and the error state of what was last done with it: the flag,
// the numeric code and its description, as TinyXML reports them (17 for
// nesting too deep, which TinyXML has no code for; 2 with the reason after
// a failed save).
class XmlDocument {
 public:
  TiXmlDocument& tree() { return tree_; }
  const TiXmlDocument& tree() const { return tree_; }

  bool Error() const { return error_; }
  int ErrorId() const { return errorId_; }
  const std::string& ErrorDesc() const { return errorDesc_; }

  // Parses `text` into the tree, which is emptied first. Before the parser
  // sees it: a NUL byte before the end (trailing NULs are fine) is a
  // failure (code 13, TinyXML's text for an embedded null); nesting deeper
  // than kMaxXmlDepth is a failure (17); a leading UTF-8 byte order mark is
  // dropped before the checks that follow and the parse; a text that is not
  // valid UTF-8 is read byte by byte (TinyXML's legacy encoding) instead of
  // as UTF-8, so that the raw bytes the core wrote (file names) read back,
  // byte order mark or not; and the parser reads a copy
  // followed by NUL bytes, so that a step past the end lands on one. A
  // failed parse leaves the tree empty: nothing of a document that is not
  // well formed is used. True when the text parsed.
  bool Parse(const std::string& text);

  // Sets the error state: flag, code, description.
  void SetError(int id, std::string description);
  // A file that cannot be opened: the tree emptied, code 2 with TinyXML's
  // text for it.
  void SetOpenError();
  // A failed save: code 2 and the reason; the flag stays as it was.
  void SetSaveError(std::string reason);

 private:
  TiXmlDocument tree_;
  bool error_ = false;
  int errorId_ = 0;
  std::string errorDesc_;
};

// The document as the file shows it, and as published (no indent, no line
// breaks).
std::string PrintIndented(const TiXmlDocument& document);
std::string PrintCompact(const TiXmlDocument& document);
