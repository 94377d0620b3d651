// The gateway's text routines, case by case.
#include "app/Funcoes.h"

#include <gtest/gtest.h>

#include "app/UTarvo.h"

namespace tarvo {
namespace {

// Fields count from 1, and one leading separator is dropped first: ";;b" becomes ";b", so field 1
// is empty and field 2 is "b". Field 0 or one past the end gives empty text.
TEST(Funcoes, PegaCampo) {
  struct {
    const char *Text;
    int N;
    const char *Field;
  } Cases[] = {
      {"a;b;c", 2, "b"},  {"a;;c", 2, ""},     {"a;;c", 3, "c"}, {";a;b", 1, "a"},  {";;b", 1, ""},
      {";;b", 2, "b"},    {"a;b", 3, ""},      {"", 1, ""},      {"abc", 1, "abc"}, {"a;b;", 3, ""},
      {"u;p;2;7", 5, ""}, {"u;p;2;7", 4, "7"}, {"a;b", 0, ""},
  };
  for (const auto &C : Cases)
    EXPECT_EQ(PegaCampo(C.Text, ';', C.N), C.Field) << C.Text << " field " << C.N;
}

// Digits are joined across whatever stands between them, so a minus sign is lost and "1a2b3" reads
// as 123. A number above 2147483647 gives 0 rather than wrapping.
TEST(Funcoes, SoNumeros) {
  struct {
    const char *Text;
    std::int32_t Value;
  } Cases[] = {{"", 0},
               {"abc", 0},
               {"12", 12},
               {"-5", 5},
               {"1a2b3", 123},
               {"007", 7},
               {"2147483647", 2147483647},
               {"2147483648", 0},
               {"99999999999", 0},
               {" 4 2 ", 42}};
  for (const auto &C : Cases)
    EXPECT_EQ(SoNumeros(C.Text), C.Value) << C.Text;
}

TEST(Funcoes, TrocaTextoIgnoresCaseAndNeverRescans) {
  EXPECT_EQ(TrocaTexto("a[titulo]b[TITULO]", "[Titulo]", "X"), "aXbX");
  EXPECT_EQ(TrocaTexto("aaa", "a", "aa"), "aaaaaa");         // the inserted text is not scanned again
  EXPECT_EQ(TrocaTexto("aaaa", "aa", "b"), "bb");            // matches never overlap
  EXPECT_EQ(TrocaTexto("P\xE1gina", "\xC1", "a"), "Pagina"); // accented letters fold too
  EXPECT_EQ(TrocaTexto("", "a", "b"), "");
  EXPECT_EQ(TrocaTexto("abc", "", "b"), "");
  EXPECT_EQ(TrocaTexto("ab", "abc", "x"), "ab");
}

TEST(Funcoes, SmallRoutines) {
  EXPECT_EQ(TiraEspacos(" a b  c "), "abc");
  EXPECT_TRUE(EstaVazio("   "));
  EXPECT_TRUE(EstaVazio(""));
  // Only spaces count as blank; a tab makes the text non-empty.
  EXPECT_FALSE(EstaVazio(" \t "));
  EXPECT_EQ(TiraCaracteres("<a>$b$", "<>$"), "ab");
  EXPECT_EQ(AntesDe("Conta.Vendas@Example.org", "@"), "Conta.Vendas");
  // The mark is matched without regard to case, and a text without it comes back whole.
  EXPECT_EQ(AntesDe("abcXdef", "x"), "abc");
  EXPECT_EQ(AntesDe("abc", "@"), "abc");
  EXPECT_EQ(EntreMarcas("Maria <maria@x.org>", "<", ">"), "maria@x.org");
  // A missing opening mark gives nothing, while a missing closing one gives the rest of the text.
  EXPECT_EQ(EntreMarcas("maria@x.org", "<", ">"), "");
  EXPECT_EQ(EntreMarcas("a <b", "<", ">"), "b");
  EXPECT_EQ(EntreMarcas("a>b<c>", "<", ">"), "c");
  EXPECT_EQ(TerminaCom("/x", '/'), "/x/");
  EXPECT_EQ(TerminaCom("/x/", '/'), "/x/");
  EXPECT_EQ(TerminaCom("", '/'), "/");
  EXPECT_EQ(PastaPrograma().back(), '/');
  // The given character turns into a space, control characters go, tab included, and the Latin-1
  // letter stays.
  EXPECT_EQ(LimpaLinha("Ol\xE1_mundo\x01\t!", '_'), "Ol\xE1 mundo!");
}

TEST(Funcoes, EscapesForDecksAndLinks) {
  // WML reads $ as the start of a variable and $$ as a literal dollar.
  EXPECT_EQ(EscapaWml("a&b<c>\"d\"$e %f #g"), "a&amp;b&lt;c&gt;&quot;d&quot;$$e %f #g");
  EXPECT_EQ(EscapaWmlFiltro("%PATH% #x# &"), "&#37;PATH&#37; &#35;x&#35; &amp;");
  // A literal + must become %2B, or query decoding would read it as a space.
  EXPECT_EQ(CodificaCampo("a+b c&d%e#f$g\"h;i@j.k-l_m~n\xE1"), "a%2Bb%20c%26d%25e%23f%24g%22h%3Bi@j.k-l_m~n%E1");
}

// One colon splits host from port, two or more without brackets mean a bare IPv6 address, and
// brackets come off. With nothing after the colon, "host:" stays whole and takes the default port.
TEST(Funcoes, ServerAddresses) {
  struct {
    const char *Value;
    const char *Host;
    const char *Port;
  } Cases[] = {
      {"mail.example.org", "mail.example.org", "pop3"},
      {"mail.example.org:1110", "mail.example.org", "1110"},
      {"127.0.0.1:995", "127.0.0.1", "995"},
      {"[::1]:2110", "::1", "2110"},
      {"[::1]", "::1", "pop3"},
      {"::1", "::1", "pop3"},
      {"host:", "host:", "pop3"},
      {"", "", "pop3"},
  };
  for (const auto &C : Cases) {
    const TEnderecoServidor S = SeparaServidor(C.Value, "pop3");
    EXPECT_EQ(S.Host, C.Host) << C.Value;
    EXPECT_EQ(S.Port, C.Port) << C.Value;
  }
}

// Only "Nenhuma" leaves a mail server in the clear: a value the gateway
// does not know (a typo, another program's word) is taken as TLS.
TEST(Funcoes, SecurityModesFailClosed) {
  // Case and surrounding spaces are ignored, but the word must be whole: "Nenhum" lacks one letter
  // and so gives tlsImplicit.
  struct {
    const char *Value;
    TTlsMode Mode;
  } Cases[] = {
      {"Nenhuma", tlsNone}, {" nenhuma ", tlsNone},  {"TLS", tlsImplicit},      {"tls", tlsImplicit},
      {"SSL", tlsImplicit}, {"Nenhum", tlsImplicit}, {"STARTTLS", tlsStartTls}, {"starttls", tlsStartTls},
  };
  for (const auto &C : Cases)
    EXPECT_EQ(ModoSeguranca(C.Value), C.Mode) << C.Value;
}

} // namespace
} // namespace tarvo
