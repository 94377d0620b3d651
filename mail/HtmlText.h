// The text an HTML body shows, for a reader that shows only lines of text:
// tags dropped, the content of script, style and title left out, block
// elements and <br> as line breaks, white space collapsed as a browser does
// (kept inside <pre>), and character references decoded.
#pragma once

#include <string>
#include <string_view>

namespace tarvo {

/// The form in which HtmlToText writes what a character reference stands for.
enum class THtmlReferences {
  /// As UTF-8: the document itself is UTF-8.
  Utf8,
  /// As ISO-8859-1, transliterated where ISO-8859-1 lacks the character:
  /// the document's bytes are kept as they are.
  Latin1,
};

/// The lines of text of Html, each ended by a line feed; no empty line at the
/// start or the end and never two in a row. The document's bytes pass
/// through unchanged apart from the markup, so any charset that writes ASCII
/// as ASCII works. Never fails: markup cut short at the end is dropped, and
/// an "&" or "<" that starts no reference or tag is text.
std::string HtmlToText(std::string_view Html, THtmlReferences References);

} // namespace tarvo
