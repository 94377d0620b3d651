// Converts arbitrary bytes from a charset the first byte picks and reads
// them as an HTML body, the way the gateway shows an HTML-only message.
// What a UTF-8 path writes must be UTF-8, and the text lines never start
// with an empty line or hold two in a row.
#include "mail/Charset.h"
#include "mail/HtmlText.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

constexpr const char *Charsets[] = {"utf-8",    "windows-1252", "iso-8859-15", "utf-7",
                                    "utf-16le", "iso-2022-jp",  "shift_jis",   "",
                                    "x-none",   "us-ascii",     "iso-8859-1",  "utf-8*en"};

void CheckLines(const std::string &Text) {
  if (Text.empty())
    return;
  if (Text.front() == '\n' || Text.back() != '\n' || Text.find("\n\n\n") != std::string::npos)
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *Data, std::size_t Size) {
  if (Size == 0)
    return 0;
  const char *Charset = Charsets[Data[0] % std::size(Charsets)];
  const std::string Input(reinterpret_cast<const char *>(Data) + 1, Size - 1);

  tarvo::ConvertToLatin1(Input, Charset);
  std::string Utf8;
  if (tarvo::ConvertToUtf8(Input, Charset, Utf8)) {
    if (!tarvo::IsUtf8(Utf8))
      std::abort();
    const std::string Text = tarvo::HtmlToText(Utf8, tarvo::THtmlReferences::Utf8);
    if (!tarvo::IsUtf8(Text))
      std::abort();
    CheckLines(Text);
    tarvo::Utf8ToLatin1(Text);
  }
  CheckLines(tarvo::HtmlToText(Input, tarvo::THtmlReferences::Latin1));
  return 0;
}
