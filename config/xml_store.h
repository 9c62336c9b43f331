// Files of XML documents, crash-safe: the load that takes a complete
// companion ".pending" file left by an interrupted save, and the save that
// writes the companion, syncs it and renames it over the file. Plain code
// over the file-system seam (config/file_system.h) and the file-name lock
// (config/file_name_lock.h); any thread.
#pragma once

#include <string>

#include "config/xml_file.h"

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
// file was replaced and both syncs succeeded. On false the document's code
// is 2 and its description the reason ("create error ", "write error ",
// "sync error ", "close error ", "directory sync error " + errno + " - " +
// text, "only wrote N of L bytes", or "Failed to rename .xml.pending to .xml
// file " + errno + " - " + text). A flush that fails counts as a failed
// write. Before the rename, a failure removes the companion and leaves the
// file untouched; a failed rename leaves the companion too.
//
// A failed sync fails the save, since what it did not make durable may be
// gone after a crash:
//  - the companion's sync ("sync error"): the companion is removed and the
//    file untouched, because renaming a file whose bytes may not be on the
//    disk over a good one could leave neither after a crash;
//  - the directory's sync, after the rename ("directory sync error"): the
//    file has been replaced, which cannot be undone, but the replacement may
//    not outlast a crash, so the save does not count as done.
// EINVAL from either sync is no failure: the file system has no sync for
// that file, so there is nothing more to wait for.
bool SaveXmlFile(XmlDocument& document, const std::string& name);
