// The element nesting of an XML text as the parser will see it, found by a
// scan of the text alone, before the parser reads it (a text nested too
// deeply must never reach the parser). Pure; any thread.
#pragma once

#include <string>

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
int NestingDepth(const std::string& text, int limit);
