// XML files and texts as the core reads and writes them: a TinyXML document
// with the error state of its last parse, load or save; the checks every
// text passes before it reaches the parser; the process-wide file-name lock;
// and the crash-safe save through a companion ".pending" file. Plain code
// over the file-system seam (config/file_system.h); any thread.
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
  // A failed save: code 2 and the reason; the flag stays as it was.
  void SetSaveError(std::string reason);

 private:
  TiXmlDocument tree_;
  bool error_ = false;
  int errorId_ = 0;
  std::string errorDesc_;
};

// The file-name lock: one process-wide set of names under one mutex.
// LockFileName retries at once until the name is free; UnlockFileName
// removes the name.
void LockFileName(const std::string& name);
void UnlockFileName(const std::string& name);

// The file of a name: the name itself or, when the name is a symbolic
// link, the file at the end of its links (which need not exist yet). Loads
// and saves work on that file and on its companion, the file's path +
// ".pending" beside it, so that a link stays a link.

// Loads the file of `name`, or its companion when that one parses and has a
// root element, as every saved document has (the companion then replaces
// the file; the rename's result is not looked at), under the file-name lock
// of `name`. A file that is not a regular file counts as one that cannot be
// opened (code 2). A companion that is not a regular file (a symbolic link,
// a directory) is not read but removed, and its path put in `removed`. True
// when a document was loaded; otherwise the document carries the error.
bool LoadXmlFile(XmlDocument& document, const std::string& name, std::string* removed = nullptr);

// Prints the document with four spaces of indent per level and "\n" after
// every line, writes it to the companion file (created without following a
// symbolic link; anything but a regular file there is removed first),
// flushes, syncs and closes it, renames it over the file of `name` and syncs
// that file's directory, under the file-name lock of `name`. True when the
// file was replaced. On false the document's code is 2 and its description
// the reason ("create error ", "write error ", "close error " + errno + " - "
// + text, "only wrote N of L bytes", or "Failed to rename .xml.pending to
// .xml file " + errno + " - " + text); the companion file is removed unless
// the rename failed; the file is untouched. A flush that fails counts as a
// failed write.
bool SaveXmlFile(XmlDocument& document, const std::string& name);

// The document as the file shows it, and as published (no indent, no line
// breaks).
std::string PrintIndented(const TiXmlDocument& document);
std::string PrintCompact(const TiXmlDocument& document);
