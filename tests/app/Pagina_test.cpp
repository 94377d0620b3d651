// The choice of a page's form from a browser's Accept header, the address
// lists a reply to all reads, and the text rules of the HTML writers.
#include "app/Pagina.h"

#include <gtest/gtest.h>

#include "app/EscritorHtml.h"
#include "app/UTarvo.h"

namespace tarvo {
namespace {

constexpr auto Wml = TFormaPagina::Wml;
constexpr auto Xhtml = TFormaPagina::XhtmlMp;
constexpr auto Html = TFormaPagina::Html5;

// Accept headers as browsers send them, and the form each gets with
// PaginasHtml on.
TEST(FormaParaAccept, RealBrowsersGetTheirForm) {
  const struct {
    const char *Browser;
    const char *Accept;
    std::optional<TFormaPagina> Form;
  } Cases[] = {
      {"WAP 1.1 phone", "text/vnd.wap.wml, text/vnd.wap.wmlscript, image/vnd.wap.wbmp, application/vnd.wap.wmlc", Wml},
      {"WAP 1.x behind a gateway that adds */*", "text/vnd.wap.wml, image/vnd.wap.wbmp, application/vnd.wap.wmlc, */*",
       Wml},
      {"WAP 1.x browser with HDML first",
       "application/x-hdmlc, application/x-up-alert, text/x-hdml;version=3.1, text/vnd.wap.wml, "
       "text/vnd.wap.wmlscript, image/vnd.wap.wbmp, */*",
       Wml},
      {"WAP 1.x browser that lists text/html before WML", "text/html, text/vnd.wap.wml, */*", Wml},
      {"WAP 2.0 phone",
       "application/vnd.wap.xhtml+xml, application/xml;q=0.9, text/vnd.wap.wml, text/html, text/plain, image/*, "
       "*/*;q=0.8",
       Xhtml},
      {"WAP 2.0 phone that prefers WML by q", "text/vnd.wap.wml, application/vnd.wap.xhtml+xml;q=0.8, */*;q=0.1", Wml},
      {"S60 browser, HTML named first",
       "text/html, application/vnd.wap.xhtml+xml, application/xhtml+xml, text/css, text/vnd.wap.wml, */*", Html},
      {"Opera Mini",
       "text/html, application/xml;q=0.9, application/xhtml+xml, image/png, image/webp, image/jpeg, image/gif, "
       "image/x-xbitmap, */*;q=0.1",
       Html},
      {"KaiOS", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8", Html},
      {"desktop browser",
       "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8,"
       "application/signed-exchange;v=b3;q=0.7",
       Html},
      {"lynx", "text/html, text/plain, text/sgml, text/css, application/xhtml+xml, */*;q=0.01", Html},
      {"curl's default", "*/*", Html},
      {"no Accept", "", std::nullopt},
      {"images only", "image/png, image/*;q=0.8", std::nullopt},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Browser);
    // nullopt is a result of its own, so falling back to some default form inside the function
    // would fail here.
    EXPECT_EQ(FormaParaAccept(C.Accept), C.Form);
  }
}

TEST(FormaParaAccept, QValuesOrderAndCase) {
  const struct {
    const char *Accept;
    std::optional<TFormaPagina> Form;
  } Cases[] = {
      {"text/vnd.wap.wml;q=0.5, application/vnd.wap.xhtml+xml", Xhtml},
      {"text/vnd.wap.wml, text/html;q=0.9", Wml},
      {"text/vnd.wap.wml;q=0.5, text/html", Html},
      {"text/vnd.wap.wml, text/html;q=0", Wml},
      {"application/vnd.wap.xhtml+xml;q=0.5, text/html;q=0.8", Html},
      {"text/html;q=0.8, application/vnd.wap.xhtml+xml;level=1;q=0.800", Html},
      {"application/vnd.wap.xhtml+xml, text/html", Xhtml},
      {"application/xhtml+xml;q=0.2, text/html;q=0.9, application/vnd.wap.xhtml+xml;q=0.5", Html},
      {"TEXT/HTML", Html},
      {" Application/Vnd.Wap.Xhtml+Xml ; Q=1", Xhtml},
      {"text/vnd.wap.wml;q=0", std::nullopt},
      {"text/html;q=0, */*", Xhtml},
      {"text/html;q=0, application/vnd.wap.xhtml+xml;q=0, */*", std::nullopt},
      {"text/*;q=0.3", Html},
      {"*/*;q=0", std::nullopt},
      // A q a browser wrote wrong still takes the type.
      {"text/html;q=abc, application/vnd.wap.xhtml+xml;q=0.9", Html},
      {"text/html;q=0.001, application/vnd.wap.xhtml+xml;q=0.0015", Html},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Accept);
    EXPECT_EQ(FormaParaAccept(C.Accept), C.Form);
  }
}

TEST(EnderecosDaLista, EveryMailboxOfAList) {
  using V = std::vector<std::string>;
  // Commas, semicolons and angle brackets inside quotes or parentheses are not list syntax, and an
  // escaped quote does not end the quoted name. A group's name and its closing semicolon fall away
  // while its members stay, so an empty group gives an empty list. A relay route inside the angle
  // brackets is dropped, and empty items add nothing.
  const struct {
    const char *Header;
    V Addresses;
  } Cases[] = {
      {" ana@example.org", V{"ana@example.org"}},
      {" Ana <ana@example.org>, \"Silva, Jo\xC3\xA3o\" <joao@example.org>,bia@example.org (Bia, B.)",
       V{"ana@example.org", "joao@example.org", "bia@example.org"}},
      {" =?UTF-8?B?zp3Or866zr/Pgg==?= <nikos@example.gr>, <@relay:x@example.org>",
       V{"nikos@example.gr", "x@example.org"}},
      {" Equipe: ana@example.org, \"a;b\" <b@example.org>; carla@example.org",
       V{"ana@example.org", "b@example.org", "carla@example.org"}},
      {" undisclosed-recipients:;", V{}},
      {" \"Quoted \\\" , <not@this>\" <real@example.org>", V{"real@example.org"}},
      {" (a, b <c@d>) e@example.org, , ", V{"e@example.org"}},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Header);
    // The vectors are compared whole, so the order of the addresses counts too.
    EXPECT_EQ(EnderecosDaLista(C.Header), C.Addresses);
  }
}

// The HTML writers' text: UTF-8 whatever the source, cut in whole
// characters, Caracteres taken out of mail only, and nothing a page cannot
// hold.
TEST(EscritorHtml, TextIsUtf8CutWholeAndEscaped) {
  // Mail text loses all three of these characters, as in the second case; the first case is the
  // program's own text, which keeps $ and has < and > escaped.
  const TEscritorHtml5 Writer({"T", "<>$"});
  // Eight letters of two bytes each, so a limit of 10 on the doubled text keeps 20 bytes: the
  // whole word and two letters more.
  const std::string Greek = "\xCE\x9A\xCE\xB1\xCE\xBB\xCE\xB7\xCE\xBC\xCE\xAD\xCF\x81\xCE\xB1"; // Καλημέρα
  // Bytes that are not valid UTF-8 are taken as Latin-1 one by one: in the fourth case each lone
  // E9 becomes C3 A9, while the pair already valid stays. ESC, DEL, U+0085 and U+FFFE vanish, but
  // a tab is kept.
  const struct {
    TTexto Text;
    std::string Html;
  } Cases[] = {
      {TextoProprio("P\xE1gina & <x> \"y\" $"), "P\xC3\xA1gina &amp; &lt;x&gt; &quot;y&quot; $"},
      {TextoDoCorreio("a<b>$c & d", TCodificacao::Utf8), "abc &amp; d"},
      {TextoDoCorreio(Greek + Greek, TCodificacao::Utf8, 10), Greek + "\xCE\x9A\xCE\xB1"},
      {TextoDoCorreio("\xE9t\xE9 \xC3\xA9", TCodificacao::Utf8), "\xC3\xA9t\xC3\xA9 \xC3\xA9"},
      {TextoDoCorreio("x\x1B\x7F\xC2\x85\xEF\xBF\xBEy\tz", TCodificacao::Utf8), "xy\tz"},
      {TextoDoCorreio("\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", TCodificacao::Utf8, 2), "\xE6\x97\xA5\xE6\x9C\xAC"},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Text.Bytes);
    EXPECT_EQ(Writer.Texto(C.Text), C.Html);
  }
  // ComoEscrito is for text that already holds character references: those pass unchanged, while a
  // bare ampersand and tags are still escaped.
  TTexto AsWritten = TextoProprio("AT&T &amp; &#233; <b>");
  AsWritten.ComoEscrito = true;
  EXPECT_EQ(Writer.Texto(AsWritten), "AT&amp;T &amp; &#233; &lt;b&gt;");
}

} // namespace
} // namespace tarvo
