#include "config/xml_file.h"

#include <utility>

#include "config/xml_depth.h"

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

}  // namespace

void XmlDocument::SetError(int id, std::string description) {
  error_ = true;
  errorId_ = id;
  errorDesc_ = std::move(description);
}

void XmlDocument::SetOpenError() {
  tree_.Clear();
  SetError(kErrorOpeningFile, TinyXmlErrorTexts::Text(kErrorOpeningFile));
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
