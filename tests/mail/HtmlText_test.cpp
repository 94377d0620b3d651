/*
 * Checks the conversion of HTML into plain text by comparing whole outputs. The table rows go
 * through HtmlToText with references written as UTF-8 and cover white space, blocks, hidden
 * elements, broken markup and character references. A second test asks for references in
 * ISO-8859-1, over a document whose own bytes are not valid UTF-8. In both, a result that shows
 * anything ends in a line break, while the empty document gives an empty string.
 */
#include "mail/HtmlText.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvo {
namespace {

// One conversion: the result must equal Text byte for byte, so line breaks and the C2 A0 of a
// no-break space count too.
struct HtmlCase {
  const char *What;
  std::string Html;
  std::string Text;
};

// clang-format off
const HtmlCase Utf8Cases[] = {
    {"tags dropped, references decoded", "<p>Ol&aacute;, <B>mundo</B> &amp; 1 &lt; 2</p>", "Ol\xC3\xA1, mundo & 1 < 2\n"},
    {"hidden content left out",
     "<html><head><title>T</title><style type=\"text/css\">p{}</style>"
     "<SCRIPT>if (a<b) x();</SCRIPT ></head><body>texto</body></html>", "texto\n"},
    {"a look-alike end tag does not end the style", "<style>a</styles>b</style>c", "c\n"},
    {"blocks and breaks", "um<div>dois</div><div>tr&ecirc;s<br>quatro<br><br>cinco</div>",
     "um\ndois\ntr\xC3\xAAs\nquatro\n\ncinco\n"},
    {"no empty lines at either end, never two in a row", "<br><br><p>x</p><br><br><br><p>y</p><br>", "x\n\ny\n"},
    {"white space collapses", "  muito \t  espa\xC3\xA7o\r\n  aqui ", "muito espa\xC3\xA7o aqui\n"},
    {"pre keeps it", "<pre>\n a  b\r\n c</pre>d", " a  b\n c\nd\n"},
    {"table cells apart, rows on lines", "<table><tr><td>a</td><td>b</td></tr><tr><th>c</th></tr></table>",
     "a b\nc\n"},
    {"numeric references", "&#8364;&#x20ac;&#X20AC &#39;s&#x27; &#233;", "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC 's' \xC3\xA9\n"},
    {"references to white space and controls", "a&#10;&#9;b&#1;&#127;&#x81;c<pre>d&#10;e</pre>", "a bc\nd\ne\n"},
    {"references to 0x80-0x9F read as Windows-1252", "&#150;&#x80;&#147;", "\xE2\x80\x93\xE2\x82\xAC\xE2\x80\x9C\n"},
    {"control bytes show nothing", "a\x01\x7F" "b", "ab\n"},
    {"invalid code points", "&#0;&#xD800;&#1114112;&#99999999999;",
     "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\n"},
    {"what starts no markup is text", "a < b & c &bogus; &#; &amp &  <3 </ >", "a < b & c &bogus; &#; &amp & <3 </ >\n"},
    {"nbsp does not collapse", "x&nbsp;&nbsp;y", "x\xC2\xA0\xC2\xA0y\n"},
    {"comments and declarations", "<!DOCTYPE html><!-- <p>n\xC3\xA3o</p> -->sim<?xml x?>", "sim\n"},
    {"conditional comments", "<!--[if mso]><p>word</p><![endif]-->ok", "ok\n"},
    {"a quoted > stays in its tag", "<a href=\"x>y\" title='>'>link</a>", "link\n"},
    {"markup cut short at the end", "texto <b class=\"", "texto\n"},
    {"a comment cut short", "a<!-- b", "a\n"},
    {"unclosed script hides the rest", "a<script>b", "a\n"},
    {"empty", "", ""},
};
// clang-format on

TEST(HtmlText, Utf8Documents) {
  // A mismatch is recorded with the row's What and the loop goes on, so one run reports every
  // failing row.
  for (const auto &C : Utf8Cases)
    EXPECT_EQ(HtmlToText(C.Html, THtmlReferences::Utf8), C.Text) << C.What;
}

// Here &eacute; becomes the single byte E9, while the UTF-8 table expects C3 A9 for &#233;. The
// raw C3 A9 after the paragraph stays two bytes.
TEST(HtmlText, DocumentBytesKeptReferencesInLatin1) {
  // The document's own bytes pass unchanged; references become ISO-8859-1,
  // transliterated where it lacks the character.
  EXPECT_EQ(HtmlToText("<p>Ol\xE1 &eacute; &euro; &#x4E2D; &#255;</p>\xC3\xA9", THtmlReferences::Latin1),
            "Ol\xE1 \xE9 EUR ? \xFF\n\xC3\xA9\n");
}

} // namespace
} // namespace tarvo
