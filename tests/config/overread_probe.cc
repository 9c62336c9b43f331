// Parses the texts on which the XML parser steps past the end of its input
// (a UTF-8 sequence cut off at the very end) through the checked parse. Run
// under valgrind by the test suite: any read outside the text is an error.
#include <cstdio>
#include <string>

#include "config/xml_file.h"

int main() {
  const std::string texts[] = {
      "<?xml version=\"1.0\"?><a>x\xC3", "<a b=\"\xE1",
      "<?xml ?><a>caf\xC3\xA9",  // valid UTF-8, still cut off
  };
  int parsed = 0;
  for (const std::string& text : texts) {
    XmlDocument document;
    parsed += document.Parse(text) ? 1 : 0;
  }
  std::printf("%d of 3 parsed\n", parsed);  // none is well formed
  return parsed == 0 ? 0 : 1;
}
