// The gateway's pages, in-process, against scripted POP3 and SMTP servers:
// the exact bytes of every card and the exact conversation behind it.
#include "app/UTarvo.h"

#include <fstream>
#include <optional>

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hosting/CGISEng.h"
#include "mail/MimeUtil.h"
#include "tests/app/GatewayFixture.h"
#include "tests/hosting/HostingFixture.h"
#include "tests/support/ScriptServer.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using test::Close;
using test::Expect;
using test::ExpectPrefix;
using test::Pause;
using test::Send;
using test::TScriptServer;
using test::TScriptStep;
using Steps = std::vector<TScriptStep>;

// Declared before the other constants because HeaderDeck and NoConnection are built from it when
// the program starts, in the order of their definitions here. The decks are compared byte for
// byte, so each line end must stay CRLF. The cards made from templates add a blank line after it,
// while the others go straight on to the wml element, so template tests begin at Prolog and the
// rest at HeaderDeck.
const std::string Prolog = "<?xml version=\"1.0\"?>\r\n"
                           "<!DOCTYPE wml PUBLIC \"-//WAPFORUM//DTD WML 1.1//EN\"\r\n"
                           "\"http://www.wapforum.org/DTD/wml_1.1.xml\">\r\n";
// Holds the title expected when the configuration names no Titulo. A test that sets Titulo cannot
// build on this constant and has to spell its deck out from Prolog.
const std::string HeaderDeck = Prolog + "<wml>\r\n<card id=\"Ostrel\" title=\"Ostrel WAP\">\r\n";
const std::string &Script = test::GatewayScript;
// The state of a request travels in one field as user;password;option;number;line. In the queries
// of these tests option 1 is the list (number is the page), 2 the view (number is the message,
// line the first line shown), 3 the delete, 4 the compose card and 5 the send. Back is therefore
// page 1 of the test user's list.
const std::string Back = Script + "?parametros=joao;senha;1;1;0";

// Text and Return are pasted in unescaped, so callers pass ISO-8859-1 bytes that are already valid
// markup. The default Return suits failures of the usual login; a refusal for another user, or for
// none, must pass its own link, because the card repeats the user and password that the request
// carried.
std::string MessageCard(const std::string &Text, const std::string &Return = Back) {
  return HeaderDeck + "<p align=\"center\">Mensagem<br/></p>\r\n<p><br/><b>" + Text + "</b></p>\r\n<p><br/><a href=\"" +
         Return + "\">Retornar</a></p>\r\n</card>\r\n</wml>\r\n";
}

// One card stands for a refused login, a refused STLS and a server that sends no greeting, so the
// phone cannot tell these apart; the log does. It must stay below HeaderDeck and Back, which
// MessageCard reads while this constant is initialised.
const std::string NoConnection =
    MessageCard("N\xE3o foi poss\xEDvel estabelecer conex\xE3o com o servidor para este usu\xE1rio");

// Neither argument is escaped here. Expected labels are written with their character references
// already in place, and targets with their percent escapes.
std::string Link(const std::string &Target, const std::string &Label) {
  return "<p><a href=\"" + Target + "\">" + Label + "</a></p>";
}

/// The script of a login as joao/senha, then Steps, then QUIT.
Steps Session(Steps Middle) {
  // QUIT belongs to the script because the gateway is expected to close the session properly even
  // after the server has refused a request, as long as the connection still stands. Session({}) is
  // a bare login and QUIT, which is all that composing or sending asks of the POP3 server. Where
  // the connection breaks or stalls, LoggedIn is the helper to use.
  Steps S = {Send("+OK ready\r\n"), Expect("USER joao"), Send("+OK\r\n"), Expect("PASS senha"), Send("+OK\r\n")};
  S.insert(S.end(), Middle.begin(), Middle.end());
  S.insert(S.end(), {Expect("QUIT"), Send("+OK bye\r\n"), Close()});
  return S;
}

// The Accept value handed to the base is that of a WAP 1.x phone, so tests get WML decks unless
// they set HTTP_ACCEPT themselves. The usual order is to start a TScriptServer, write its port
// with Config, call Ask, compare the answer, and then compare Finish() with the empty string to
// prove that the conversation went exactly as scripted.
class Gateway : public test::GatewayTest {
protected:
  Gateway() : GatewayTest("text/vnd.wap.wml, */*") {}
};

/// What Kannel's WML compiler (the part of a WAP gateway that a deck must
/// pass before a phone sees it) says is wrong with Deck: empty when it
/// compiles it.
std::string WmlErrors(const std::string &Deck) {
  // The compiler reads a file, so the deck goes through the test's temporary folder. The name is
  // fixed, hence each call overwrites the last deck and removes it again before returning.
  const std::string File = testing::TempDir() + "tarvo_app_deck.wml";
  // The stream is a temporary that is destroyed at the end of this statement, which flushes and
  // closes the file before the compiler opens it. A named stream would still hold part of the deck
  // in its buffer when popen runs.
  std::ofstream(File, std::ios::binary) << Deck;
  std::string Out;
  // The redirection at the end of the command folds the error output into the pipe, so the
  // compiler's complaints reach the caller and show up in the failed expectation.
  if (FILE *P = popen(("/usr/lib/kannel/test/wml_tester -c ISO-8859-1 '" + File + "' 2>&1").c_str(), "r")) {
    char Buf[4096];
    // fread returns 0 at the end of the pipe, which ends the loop. A short last block is appended
    // by its count N, so the buffer needs no terminator.
    for (std::size_t N; (N = fread(Buf, 1, sizeof Buf, P)) > 0;)
      Out.append(Buf, N);
    pclose(P);
  }
  DeleteFile(File);
  // The verdict is taken from the line the tool prints and not from its exit status. Whatever else
  // it printed is returned whole, so comparing the result with the empty string prints the reason
  // when a deck fails to compile.
  return Out.find("wml_compile returned: 0") != std::string::npos ? "" : Out;
}

// The port belongs to one scripted server, so Config has to be called again after each new server
// is made. More is pasted on as it is: every setting in it needs its own CRLF.
std::string PopConfig(const TScriptServer &Pop, const std::string &More = "") {
  return "ServidorPop=127.0.0.1:" + Pop.Port() + "\r\n" + More;
}

// Titulo and Retorno go into the templates as written: the filter's tags
// evaluate and character references stay, but a bare "&" (and a control
// character) cannot break the deck.
TEST_F(Gateway, TitleAndReturnAddressGoInAsWrittenButForABareAmpersand) {
  // The title tries each kind of ampersand. The bare one in AT&T becomes &amp;, while &amp;,
  // &nbsp; and both numeric references stay. "&x;" is no known name and "&#;" has no digits, so
  // only their ampersands are escaped. The escape character 0x1B vanishes and %SCRIPT_NAME% is
  // replaced by the script's path. In the address, "$2" and the existing &amp; pass untouched.
  Config("Retorno=http://portal.example/a?c=1&d=$2&amp;e=3\r\n"
         "Titulo=AT&T &amp; %SCRIPT_NAME% &#233;&#xE9; &nbsp;&x; &#;\x1B fim\r\n");
  const std::string Body = Ask("").Body;
  EXPECT_EQ(WmlErrors(Body), "");
  EXPECT_THAT(Body, testing::HasSubstr("<card id=\"Ostrel\" title=\"AT&amp;T &amp; /cgi-bin/Tarvo &#233;&#xE9; "
                                       "&nbsp;&amp;x; &amp;#; fim\">"));
  EXPECT_THAT(Body, testing::HasSubstr("<a href=\"http://portal.example/a?c=1&amp;d=$2&amp;e=3\">"));
}

TEST_F(Gateway, LoginCardAndTheRefusalsBeforeTheMailbox) {
  // The blank after "Titulo=" is deliberate: the title is expected in the card with its leading
  // blank, so values must not be trimmed on the way.
  Config("Retorno=http://portal.example/wap\r\nTitulo= Caixa\r\n");
  TResponse R = Ask("");
  // The whole head is compared, so an added, missing or reordered header fails here. The length is
  // taken from the body that was received, which ties content-length to the bytes really sent.
  EXPECT_EQ(R.Head, "Status: 200 OK\r\ncontent-type: text/vnd.wap.wml; charset=ISO-8859-1\r\ncontent-length: " +
                        std::to_string(R.Body.size()) + "\r\nConnection: Keep-Alive\r\n");
  // $(usuario) and $(Senha) are WML variables: the phone fills them in when the link is followed,
  // so the gateway must send them literally. With sealed sessions the same card posts the two
  // fields instead, as LoginCardPostsAndEveryAnswerSaysNoReferrerNoStore checks.
  EXPECT_EQ(R.Body, Prolog +
                        "\r\n<wml>\r\n\r\n<card id=\"Ostrel\" title=\" Caixa\">\r\n\r\n"
                        "<p align=\"center\"><b>Tarvo</b></p>\r\n\r\n"
                        "<p>Usuario<br/><input name=\"usuario\"/></p>\r\n"
                        "<p>Senha<br/><input type=\"password\" name=\"Senha\"/></p>\r\n"
                        "<p><a href=\"/cgi-bin/Tarvo?parametros=$(usuario);$(Senha)\">Conectar</a></p>\r\n"
                        "<p><a href=\"http://portal.example/wap\">Retornar</a></p>\r\n\r\n</card>\r\n\r\n</wml>\r\n");

  // An Accept value without WML gets a line of plain ISO-8859-1 text under an HTML content type,
  // with no card around it. PaginasHtml changes this answer; here it is not set.
  SetEnv("HTTP_ACCEPT", "text/html");
  R = Ask("");
  EXPECT_THAT(R.Head, testing::HasSubstr("content-type: text/html; charset=ISO-8859-1\r\n"));
  EXPECT_EQ(R.Body, "Fun\xE7\xE3o dispon\xEDvel apenas para browser WAP\r\n");
}

TEST_F(Gateway, AddressRestrictionMatchesWholeItems) {
  // The items are separated by a semicolon and may have a blank after it. The second item is
  // written with one, so it is found only if the blank is stripped before the comparison.
  Config("EnderecosIP=10.0.0.10; 10.0.0.2\r\n");
  // No user or password came with these requests, so the return link carries two empty fields
  // before the option: ";;1;1;0".
  const std::string Refused =
      MessageCard("Este endereco IP n\xE3o permite acesso ao servidor", "/cgi-bin/Tarvo?parametros=;;1;1;0");
  for (const char *Address : {"10.0.0.2", "10.0.0.10"}) {
    SetEnv("REMOTE_ADDR", Address);
    EXPECT_THAT(Ask("").Body, testing::HasSubstr("Conectar")) << Address;
  }
  // The four values are the beginning of a listed item, the tail of one, a listed item with one
  // more digit, and nothing at all. A plain substring search would admit the first, second and
  // fourth, and a prefix comparison would admit the third.
  for (const char *Address : {"10.0.0.1", "0.0.0.2", "10.0.0.100", ""}) {
    SetEnv("REMOTE_ADDR", Address);
    EXPECT_EQ(Ask("").Body, Refused) << Address;
  }
}

TEST_F(Gateway, UserRestrictionAndFailedLogins) {
  // The script stops at the refusal: after a failed PASS the gateway sends no QUIT.
  TScriptServer Pop(
      {Send("+OK ready\r\n"), Expect("USER joao"), Send("+OK\r\n"), Expect("PASS senha"), Send("-ERR wrong\r\n")});
  // The user is listed in capitals and asked for in lower case, so the names have to be matched
  // without regard to case. The value is empty on purpose, because being named is enough to be let
  // in.
  Config(PopConfig(Pop, "LimitarUsuarios=sim\r\nusuario_JOAO=\r\n"));
  // The first user is refused from the configuration alone. Had that request reached the server,
  // it would have met a script that expects the other user's name, and the Finish() check below
  // would report it.
  EXPECT_EQ(Ask("parametros=maria;x").Body,
            MessageCard("Acesso n\xE3o permitido para este usu\xE1rio", "/cgi-bin/Tarvo?parametros=maria;x;1;1;0"));
  EXPECT_EQ(Ask("parametros=joao;senha").Body, NoConnection);
  EXPECT_EQ(Pop.Finish(), "");
}

// A server that does not take STLS never hears the user or the password:
// the login ends in the card for a failed connection.
TEST_F(Gateway, RefusedStlsEndsInTheConnectionCard) {
  // The configuration calls it STARTTLS, but the command on a POP3 connection is STLS. The script
  // ends at its refusal, so a USER sent afterwards would be out of step with it.
  TScriptServer Pop({Send("+OK ready\r\n"), Expect("STLS"), Send("-ERR not here\r\n")});
  Config(PopConfig(Pop, "SegurancaPop=STARTTLS\r\n"));
  EXPECT_EQ(Ask("parametros=joao;senha").Body, NoConnection);
  EXPECT_EQ(Pop.Finish(), "");
}

TEST_F(Gateway, SilentServerEndsInACardWithinTheWait) {
  // The wait is 2 s and the servers stay silent well past it, so that a
  // loaded machine cannot take the login itself for the silence.
  TScriptServer Silent({Pause(5s)});
  Config(PopConfig(Silent, "TempoEspera=2\r\n"));
  const auto Start = std::chrono::steady_clock::now();
  EXPECT_EQ(Ask("parametros=joao;senha").Body, NoConnection);
  // The bound is far above the 2 s wait to leave room for a slow machine. It only has to show that
  // the request ended by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - Start, 10s);

  // Here the login succeeds and STAT stays unanswered, so the card names the operation and the
  // reason. Finish() is not asked of either server, since neither script can run to its end once
  // the gateway has given up.
  TScriptServer Stalls(Session({Expect("STAT"), Pause(5s)}));
  Config(PopConfig(Stalls, "TempoEspera=2\r\n"));
  EXPECT_EQ(Ask("parametros=joao;senha").Body,
            MessageCard("N\xE3o foi poss\xEDvel ler a caixa postal: o servidor n\xE3o respondeu a tempo"));
  // Both requests write to the same log, which is read once they are done. The two servers have
  // different ports, so each expected line can only match its own failure.
  std::ifstream In(LogFolder() + ChangeFileExt(ProgramFileName(), ".Log"), std::ios::binary);
  const std::string Log((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  // A failed login and a failed command are logged in different shapes: the first names the user
  // at the server, the second the server, the command and the user. Both give the length of the
  // wait.
  EXPECT_THAT(Log,
              testing::HasSubstr(" : POP3 login of joao at 127.0.0.1:" + Silent.Port() + ": no answer within 2 s\r\n"));
  EXPECT_THAT(Log, testing::HasSubstr(" : POP3 server 127.0.0.1:" + Stalls.Port() +
                                      ", STAT for joao: Connection timed out (Winsock error #10060) "
                                      "(TempoEspera 2 s)\r\n"));
}

TEST_F(Gateway, ListPagesEscapeWhatTheMailSays) {
  // The subject is first cut to 30 characters, which ends it just after "fim ", and only then
  // loses the less-than, greater-than and dollar signs, leaving 27. Escaping comes last, so a
  // reference such as &amp; is not counted and cannot be cut in two. The percent and number signs
  // stay as text. The comma inside the quoted sender name must not split the address.
  const std::string Top1 = "+OK\r\nFrom: \"Maria, a da venda\" <maria@example.org>\r\n"
                           "Subject: a&b <c> \"d\" $e %PATH% #x# fim do assunto\r\n\r\n.\r\n";
  // An underscore is shown as a blank and a tab is dropped, so "Sub_ject", a tab and "with_blanks"
  // become "Sub jectwith blanks".
  const std::string Top2 = "+OK\r\nFrom: bob@example.org\r\nSubject: Sub_ject\twith_blanks\r\n\r\n.\r\n";
  const std::string Top3 = "+OK\r\nFrom: Eva <eva@example.org>\r\nSubject: three\r\n\r\n.\r\n";
  const std::string Msg = Script + "?parametros=joao;senha;";
  // Three messages at two a page make two pages. Page 1 links to the next and the last page, page
  // 2 to the previous and the first, and here both links of a pair lead to the same page. The
  // conversations also show that only the messages of the page are asked for: page 2 sends LIST
  // and TOP for message 3 alone.
  struct {
    const char *Query;
    Steps Conversation;
    std::string Entries;
    std::string Links;
  } Pages[] = {
      {"parametros=joao;senha",
       {Expect("STAT"), Send("+OK 3 9000\r\n"), Expect("LIST 1"), Send("+OK 1 300\r\n"), Expect("TOP 1 0"), Send(Top1),
        Expect("LIST 2"), Send("+OK 2 300\r\n"), Expect("TOP 2 0"), Send(Top2)},
       Link(Msg + "2;1;0", "1) a&amp;b c &quot;d&quot; e %PATH% #x# fim ") + "<p>maria@example.org</p>" +
           Link(Msg + "2;2;0", "2) Sub jectwith blanks") + "<p>bob@example.org</p>",
       Link(Msg + "1;2;0", "Prox. P\xE1gina") + Link(Msg + "1;2;0", "Ulti. P\xE1gina")},
      {"parametros=joao;senha;1;2",
       {Expect("STAT"), Send("+OK 3 9000\r\n"), Expect("LIST 3"), Send("+OK 3 300\r\n"), Expect("TOP 3 0"), Send(Top3)},
       Link(Msg + "2;3;0", "3) three") + "<p>eva@example.org</p>",
       Link(Msg + "1;1;0", "P\xE1gina Anter") + Link(Msg + "1;1;0", "Prim. P\xE1gina")},
  };
  // A scripted server plays one conversation, so each page gets a new one and a configuration with
  // its port.
  for (auto &P : Pages) {
    SCOPED_TRACE(P.Query);
    TScriptServer Pop(Session(P.Conversation));
    Config(PopConfig(Pop, "MensagensPorPagina=2\r\n"));
    // The heading counts the whole mailbox, 3, even on the page that shows one message. The order
    // of entries, page links, compose link and exit link is part of the comparison.
    EXPECT_EQ(Ask(P.Query).Body, HeaderDeck + "<p align=\"center\"><b>3 Mensagens</b><br/></p>" + P.Entries + P.Links +
                                     Link(Msg + "4;0;0", "Enviar EMail") + Link(Script, "Sair") + "</card></wml>");
    EXPECT_EQ(Pop.Finish(), "");
  }

  // With a count of 0 nothing is asked after STAT, and the phone gets a message card in place of
  // an empty list.
  TScriptServer Empty(Session({Expect("STAT"), Send("+OK 0 0\r\n")}));
  Config(PopConfig(Empty));
  EXPECT_EQ(Ask("parametros=joao;senha").Body, MessageCard("N\xE3o h\xE1 mensagens para o usu\xE1rio: joao"));
  EXPECT_EQ(Empty.Finish(), "");
}

TEST_F(Gateway, ViewWindowsAndTheirLinks) {
  // Twelve numbered lines show exactly which ones a window holds. Each loses its angle brackets
  // and dollar sign and has its ampersand escaped; the blank after the ampersand remains, which is
  // why Window expects one before the closing tag.
  std::string Body;
  for (int I = 1; I <= 12; ++I)
    Body += "linha <" + std::to_string(I) + "> & $\r\n";
  // The content type is in capitals, so it has to be recognised without regard to case.
  const std::string Message =
      "+OK\r\nFrom: Ana <ana@example.org>\r\nSubject: Oi \"x\" & y\r\nContent-Type: TEXT/PLAIN\r\n\r\n" + Body +
      ".\r\n";
  const std::string Msg = Script + "?parametros=joao;senha;";
  const std::string Tail = Link(Msg + "1;1;0", "Retornar") +
                           Link(Msg + "4;0;0;ana@example.org;Re%3A%20Oi%20%22x%22%20%26%20y", "Responder") +
                           Link(Msg + "3;2;0", "Excluir") + "</card></wml>";
  auto Window = [](int From, int To) {
    std::string W;
    for (int I = From; I <= To; ++I)
      W += "<p>linha " + std::to_string(I) + " &amp; </p>";
    return W;
  };
  struct {
    const char *Query;
    std::string Expected;
  } Views[] = {
      {"parametros=joao;senha;2;2", "L:1</b></p>\r\n" + Window(1, 5) + Link(Msg + "2;2;6", "Prox. P\xE1gina")},
      {"parametros=joao;senha;2;2;6", "L:6</b></p>\r\n" + Window(6, 10) + Link(Msg + "2;2;11", "Prox. P\xE1gina") +
                                          Link(Msg + "2;2;1", "P\xE1gina Anter")},
      // The last window is moved back so that it still holds five lines.
      {"parametros=joao;senha;2;2;11", "L:8</b></p>\r\n" + Window(8, 12) + Link(Msg + "2;2;3", "P\xE1gina Anter")},
  };
  for (const auto &V : Views) {
    SCOPED_TRACE(V.Query);
    // STAT reports 999999 octets for the mailbox and LIST 5632 for the message. The two differ so
    // widely that a view showing the wrong one cannot pass.
    TScriptServer Pop(Session({Expect("STAT"), Send("+OK 2 999999\r\n"), Expect("LIST 2"), Send("+OK 2 5632\r\n"),
                               Expect("TOP 2 9999"), Send(Message)}));
    Config(PopConfig(Pop));
    // T: is this message's size (5632 octets: 5.5 KB, to the even 6).
    EXPECT_EQ(Ask(V.Query).Body, HeaderDeck + "<p align=\"center\"><b> Msg:2 T:6 " + V.Expected + Tail);
    EXPECT_EQ(Pop.Finish(), "");
  }

  // Message 7 lies past the count of 2 from STAT, so the gateway answers from that count alone.
  // The script has no LIST or TOP that a needless request could match.
  TScriptServer Missing(Session({Expect("STAT"), Send("+OK 2 999\r\n")}));
  Config(PopConfig(Missing));
  EXPECT_EQ(Ask("parametros=joao;senha;2;7").Body,
            MessageCard("Mensagem 7 n\xE3o pode ser retornada ou n\xE3o existe"));
  EXPECT_EQ(Missing.Finish(), "");
}

// The reply's recipient is the sender's whole address: cut to the 30
// characters the list shows, a longer one would send the reply elsewhere.
TEST_F(Gateway, AReplyGoesToTheSendersWholeAddress) {
  // This address has 45 characters, 15 more than the list would show, so a recipient built from
  // the shortened form would be plainly wrong.
  const std::string Address = "maria.fernanda.souza@departamento.example.org";
  const std::string Message =
      "+OK\r\nFrom: Maria <" + Address + ">\r\nSubject: Oi\r\nContent-Type: text/plain\r\n\r\ntexto\r\n.\r\n";
  TScriptServer Pop(Session({Expect("STAT"), Send("+OK 1 100\r\n"), Expect("LIST 1"), Send("+OK 1 100\r\n"),
                             Expect("TOP 1 9999"), Send(Message)}));
  Config(PopConfig(Pop));
  const std::string Body = Ask("parametros=joao;senha;2;1").Body;
  EXPECT_THAT(Body, testing::HasSubstr(";4;0;0;" + Address + ";Re%3A%20Oi\">Responder"));
  EXPECT_EQ(WmlErrors(Body), "");
  EXPECT_EQ(Pop.Finish(), "");
}

TEST_F(Gateway, WhichTextIsShown) {
  // A line is split after 254 characters, so 600 become 254 + 254 + 92.
  const std::string Long(600, 'x');
  const std::string X254(254, 'x');
  // Lines is everything expected between the view's heading and its first link. It is empty for
  // the message that has only HTML, whose links then follow the heading directly, because
  // MostrarHtml is not set.
  struct {
    const char *What;
    std::string Message;
    std::string Lines;
  } Cases[] = {
      {"a plain message without a content type, a long line and a uuencoded block",
       "From: a@b\r\nSubject: s\r\n\r\n" + Long + "\r\nbegin 644 f.txt\r\n#86)C\r\n`\r\nend\r\n",
       "<p>" + X254 + "</p><p>" + X254 + "</p><p>" + std::string(92, 'x') + "</p><p>abc</p>"},
      {"multipart/alternative: its text part only",
       "From: a@b\r\nSubject: s\r\nMIME-Version: 1.0\r\nContent-Type: Multipart/Alternative; boundary=\"B\"\r\n\r\n"
       "--B\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nplain text\r\n"
       "--B\r\nContent-Type: text/html\r\n\r\n<p>html</p>\r\n--B--\r\n",
       "<p>plain text</p>"},
      {"HTML only: no lines", "From: a@b\r\nSubject: s\r\nContent-Type: text/html\r\n\r\n<p>html</p>\r\n", ""},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.What);
    TScriptServer Pop(Session({Expect("STAT"), Send("+OK 1 700\r\n"), Expect("LIST 1"), Send("+OK 1 700\r\n"),
                               Expect("TOP 1 9999"), Send("+OK\r\n" + C.Message + ".\r\n")}));
    // Nine lines a window are more than any of these messages has, so the text comes in one piece
    // and no page link stands in front of the view's own links.
    Config(PopConfig(Pop, "LinhasPorMensagem=9\r\n"));
    const std::string Body = Ask("parametros=joao;senha;2;1").Body;
    EXPECT_THAT(Body, testing::HasSubstr(" L:1</b></p>\r\n" + C.Lines + "<p><a href="));
    EXPECT_EQ(Pop.Finish(), "");
  }
}

TEST_F(Gateway, ListShowsHeaderTextsOfEveryCharsetInLatin1) {
  // Subject is the raw header and Entry the text expected in the list. An unknown charset leaves
  // the decoded bytes alone. In the last row one encoded word ends with the first byte of a
  // character and the next begins with its second, so the words must be joined before conversion.
  // Some literals are split in two because a following letter such as "e" would otherwise be read
  // as one more hex digit of the escape.
  struct {
    std::string Subject;
    std::string Entry;
  } Messages[] = {
      {"=?UTF-8?B?Q2Fmw6kgw6AgbWVzYSDigqw=?=", "Caf\xE9 \xE0 mesa EUR"},
      {"=?utf-8?q?Relat=C3=B3rio_de_a=C3=A7=C3=B5es?=", "Relat\xF3rio de a\xE7\xF5"
                                                        "es"},
      // Caracteres (here with the ordinal sign) is removed after the
      // conversion.
      {"Ol\xC3\xA1, 1\xC2\xAA vez", "Ol\xE1, 1 vez"},
      {"=?windows-1252?Q?=93Pre=E7o=94_=96_=8010?=", "&quot;Pre\xE7o&quot; - EUR10"},
      {"=?ISO-8859-15?Q?=A4_e_=BD?=", "EUR e oe"},
      {"=?x-desconhecido?Q?Caf=C3=A9?=", "Caf\xC3\xA9"},
      // Split by the mailer in the middle of a character, and cut to 30
      // characters once converted.
      {"=?UTF-8?Q?A=C3=A7=C3=A3o_=C3=A9_a_=C3=BAnica_op=C3?=\r\n =?UTF-8?Q?=A7=C3=A3o_que_n=C3=B3s_temos?=",
       "A\xE7\xE3o \xE9 a \xFAnica op\xE7\xE3o que n\xF3s t"},
  };
  const std::string Msg = Script + "?parametros=joao;senha;";
  // The count sent for STAT must equal the number of rows in Messages. A new row needs this reply
  // and MensagensPorPagina raised with it, or the page will not show it.
  Steps Conversation = {Expect("STAT"), Send("+OK 7 7000\r\n")};
  std::string Entries;
  int N = 0;
  // Each row adds its part of the conversation and its entry in the same pass, so message numbers
  // agree on both sides. The sender's encoded display name is sent each time, and only the address
  // is expected back.
  for (const auto &M : Messages) {
    const std::string Number = std::to_string(++N);
    Conversation.insert(
        Conversation.end(),
        {Expect("LIST " + Number), Send("+OK " + Number + " 900\r\n"), Expect("TOP " + Number + " 0"),
         Send("+OK\r\nFrom: =?UTF-8?Q?Jos=C3=A9?= <jose@example.org>\r\nSubject: " + M.Subject + "\r\n\r\n.\r\n")});
    Entries += Link(Msg + "2;" + Number + ";0", Number + ") " + M.Entry) + "<p>jose@example.org</p>";
  }
  TScriptServer Pop(Session(Conversation));
  // The byte 0xAA of Caracteres is the ordinal sign in ISO-8859-1. In UTF-8 that sign takes two
  // bytes, 0xC2 0xAA, so removing the byte before conversion would leave a stray 0xC2 behind. All
  // seven messages fit on one page, so no page links are expected.
  Config(PopConfig(Pop, "MensagensPorPagina=7\r\nCaracteres=<>$\xAA\r\n"));
  EXPECT_EQ(Ask("parametros=joao;senha").Body, HeaderDeck + "<p align=\"center\"><b>7 Mensagens</b><br/></p>" +
                                                   Entries + Link(Msg + "4;0;0", "Enviar EMail") +
                                                   Link(Script, "Sair") + "</card></wml>");
  EXPECT_EQ(Pop.Finish(), "");
}

// The sender shown is the address of the From header as the mail standard
// writes it, never a display name (decoded or quoted); subject and sender are
// cut to 30 bytes in whole characters.
TEST_F(Gateway, ListShowsTheSendersAddressAndCutsWholeCharacters) {
  // Three bytes in UTF-8, and three again in the deck, where ISO-8859-1 has no euro sign and it is
  // written "EUR". That makes it the test piece for a cut that would fall inside one character.
  const std::string Euro = "\xE2\x82\xAC";
  // After 29 letters "EUR" would end at 32, so it is dropped whole and 29 remain. After 27 it ends
  // exactly at 30 and stays, and the blank and "z" behind it are cut. Underscores, shown as blanks
  // in subjects, are kept in addresses. The longest sender is cut at 30 too, two characters after
  // its at sign.
  const struct {
    std::string From;
    std::string Subject;
    std::string Sender;
    std::string Entry;
  } Messages[] = {
      {"maria@example.org (Maria Silva)", "a", "maria@example.org", "a"},
      {"\"O'Brien & <Co>\" <ob@example.org>", "b", "ob@example.org", "b"},
      {"=?UTF-8?B?PHBoaXNoQGV2aWwuZXhhbXBsZT4=?= <ceo@bank.example>", "c", "ceo@bank.example", "c"},
      {"joana_silva@example.org", std::string(29, 'x') + Euro, "joana_silva@example.org", std::string(29, 'x')},
      {"Jo\xC3\xA3o <jo\xC3\xA3o@example.org>",
       "=?UTF-8?Q?" + std::string(27, 'y') + "=E2=82=AC_z?=", "jo\xE3o@example.org", std::string(27, 'y') + "EUR"},
      {"a-very-long-local-part-name@example.org", "e", "a-very-long-local-part-name@ex", "e"},
  };
  const std::string Msg = Script + "?parametros=joao;senha;";
  // The 6 is the number of rows in Messages and must change with them, as must MensagensPorPagina
  // below.
  Steps Conversation = {Expect("STAT"), Send("+OK 6 6000\r\n")};
  std::string Entries;
  int N = 0;
  for (const auto &M : Messages) {
    const std::string Number = std::to_string(++N);
    Conversation.insert(Conversation.end(),
                        {Expect("LIST " + Number), Send("+OK " + Number + " 900\r\n"), Expect("TOP " + Number + " 0"),
                         Send("+OK\r\nFrom: " + M.From + "\r\nSubject: " + M.Subject + "\r\n\r\n.\r\n")});
    Entries += Link(Msg + "2;" + Number + ";0", Number + ") " + M.Entry) + "<p>" + M.Sender + "</p>";
  }
  TScriptServer Pop(Session(Conversation));
  Config(PopConfig(Pop, "MensagensPorPagina=6\r\n"));
  const std::string Body = Ask("parametros=joao;senha").Body;
  EXPECT_EQ(Body, HeaderDeck + "<p align=\"center\"><b>6 Mensagens</b><br/></p>" + Entries +
                      Link(Msg + "4;0;0", "Enviar EMail") + Link(Script, "Sair") + "</card></wml>");
  EXPECT_EQ(WmlErrors(Body), "");
  EXPECT_EQ(Pop.Finish(), "");
}

/// The view card of message 1 with these text lines, for a message from
/// ana@example.org whose subject is "Olá".
std::string ViewOfOla(const std::string &Lines) {
  // The heading's T:1 comes from the 1024 octets that ViewConversation reports, so the two helpers
  // have to be changed together. The accented letter of the subject is percent-encoded as its
  // single ISO-8859-1 byte, E1; an HTML page carries the two UTF-8 bytes in the same place.
  const std::string Msg = Script + "?parametros=joao;senha;";
  return HeaderDeck + "<p align=\"center\"><b> Msg:1 T:1 L:1</b></p>\r\n" + Lines + Link(Msg + "1;1;0", "Retornar") +
         Link(Msg + "4;0;0;ana@example.org;Re%3A%20Ol%E1", "Responder") + Link(Msg + "3;1;0", "Excluir") +
         "</card></wml>";
}

/// The conversation of a view of message 1, which is Message.
Steps ViewConversation(const std::string &Message) {
  // Message is pasted in right after the Subject line, still inside the header. It therefore
  // begins either with further header lines or with a bare CRLF that ends the header, and it must
  // end with a line end so that the closing dot stands alone on its line.
  return Session({Expect("STAT"), Send("+OK 1 1024\r\n"), Expect("LIST 1"), Send("+OK 1 1024\r\n"),
                  Expect("TOP 1 9999"),
                  Send("+OK\r\nFrom: Ana <ana@example.org>\r\nSubject: =?UTF-8?Q?Ol=C3=A1?=\r\n" + Message + ".\r\n")});
}

TEST_F(Gateway, ViewShowsBodiesOfEveryCharsetInLatin1) {
  // 300 characters of two bytes each: 600 bytes as sent, 300 once converted. A split that counted
  // the bytes received would end a line after 127 characters instead of 254.
  const std::string E300 = [] {
    std::string S;
    for (int I = 0; I < 300; ++I)
      S += "\xC3\xA9";
    return S;
  }();
  // Each row gives the rest of a message and the paragraphs expected from it. Transfer decoding
  // comes before conversion, so a character may lie across a soft break or two Base64 lines. In
  // the split cases 253 + 3 for "EUR" passes 254 and moves it to the next line, while 251 + 3
  // fills the line exactly. The row with a NUL needs its s suffix: as a plain C string the message
  // would end there.
  struct {
    const char *What;
    std::string Message;
    std::string Lines;
  } Cases[] = {
      {"UTF-8 quoted-printable, a character across a soft line break",
       "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
       "Ol=C3=\r\n=A1 Jo=C3=A3o,\r\na reuni=C3=A3o custa 5 =E2=82=AC & 1=C2=AA <vez>\r\n",
       "<p>Ol\xE1 Jo\xE3o,</p><p>a reuni\xE3o custa 5 EUR &amp; 1 vez</p>"},
      {"UTF-8 base64 in a multipart/alternative, characters across its lines",
       "MIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=\"B\"\r\n\r\n"
       "--B\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: base64\r\n\r\n"
       "UHJpbWVp\r\ncmEgbGlu\r\naGE6IGHD\r\np8Ojbw0K\r\nU2VndW5k\r\nYTog4oKs\r\nNQ0K\r\n"
       "--B\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n<p>html</p>\r\n--B--\r\n",
       "<p>Primeira linha: a\xE7\xE3o</p><p>Segunda: EUR5</p>"},
      {"Windows-1252", "Content-Type: text/plain; charset=windows-1252\r\n\r\n\x93Ol\xE1\x94 \x96 \x80 5\r\n",
       "<p>&quot;Ol\xE1&quot; - EUR 5</p>"},
      {"ISO-8859-15", "Content-Type: text/plain; charset=\"ISO-8859-15\"\r\n\r\n\xA4 \xBD \xE9\r\n",
       "<p>EUR oe \xE9</p>"},
      {"an unknown charset leaves the bytes",
       "Content-Type: text/plain; charset=x-desconhecido\r\n\r\n\xC3\xA9 \xFF\r\n", "<p>\xC3\xA9 \xFF</p>"},
      {"ISO-8859-1 stays as it is", "Content-Type: text/plain; charset=iso-8859-1\r\n\r\nJo\xE3o \x80\r\n",
       "<p>Jo\xE3o \x80</p>"},
      {"the 254-byte split counts converted bytes",
       "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + E300 + "\r\nfim\r\n",
       "<p>" + std::string(254, '\xE9') + "</p><p>" + std::string(46, '\xE9') + "</p><p>fim</p>"},
      // In UTF-16 a byte 10 is no line end: here it is half of a line feed
      // and both halves of U+0A0A.
      {"UTF-16LE",
       "Content-Type: text/plain; charset=utf-16le\r\nContent-Transfer-Encoding: base64\r\n\r\n"
       "TwBsAOEADQAKAG0AdQBuAGQAbwANAAoA\r\n",
       "<p>Ol\xE1</p><p>mundo</p>"},
      {"UTF-16 with its byte order mark",
       "Content-Type: text/plain; charset=UTF-16\r\nContent-Transfer-Encoding: base64\r\n\r\n"
       "//5PAGwA4QANAAoAbQB1AG4AZABvACAACgoNAAoA\r\n",
       "<p>Ol\xE1</p><p>mundo ?</p>"},
      // A character that ISO-8859-1 writes with several bytes goes whole
      // to the next line when the split would cut it; where it fits
      // exactly, the line is full.
      {"the 254-byte split keeps a transliteration whole",
       "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + std::string(253, 'a') +
           "\xE2\x82\xAC"
           "b\r\n" +
           std::string(251, 'c') +
           "\xE2\x82\xAC"
           "d\r\n",
       "<p>" + std::string(253, 'a') + "</p><p>EURb</p><p>" + std::string(251, 'c') + "EUR</p><p>d</p>"},
      {"UTF-16 without a byte order mark is big-endian and keeps its line feeds",
       "Content-Type: text/plain; charset=UTF-16\r\nContent-Transfer-Encoding: base64\r\n\r\n"
       "AE8AbADhAAoAbQB1AG4AZABvIKw=\r\n",
       "<p>Ol\xE1</p><p>mundoEUR</p>"},
      // The last line of a part needs no line end.
      {"base64 without a final line break",
       "Content-Transfer-Encoding: base64\r\n\r\nbGluaGEgMQpVTFRJTUEgTElOSEEgU0VNIEZJTQ==\r\n",
       "<p>linha 1</p><p>ULTIMA LINHA SEM FIM</p>"},
      {"a quoted-printable soft break at the end",
       "Content-Transfer-Encoding: quoted-printable\r\n\r\nlinha 1\r\nULTIMA LINHA =\r\nSEM FIM=\r\n",
       "<p>linha 1</p><p>ULTIMA LINHA SEM FIM</p>"},
      {"the last line before the boundary",
       "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\nContent-Type: text/plain\r\n"
       "Content-Transfer-Encoding: base64\r\n\r\nZmlt\r\n--B\r\nContent-Type: text/plain\r\n\r\noutra\r\n--B--\r\n",
       "<p>fim</p><p>outra</p>"},
      // XML allows no control character but the tab: they are dropped.
      {"control characters: ISO-2022-JP without a label, form feeds, NUL, VT",
       "\r\n\x1B$B$3$s\x1B(B\tok\r\nfolha\x0C nova\x0B\x00!\x7F\r\n"s, "<p>B3s(B\tok</p><p>folha nova!\x7F</p>"},
      {"binary from an inline uuencoded block", "\r\nbegin 644 bin\r\n$`!M!#```\r\n`\r\nend\r\n", "<p>A</p>"},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.What);
    TScriptServer Pop(ViewConversation(C.Message));
    // The window is large enough for each of these texts. The characters to remove are given as
    // ISO-8859-1 bytes and apply to the converted text, which is why the ordinal sign disappears
    // from a UTF-8 body as well.
    Config(PopConfig(Pop, "LinhasPorMensagem=9\r\nCaracteres=<>$\xAA\r\n"));
    const std::string Body = Ask("parametros=joao;senha;2;1").Body;
    // The whole card is compared, not just the text, so a decoding that disturbed the heading or
    // the links would fail too. The compiler then confirms that the bytes left in the text are
    // ones a deck may hold.
    EXPECT_EQ(Body, ViewOfOla(C.Lines));
    EXPECT_EQ(WmlErrors(Body), "");
    EXPECT_EQ(Pop.Finish(), "");
  }
}

// One data module decodes one message after another (the resident server
// and the library form keep it): what a message leaves unfinished never
// begins the next one's text.
TEST_F(Gateway, OneDataModuleKeepsEachMessagesTextToItself) {
  // The three messages end in different unfinished states: Base64 text without a line break, a
  // soft break with nothing after it, and text in UTF-16. All of them decode to the same two
  // lines, so one expectation serves for all.
  const struct {
    const char *What;
    std::vector<std::string> Lines;
  } First[] = {
      {"base64 without a final line break",
       {"Content-Transfer-Encoding: base64", "", "bGluaGEgMQpVTFRJTUEgTElOSEEgU0VNIEZJTQ=="}},
      {"a quoted-printable soft break at the end",
       {"Content-Transfer-Encoding: quoted-printable", "", "linha 1", "ULTIMA LINHA =", "SEM FIM="}},
      {"UTF-16 text",
       {"Content-Type: text/plain; charset=utf-16", "Content-Transfer-Encoding: base64", "",
        "//5sAGkAbgBoAGEAIAAxAAoAVQBMAFQASQBNAEEAIABMAEkATgBIAEEAIABTAEUATQAgAEYASQBNAA=="}},
  };
  // Created once, outside the loop, and driven without a request. Making it anew for each row
  // would remove the very state that the rows check.
  TDM Module(nullptr);
  for (const auto &F : First) {
    SCOPED_TRACE(F.What);
    // Linhas is both input and output. It is filled with the raw message, header, empty line and
    // body, one line an item and without line ends, and DecodificaLinhas replaces that with the
    // decoded text alone.
    Module.Linhas.SetText("");
    for (const std::string &L : F.Lines)
      Module.Linhas.Add(L);
    Module.DecodificaLinhas(true);
    EXPECT_EQ(Module.Linhas.Lines(), (std::vector<std::string>{"linha 1", "ULTIMA LINHA SEM FIM"}));
    Module.Linhas.Clear();
    // The second message is plain and names no charset or encoding. Leftover text would appear
    // before its only line, and a charset or transfer encoding kept from the first message would
    // garble it.
    for (const char *L : {"From: bob@example.org", "", "Oi Bob"})
      Module.Linhas.Add(L);
    Module.DecodificaLinhas(true);
    EXPECT_EQ(Module.Linhas.Lines(), (std::vector<std::string>{"Oi Bob"}));
  }
}

// A line longer than the POP3 client's buffer arrives in pieces, which are
// joined before the line is decoded and converted.
TEST_F(Gateway, LinesLongerThanTheClientsBufferAreDecodedWhole) {
  // At 254 characters a line these 4092 fill 16 lines (4064) and leave 28, which is why the
  // expected last line begins with 28 letters before the accented one.
  const std::string X(4092, 'x');
  std::string Text;
  // Encoded as a single Base64 line, this text is far longer than 4096 bytes, so it is read in
  // several pieces. The last of its 400 lines comes out right only if all pieces were joined in
  // order.
  for (int I = 1; I <= 400; ++I)
    Text += "linha " + std::to_string(I) + " \xC3\xA9\n";
  const struct {
    const char *What;
    std::string Message;
    std::string Lines;
  } Cases[] = {
      {"a character across the cut", "Content-Type: text/plain; charset=utf-8\r\n\r\n" + X + "\xC3\xA9 fim\r\n",
       "<p>" + std::string(28, 'x') + "\xE9 fim</p>"},
      {"base64 in one line",
       "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" + EncodeBase64(Text) +
           "\r\n",
       "<p>linha 400 \xE9</p>"},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.What);
    TScriptServer Pop(ViewConversation(C.Message));
    Config(PopConfig(Pop, "LinhasPorMensagem=9\r\n"));
    // The last window, which holds the end of the long line.
    const std::string Body = Ask("parametros=joao;senha;2;1;99999").Body;
    EXPECT_THAT(Body, testing::HasSubstr(C.Lines + "<p><a href="));
    EXPECT_EQ(WmlErrors(Body), "");
    // Only the text between the heading and the first link is searched, because the links have a
    // question mark of their own before "parametros". In the text it would stand for a character
    // that could not be converted, as a piece cut inside one would produce.
    const std::size_t From = Body.find("</b></p>");
    EXPECT_EQ(Body.substr(From, Body.find("<p><a href=") - From).find('?'), std::string::npos) << Body;
    EXPECT_EQ(Pop.Finish(), "");
  }
}

TEST_F(Gateway, HtmlOnlyMessagesShowTheirTextWithMostrarHtml) {
  // Block elements end a line, while inline ones such as b do not. The contents of style and
  // script are dropped and references become characters. The less-than, greater-than and dollar
  // signs are removed after that, so "&lt;ok&gt; $1" ends as "ok 1". The split rule holds for
  // references too: 252 letters + "EUR" make 255, so the three letters move to the next line
  // together.
  struct {
    const char *What;
    std::string Message;
    std::string Lines;
  } Cases[] = {
      {"UTF-8 quoted-printable HTML",
       "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
       "<html><head><style>p {color: red}</style></head><body>\r\n<p>Ol&aacute;, <b>Jo=C3=A3o</b> &amp; =\r\n"
       "Maria</p><div>Pre=C3=A7o: 5&nbsp;&euro; &lt;ok&gt; $1</div>\r\n<script>alert(1)</script></body></html>\r\n",
       "<p>Ol\xE1, Jo\xE3o &amp; Maria</p><p>Pre\xE7o: 5\xA0"
       "EUR ok 1</p>"},
      {"a Windows-1252 HTML part beside an image",
       "Content-Type: multipart/related; boundary=B\r\n\r\n"
       "--B\r\nContent-Type: text/html; charset=windows-1252\r\n\r\n<p>\x93Ol\xE1\x94</p><p>fim</p>\r\n"
       "--B\r\nContent-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n\r\niVBORw0K\r\n--B--\r\n",
       "<p>&quot;Ol\xE1&quot;</p><p>fim</p>"},
      {"HTML without a charset keeps its bytes", "Content-Type: text/html\r\n\r\n<p>Caf\xE9 &eacute; &euro;</p>\r\n",
       "<p>Caf\xE9 \xE9 EUR</p>"},
      {"a transliteration at the 254-byte split stays whole",
       "Content-Type: text/html; charset=utf-8\r\n\r\n<p>" + std::string(253, 'a') + "&euro;b</p>\r\n",
       "<p>" + std::string(253, 'a') + "</p><p>EURb</p>"},
      {"and so does one of a reference in HTML without a charset",
       "Content-Type: text/html\r\n\r\n<p>" + std::string(252, '\xE9') + "&euro;b</p>\r\n",
       "<p>" + std::string(252, '\xE9') + "</p><p>EURb</p>"},
  };
  // The option is off when absent and when set to Nao. Both must then give the same card with no
  // text lines, as ViewOfOla("") expects.
  const struct {
    const char *Line;
    bool Shows;
  } Settings[] = {{"MostrarHtml=sim\r\n", true}, {"", false}, {"MostrarHtml=Nao\r\n", false}};
  for (const auto &Setting : Settings) {
    // All messages are run under all settings. The trace names both, as the same message has two
    // different right answers.
    for (const auto &C : Cases) {
      SCOPED_TRACE(std::string(C.What) + " with " + Setting.Line);
      TScriptServer Pop(ViewConversation(C.Message));
      Config(PopConfig(Pop, std::string("LinhasPorMensagem=9\r\n") + Setting.Line));
      EXPECT_EQ(Ask("parametros=joao;senha;2;1").Body, ViewOfOla(Setting.Shows ? C.Lines : ""));
      EXPECT_EQ(Pop.Finish(), "");
    }
  }
  // A message with a text part shows that part alone, whatever the setting.
  TScriptServer Pop(ViewConversation("Content-Type: multipart/alternative; boundary=B\r\n\r\n"
                                     "--B\r\nContent-Type: text/html\r\n\r\n<p>html</p>\r\n"
                                     "--B\r\nContent-Type: text/plain\r\n\r\ntexto\r\n--B--\r\n"));
  Config(PopConfig(Pop, "MostrarHtml=Sim\r\n"));
  EXPECT_EQ(Ask("parametros=joao;senha;2;1").Body, ViewOfOla("<p>texto</p>"));
  EXPECT_EQ(Pop.Finish(), "");
}

TEST_F(Gateway, OptionsOutsideTheTableShowTheListOrTheLoginCard) {
  // TOP 1 0 asks for the header only, which is all a list entry needs: the subject and the sender.
  const std::string Top = "+OK\r\nFrom: Ana <ana@example.org>\r\nSubject: oi\r\n\r\n.\r\n";
  const std::string Msg = Script + "?parametros=joao;senha;";
  const std::string List = HeaderDeck + "<p align=\"center\"><b>1 Mensagens</b><br/></p>" +
                           Link(Msg + "2;1;0", "1) oi") + "<p>ana@example.org</p>" +
                           Link(Msg + "4;0;0", "Enviar EMail") + Link(Script, "Sair") + "</card></wml>";
  // Two options that the decks do not have, one of them with further fields behind it, and option
  // 0 given in a field of its own. All three must produce the identical first page of the list.
  for (const char *Query :
       {"parametros=joao;senha;6", "parametros=joao;senha;9;4;1", "usuario=joao&senha=senha&opcao=0"}) {
    SCOPED_TRACE(Query);
    TScriptServer Pop(Session(
        {Expect("STAT"), Send("+OK 1 10\r\n"), Expect("LIST 1"), Send("+OK 1 10\r\n"), Expect("TOP 1 0"), Send(Top)}));
    Config(PopConfig(Pop));
    EXPECT_EQ(Ask(Query).Body, List);
    EXPECT_EQ(Pop.Finish(), "");
  }
  // Without a user there is no list to show, and no server is asked (one
  // that would be asked could not be reached).
  Config("ServidorPop=127.0.0.1:1\r\n");
  EXPECT_THAT(Ask("parametros=;;;6").Body, testing::HasSubstr("Conectar</a></p>"));
  // The separate fields take the number and line as given, 0 included.
  TScriptServer Pop(Session({Expect("STAT"), Send("+OK 1 10\r\n")}));
  Config(PopConfig(Pop));
  // Message 3 of a mailbox with one is refused by its number. The card names the 3 from the field
  // numero, so the value was taken as given and not replaced by a default.
  EXPECT_EQ(Ask("usuario=joao&senha=senha&opcao=2&numero=3").Body,
            MessageCard("Mensagem 3 n\xE3o pode ser retornada ou n\xE3o existe"));
  EXPECT_EQ(Pop.Finish(), "");
}

TEST_F(Gateway, AViewKeepsAtMostTenThousandRawLines) {
  std::string Message = "+OK\r\nFrom: a@b\r\nSubject: s\r\n\r\n";
  // The scripted server sends more body lines than the 9999 that TOP asks for, so the limit has to
  // be applied by the reader and not left to the server.
  for (int I = 1; I <= 10050; ++I)
    Message += "L" + std::to_string(I) + "\r\n";
  TScriptServer Pop(Session({Expect("STAT"), Send("+OK 1 90000\r\n"), Expect("LIST 1"), Send("+OK 1 90000\r\n"),
                             Expect("TOP 1 9999"), Send(Message + ".\r\n")}));
  Config(PopConfig(Pop));
  // Three header lines and 9997 body lines are kept: the last window ends
  // there.
  const std::string Body = Ask("parametros=joao;senha;2;1;20000").Body;
  EXPECT_THAT(Body, testing::HasSubstr(" L:9993</b></p>\r\n<p>L9993</p><p>L9994</p><p>L9995</p><p>L9996</p>"
                                       "<p>L9997</p><p><a href="));
  EXPECT_EQ(Pop.Finish(), "");
}

TEST_F(Gateway, ComposePresetsCannotBreakTheDeckOrReachTheFilter) {
  // The blank in the password arrives as %20 and must be decoded before PASS. Between login and
  // QUIT there is no command: the compose card takes its recipient and subject from the query and
  // reads no message.
  TScriptServer Pop({Send("+OK ready\r\n"), Expect("USER joao"), Send("+OK\r\n"), Expect("PASS se nha"),
                     Send("+OK\r\n"), Expect("QUIT"), Send("+OK\r\n"), Close()});
  Config(PopConfig(Pop));
  const std::string Body =
      Ask("parametros=joao;se%20nha;4;0;0;ana@example.org;Re%3A%20%25PATH%25%20%26%20%22q%22%20%24x%20%23y%20%3Cb%3E")
          .Body;
  // The blank is encoded again as %20 for the link, and then the percent sign itself is written as
  // &#37;, because the template filter would take a bare one for the start of a tag. The phone
  // turns the reference back, so the link it follows has %20.
  const std::string Self = "/cgi-bin/Tarvo?parametros=joao;se&#37;20nha;";
  // Each special character needs its own form inside setvar. The dollar sign is doubled, as WML
  // writes a literal one, percent and number signs become numeric references, and the ampersand,
  // quotes and angle brackets become the usual named ones. The word PATH thus stays text and no
  // value from the environment appears.
  EXPECT_EQ(Body, Prolog +
                      "\r\n<wml>\r\n\r\n<card id=\"Ostrel\" title=\"Ostrel WAP\">\r\n"
                      "     <onevent type=\"onenterforward\">\r\n          <refresh>\r\n"
                      "               <setvar name=\"Destina\" value=\"ana@example.org\"/>\r\n"
                      "               <setvar name=\"Assunto\" value=\"Re: &#37;PATH&#37; &amp; &quot;q&quot; "
                      "$$x &#35;y &lt;b&gt;\"/>\r\n"
                      "               <setvar name=\"Texto\" value=\"\"/>\r\n          </refresh>\r\n"
                      "     </onevent>\r\n\r\n<p align=\"center\"><b>Tarvo</b></p>\r\n\r\n"
                      "<p>Destinatario<br/><input name=\"Destina\"/></p>\r\n"
                      "<p>Assunto<br/><input name=\"Assunto\"/></p>\r\n"
                      "<p>Texto<br/><input name=\"Texto\"/></p>\r\n"
                      "<p><br/><a href=\"" +
                      Self + "5;1;0;$(Destina);$(Assunto);$(Texto)\">Enviar</a></p>\r\n<p><a href=\"" + Self +
                      "1;1;0\">Retornar</a></p>\r\n\r\n</card>\r\n\r\n</wml>\r\n");
  EXPECT_EQ(Pop.Finish(), "");
}

TEST_F(Gateway, DeleteRedirectsAfterTheQuitThatMakesItFinal) {
  // The address is absolute, as HTTP/1.1 wants a Location: the scheme from
  // HTTPS, the host the phone asked for, else the server's name and port
  // (a default port left out).
  struct {
    // The columns are the request's environment variables, all set for each row so that nothing
    // carries over from the one before. An empty string stands for a variable that gives no
    // information.
    const char *Https, *Host, *Name, *Port;
    // HTTPS counts in either case of letters. An IPv6 server name is put in brackets, so that its
    // colons are not read as the port's. A Host value with a slash or question mark is no host and
    // port, so the server's own name is used. With neither host nor name, only the path remains.
    std::string Location;
  } Cases[] = {
      {"", "wap.example:8080", "ignored", "80", "http://wap.example:8080" + Back},
      {"on", "wap.example", "", "", "https://wap.example" + Back},
      {"", "", "mail.example", "80", "http://mail.example" + Back},
      {"ON", "", "mail.example", "443", "https://mail.example" + Back},
      {"", "", "::1", "8080", "http://[::1]:8080" + Back},
      {"", "evil.example/x?", "mail.example", "81", "http://mail.example:81" + Back},
      {"", "", "", "", Back},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Location);
    SetEnv("HTTPS", C.Https);
    SetEnv("HTTP_HOST", C.Host);
    SetEnv("SERVER_NAME", C.Name);
    SetEnv("SERVER_PORT", C.Port);
    // The deletion takes effect at QUIT in POP3, so the session has to end with a positive answer
    // before the redirect is sent. A redirect sent after DELE alone would fail the script's QUIT
    // step.
    TScriptServer Pop(Session({Expect("DELE 3"), Send("+OK deleted\r\n")}));
    Config(PopConfig(Pop));
    const TResponse R = Ask("parametros=joao;senha;3;3");
    // The redirect has just these two header lines and no body. The phone then asks for page 1 of
    // the list by itself.
    EXPECT_EQ(R.Head, "Status: 302 Moved Temporarily\r\nLocation: " + C.Location + "\r\n");
    EXPECT_EQ(R.Body, "");
    EXPECT_EQ(Pop.Finish(), "");
  }
}

/// The script of a login as joao/senha, then Steps: a server that goes away
/// or stops answering before the QUIT.
Steps LoggedIn(Steps Then) {
  // The same opening as Session, but nothing is added at the end. Then must hold the QUIT itself
  // where one is expected, together with the Close or Pause that ends the conversation.
  Steps S = {Send("+OK ready\r\n"), Expect("USER joao"), Send("+OK\r\n"), Expect("PASS senha"), Send("+OK\r\n")};
  S.insert(S.end(), Then.begin(), Then.end());
  return S;
}

// Every POP3 request after the login that fails ends in a card that says
// what happened, with its link back to the list, and one line in the log
// naming the command and the server's reply. None of them reads as success.
TEST_F(Gateway, FailuresAfterLoginEndInACardAndALogLine) {
  // Computed once, since the name depends only on the program. The file itself is removed before
  // each case, because the number of its lines is checked.
  const std::string Log = LogFolder() + ChangeFileExt(ProgramFileName(), ".Log");
  const std::string Top = "+OK\r\nFrom: a@b\r\nSubject: s\r\n\r\n.\r\n";
  const Steps Stat3 = {Expect("STAT"), Send("+OK 3 9000\r\n")};
  // A is taken by value, so joining steps to Stat3 works on a copy and leaves it unchanged for the
  // next row.
  auto Then = [](Steps A, const Steps &B) {
    A.insert(A.end(), B.begin(), B.end());
    return A;
  };
  // A card is put together from what could not be done and why. Refused is for a reply of -ERR and
  // Dropped for a connection that ended; the log says the same in English, with the server's own
  // words when there are any.
  const std::string Refused = ": o servidor recusou o pedido";
  const std::string Dropped = ": a conex\xE3o com o servidor caiu";
  const std::string Read1 = "N\xE3o foi poss\xEDvel ler a mensagem 1";
  const std::string NotDeleted = "A exclus\xE3o da mensagem 2 n\xE3o foi confirmada pelo servidor";
  const std::string Closed = "the connection closed before the reply ended";
  // After an -ERR the session still ends with QUIT, but after a closed connection no command
  // follows. A refused TOP is tried again with RETR, so the log names RETR; a TOP cut off in the
  // middle is not retried, and the half message is not shown. In the last row the first entry had
  // been read, yet the page is replaced by the card. "+O" without a line end counts as no reply.
  struct {
    const char *Query;
    Steps Conversation;
    std::string Card;
    std::string Logged;
  } Cases[] = {
      {"parametros=joao;senha;2;1",
       Session(Then(Stat3, {Expect("LIST 1"), Send("+OK 1 300\r\n"), Expect("TOP 1 9999"), Send("-ERR no top\r\n"),
                            Expect("RETR 1"), Send("-ERR message 1 is locked\r\n")})),
       Read1 + Refused, "RETR 1 for joao: -ERR message 1 is locked"},
      {"parametros=joao;senha;2;1",
       LoggedIn(Then(Stat3, {Expect("LIST 1"), Send("+OK 1 300\r\n"), Expect("TOP 1 9999"),
                             Send("+OK\r\nSubject: s\r\n\r\nmetade da\r\n"), Close()})),
       Read1 + Dropped, "TOP 1 9999 for joao: " + Closed},
      {"parametros=joao;senha;2;1", Session(Then(Stat3, {Expect("LIST 1"), Send("-ERR no such message\r\n")})),
       Read1 + Refused, "LIST 1 for joao: -ERR no such message"},
      {"parametros=joao;senha;3;2", Session({Expect("DELE 2"), Send("-ERR read-only mailbox\r\n")}),
       "A mensagem 2 n\xE3o foi exclu\xED"
       "da" +
           Refused,
       "DELE 2 for joao: -ERR read-only mailbox"},
      {"parametros=joao;senha;3;2",
       LoggedIn({Expect("DELE 2"), Send("+OK\r\n"), Expect("QUIT"), Send("-ERR could not commit\r\n"), Close()}),
       NotDeleted + Refused, "QUIT after DELE 2 for joao: -ERR could not commit"},
      {"parametros=joao;senha;3;2", LoggedIn({Expect("DELE 2"), Send("+OK\r\n"), Expect("QUIT"), Close()}),
       NotDeleted + Dropped, "QUIT after DELE 2 for joao: " + Closed},
      {"parametros=joao;senha", LoggedIn({Expect("STAT"), Send("+O"), Close()}),
       "N\xE3o foi poss\xEDvel ler a caixa postal" + Dropped, "STAT for joao: " + Closed},
      {"parametros=joao;senha",
       LoggedIn(Then(
           Stat3, {Expect("LIST 1"), Send("+OK 1 300\r\n"), Expect("TOP 1 0"), Send(Top), Expect("LIST 2"), Close()})),
       "N\xE3o foi poss\xEDvel ler a mensagem 2" + Dropped, "LIST 2 for joao: " + Closed},
  };
  for (auto &C : Cases) {
    SCOPED_TRACE(C.Card);
    // Starting without a log lets the count at the end of the loop mean exactly one line for this
    // one failure.
    DeleteFile(Log);
    TScriptServer Pop(C.Conversation);
    Config(PopConfig(Pop, "MensagensPorPagina=2\r\n"));
    EXPECT_EQ(Ask(C.Query).Body, MessageCard(C.Card));
    EXPECT_EQ(Pop.Finish(), "");
    std::ifstream In(Log, std::ios::binary);
    const std::string Text((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    // The line must name this server's port, the command that failed and the user. The leading " :
    // " stands between the entry and what the log writes before it.
    EXPECT_THAT(Text, testing::HasSubstr(" : POP3 server 127.0.0.1:" + Pop.Port() + ", " + C.Logged + "\r\n"));
    EXPECT_EQ(std::count(Text.begin(), Text.end(), '\n'), 1) << Text;
  }

  // A QUIT that is never answered: no redirect either.
  TScriptServer Silent(LoggedIn({Expect("DELE 2"), Send("+OK\r\n"), Expect("QUIT"), Pause(3s)}));
  Config(PopConfig(Silent, "TempoEspera=1\r\n"));
  EXPECT_EQ(Ask("parametros=joao;senha;3;2").Body, MessageCard(NotDeleted + ": o servidor n\xE3o respondeu a tempo"));
}

// The list reads a header only as far as its bound; a TOP n 0 that goes on
// past it ends the page in a card, and the process never holds more.
TEST_F(Gateway, AHeaderPastItsBoundEndsTheListInACard) {
  // Each filler line has 82 bytes, and they are added until the reply passes 300 KB. There is no
  // closing dot, so the reply has no end to find and only the bound can stop the reading.
  std::string Endless = "+OK\r\n";
  while (Endless.size() < 300 * 1024)
    Endless += "X-Filler: " + std::string(70, 'x') + "\r\n";
  // The pause keeps the connection open after the last byte. A close would give the card for a
  // dropped connection and hide whether the bound had worked. LoggedIn is used because no QUIT
  // follows.
  TScriptServer Pop(LoggedIn({Expect("STAT"), Send("+OK 1 9000\r\n"), Expect("LIST 1"), Send("+OK 1 300\r\n"),
                              Expect("TOP 1 0"), Send(Endless), Pause(2s)}));
  Config(PopConfig(Pop));
  EXPECT_EQ(Ask("parametros=joao;senha").Body,
            MessageCard("N\xE3o foi poss\xEDvel ler a mensagem 1: a resposta do servidor passou do limite"));
}

// A server without TOP still shows the view, read with RETR.
TEST_F(Gateway, AServerWithoutTopIsReadWithRetr) {
  TScriptServer Pop(Session({Expect("STAT"), Send("+OK 1 90\r\n"), Expect("LIST 1"), Send("+OK 1 90\r\n"),
                             Expect("TOP 1 9999"), Send("-ERR unknown command\r\n"), Expect("RETR 1"),
                             Send("+OK\r\nFrom: a@b\r\nSubject: s\r\n\r\nsem top\r\n.\r\n")}));
  Config(PopConfig(Pop));
  EXPECT_THAT(Ask("parametros=joao;senha;2;1").Body, testing::HasSubstr("L:1</b></p>\r\n<p>sem top</p>"));
  EXPECT_EQ(Pop.Finish(), "");
}

// Page and line numbers from the query, and a count from the server, at the
// top of the 32-bit range: worked out in 64 bits, the links stay within it.
TEST_F(Gateway, NumbersAtTheTopOfTheRangeStayInIt) {
  const std::string Msg = Script + "?parametros=joao;senha;";
  // At two messages a page, page 2147483647 would start with message 4294967293, which does not
  // fit in 32 signed bits and would wrap to a negative number. No message is that far, so nothing
  // is asked after STAT and the page has only its links back, the first to page 2147483646.
  TScriptServer Far(Session({Expect("STAT"), Send("+OK 3 9000\r\n")}));
  Config(PopConfig(Far, "MensagensPorPagina=2\r\n"));
  EXPECT_EQ(Ask("parametros=joao;senha;1;2147483647").Body,
            HeaderDeck + "<p align=\"center\"><b>3 Mensagens</b><br/></p>" +
                Link(Msg + "1;2147483646;0", "P\xE1gina Anter") + Link(Msg + "1;1;0", "Prim. P\xE1gina") +
                Link(Msg + "4;0;0", "Enviar EMail") + Link(Script, "Sair") + "</card></wml>");
  EXPECT_EQ(Far.Finish(), "");

  const std::string Top = "+OK\r\nFrom: a@b\r\nSubject: s\r\n\r\n.\r\n";
  TScriptServer Huge(
      Session({Expect("STAT"), Send("+OK 2147483647 9000\r\n"), Expect("LIST 1"), Send("+OK 1 300\r\n"),
               Expect("TOP 1 0"), Send(Top), Expect("LIST 2"), Send("+OK 2 300\r\n"), Expect("TOP 2 0"), Send(Top)}));
  Config(PopConfig(Huge, "MensagensPorPagina=2\r\n"));
  // The last page is the count divided by two and rounded up: 2147483647 gives 1073741824. Adding
  // 1 to the count before dividing already overflows 32 bits, so the sum has to be made in 64.
  // Only the two messages of page 1 are read, whatever the count says.
  EXPECT_THAT(Ask("parametros=joao;senha").Body, testing::HasSubstr(Link(Msg + "1;1073741824;0", "Ulti. P\xE1gina")));
  EXPECT_EQ(Huge.Finish(), "");

  std::string Twelve = "+OK\r\nSubject: s\r\n\r\n";
  for (int I = 1; I <= 12; ++I)
    Twelve += std::to_string(I) + "\r\n";
  TScriptServer Line(Session({Expect("STAT"), Send("+OK 1 90\r\n"), Expect("LIST 1"), Send("+OK 1 90\r\n"),
                              Expect("TOP 1 9999"), Send(Twelve + ".\r\n")}));
  Config(PopConfig(Line));
  // The last window of twelve lines, and the one before it.
  EXPECT_THAT(Ask("parametros=joao;senha;2;1;2147483647").Body,
              testing::HasSubstr(" L:8</b></p>\r\n<p>8</p><p>9</p><p>10</p><p>11</p><p>12</p>" +
                                 Link(Msg + "2;1;3", "P\xE1gina Anter")));
  EXPECT_EQ(Line.Finish(), "");
}

/// Login and QUIT around a send, on the POP3 side.
Steps PopAroundSend() {
  return Session({});
}

Steps SmtpUntilAuth(const std::string &AuthReply) {
  // The name after EHLO is the local part of the address that the tests configure for the user,
  // with its first letter large and the rest small. The login name and password are those of the
  // POP3 login, each sent in Base64 after the server's prompt. AuthReply ends the list, so a
  // refused login needs no further steps and an accepted one is continued by the caller.
  return {Send("220 mx.test\r\n"),      Expect("EHLO Joao.silva"),     Send("250-mx.test\r\n250 AUTH LOGIN PLAIN\r\n"),
          Expect("AUTH LOGIN"),         Send("334 VXNlcm5hbWU6\r\n"),  Expect(EncodeBase64("joao")),
          Send("334 UGFzc3dvcmQ6\r\n"), Expect(EncodeBase64("senha")), Send(AuthReply)};
}

TEST_F(Gateway, SendConfirmsOnlyWhatTheServerTook) {
  // The key carries the login name from the request, and its value is the address used as the
  // sender. The value is in capitals so that the checks below can tell where it is used as written
  // and where its case is changed.
  const std::string Own = "Usuario_joao=JOAO.SILVA@example.org\r\nDominio=example.org\r\n";
  // After the option, number and line come recipient, subject and text. %E1 is an ISO-8859-1
  // letter, which the subject header must encode, and %0D%0A in the text is a line break that must
  // reach the server as two lines.
  const std::string Query = "parametros=joao;senha;5;1;0;ana@example.org;Ol%E1;primeira%0D%0Asegunda";
  {
    TScriptServer Pop(PopAroundSend());
    Steps S = SmtpUntilAuth("235 ok\r\n");
    // Capture collects the message up to the line with the single dot and leaves that line for the
    // Expect behind it. The confirmation card may appear only after the 250 that follows.
    S.insert(S.end(),
             {Expect("MAIL FROM:<JOAO.SILVA@example.org>"), Send("250 ok\r\n"), Expect("RCPT TO:<ana@example.org>"),
              Send("250 ok\r\n"), Expect("DATA"), Send("354 go\r\n"), test::Capture("."), Expect("."),
              Send("250 queued\r\n"), Expect("QUIT"), Send("221 bye\r\n"), Close()});
    TScriptServer Smtp(S);
    Config(PopConfig(Pop, Own + "ServidorSMTP=127.0.0.1:" + Smtp.Port() + "\r\n"));
    EXPECT_EQ(Ask(Query).Body, HeaderDeck + "<p><br/><b>EMail enviado para</b><br/></p><p>ana@example.org<br/></p>" +
                                   Link(Back, "Retornar") + "</card></wml>");
    EXPECT_EQ(Smtp.Finish(), "");
    const auto Captured = Smtp.Captured();
    // An assertion and not an expectation, because the next line takes the first element. The same
    // holds for the search of the empty line, where going one past the end would be undefined.
    ASSERT_EQ(Captured.size(), 1u);
    const auto &Lines = Captured[0];
    // The envelope keeps the address as configured, and so does the header; only the display name
    // is the recased local part. A recipient without a name of its own is given the address as its
    // name.
    EXPECT_THAT(Lines, testing::Contains("From: \"Joao.silva\" <JOAO.SILVA@example.org>"));
    EXPECT_THAT(Lines, testing::Contains("To: \"ana@example.org\" <ana@example.org>"));
    EXPECT_THAT(Lines, testing::Contains("Subject: =?iso-8859-1?Q?Ol=E1?="));
    const auto Blank = std::find(Lines.begin(), Lines.end(), "");
    ASSERT_NE(Blank, Lines.end());
    // What follows the first empty line is the body, compared whole, so the message must hold the
    // two typed lines and nothing else.
    EXPECT_EQ(std::vector<std::string>(Blank + 1, Lines.end()), (std::vector<std::string>{"primeira", "segunda"}));
    EXPECT_EQ(Pop.Finish(), "");
  }

  const std::string Failed = MessageCard("N\xE3o foi poss\xEDvel enviar a mensagem");
  // A refused login sends nothing more: the script ends at the refusal.
  {
    TScriptServer Pop(PopAroundSend());
    TScriptServer Smtp(SmtpUntilAuth("535 5.7.8 no\r\n"));
    Config(PopConfig(Pop, Own + "ServidorSMTP=127.0.0.1:" + Smtp.Port() + "\r\n"));
    EXPECT_EQ(Ask(Query).Body, Failed);
    EXPECT_EQ(Smtp.Finish(), "");
    EXPECT_EQ(Pop.Finish(), "");
  }
  // A refused recipient is a failed send too.
  {
    TScriptServer Pop(PopAroundSend());
    Steps S = SmtpUntilAuth("235 ok\r\n");
    // The login and the sender are accepted, so the failure comes later than in the previous case.
    // No DATA may follow the 550, but the session is still closed with QUIT.
    S.insert(S.end(),
             {Expect("MAIL FROM:<JOAO.SILVA@example.org>"), Send("250 ok\r\n"), Expect("RCPT TO:<ana@example.org>"),
              Send("550 no such user\r\n"), Expect("QUIT"), Send("221 bye\r\n"), Close()});
    TScriptServer Smtp(S);
    Config(PopConfig(Pop, Own + "ServidorSMTP=127.0.0.1:" + Smtp.Port() + "\r\n"));
    EXPECT_EQ(Ask(Query).Body, Failed);
    EXPECT_EQ(Smtp.Finish(), "");
    EXPECT_EQ(Pop.Finish(), "");
  }
  // Without ServidorSMTP the mail goes to the POP3 host on the SMTP port,
  // never to the POP3 server's own port (where it would wait for a greeting).
  {
    TScriptServer Pop(PopAroundSend());
    Config(PopConfig(Pop, Own + "TempoEspera=3\r\n"));
    EXPECT_EQ(Ask(Query).Body, Failed);
    EXPECT_EQ(Pop.Finish(), "");
  }
  // SegurancaSMTP=STARTTLS and a server that does not offer it (or refuses
  // it when asked anyway): the send fails before any login or envelope.
  for (const char *Ehlo : {"250-mx.test\r\n250 AUTH LOGIN PLAIN\r\n", "250-mx.test\r\n250 STARTTLS\r\n"}) {
    TScriptServer Pop(PopAroundSend());
    Steps S = {Send("220 mx.test\r\n"), Expect("EHLO Joao.silva"), Send(Ehlo)};
    // Only the server that offers STARTTLS is asked for it, and it answers 454. The other script
    // ends with the EHLO reply, so a login attempted without encryption would be out of step in
    // both cases.
    if (std::string(Ehlo).find("STARTTLS") != std::string::npos)
      S.insert(S.end(), {Expect("STARTTLS"), Send("454 not now\r\n")});
    TScriptServer Smtp(S);
    Config(PopConfig(Pop, Own + "SegurancaSMTP=STARTTLS\r\nServidorSMTP=127.0.0.1:" + Smtp.Port() + "\r\n"));
    EXPECT_EQ(Ask(Query).Body, Failed) << Ehlo;
    EXPECT_EQ(Smtp.Finish(), "") << Ehlo;
    EXPECT_EQ(Pop.Finish(), "");
  }
  // An SMTP server that never greets: the send gives up after TempoEspera.
  {
    TScriptServer Pop(PopAroundSend());
    // The connection is accepted and nothing is said for 5 s, longer than the 2 s allowed. Unlike
    // the refusals above, this failure has its reason on the card.
    TScriptServer Smtp({Pause(5s)});
    Config(PopConfig(Pop, Own + "TempoEspera=2\r\nServidorSMTP=127.0.0.1:" + Smtp.Port() + "\r\n"));
    EXPECT_EQ(Ask(Query).Body,
              MessageCard("N\xE3o foi poss\xEDvel enviar a mensagem: o servidor n\xE3o respondeu a tempo"));
    EXPECT_EQ(Pop.Finish(), "");
  }
  // Line breaks in the recipient or subject never reach the server.
  for (const char *Hostile : {"parametros=joao;senha;5;1;0;ana@example.org%0D%0ARCPT%20TO:<x@y>;s;t",
                              "parametros=joao;senha;5;1;0;ana@example.org;s%0ABcc:%20x@y;t"}) {
    TScriptServer Pop(PopAroundSend());
    // The script only greets, and Received() must be empty: the values are rejected before the
    // first SMTP command, EHLO included. The POP3 login still takes place, as its script requires.
    TScriptServer Smtp({Send("220 mx.test\r\n")});
    Config(PopConfig(Pop, Own + "ServidorSMTP=127.0.0.1:" + Smtp.Port() + "\r\n"));
    EXPECT_EQ(Ask(Hostile).Body, Failed) << Hostile;
    EXPECT_THAT(Smtp.Received(), testing::IsEmpty());
    EXPECT_EQ(Pop.Finish(), "");
  }
}

// Why a mail server could not be used reaches the request log, one line a
// failure, with the server's own words and never the password.
TEST_F(Gateway, FailuresAreLoggedWithTheServersReplyAndNoPassword) {
  const std::string Log = LogFolder() + ChangeFileExt(ProgramFileName(), ".Log");
  const std::string Own = "Usuario_joao=JOAO.SILVA@example.org\r\nDominio=example.org\r\n";
  const std::string Query = "parametros=joao;senha;5;1;0;ana@example.org;Ola;texto";
  // A row without Smtp fails in the POP3 login, and a row with it logs in and then fails while
  // sending. Logged holds the word PORT where the number belongs, since a server's port is known
  // only once it runs. The carriage return inside the first reply is dropped from the log, where
  // it could pass for a line end.
  struct {
    const char *What;
    Steps Pop;
    std::optional<Steps> Smtp;
    std::string Logged;
  } Cases[] = {
      {"a refused POP3 login",
       {Send("+OK ready\r\n"), Expect("USER joao"), Send("+OK\r\n"), Expect("PASS senha"),
        Send("-ERR [AUTH] no\rway\r\n")},
       std::nullopt,
       "POP3 login of joao at 127.0.0.1:PORT: -ERR [AUTH] noway"},
      // A server that echoes the password, or its base64 form, as AUTH
      // LOGIN sends it.
      {"a POP3 server that echoes the password",
       {Send("+OK ready\r\n"), Expect("USER joao"), Send("+OK\r\n"), Expect("PASS senha"),
        Send("-ERR bad password senha for joao (c2VuaGE=)\r\n")},
       std::nullopt,
       "POP3 login of joao at 127.0.0.1:PORT: -ERR bad password **** for joao (****)"},
      {"an SMTP server that echoes it in base64", PopAroundSend(), SmtpUntilAuth("535 5.7.8 c2VuaGE= refused\r\n"),
       "SMTP server 127.0.0.1:PORT, sending for joao: 535 5.7.8 **** refused"},
      {"a refused SMTP login", PopAroundSend(), SmtpUntilAuth("535 5.7.8 bad credentials\r\n"),
       "SMTP server 127.0.0.1:PORT, sending for joao: 535 5.7.8 bad credentials"},
  };
  for (auto &C : Cases) {
    DeleteFile(Log);
    TScriptServer Pop(C.Pop);
    // The server is made only for rows that have a script for it. It is declared outside the
    // condition because it has to live until the request is done.
    std::optional<TScriptServer> Smtp;
    std::string More = Own;
    std::string Port = Pop.Port();
    if (C.Smtp) {
      Smtp.emplace(*C.Smtp);
      Port = Smtp->Port();
      More += "ServidorSMTP=127.0.0.1:" + Port + "\r\n";
    }
    Config(PopConfig(Pop, More));
    // The request has to match the failing side: the list needs nothing but POP3, while the send
    // goes on to SMTP. The answer is not looked at, as only the log matters here.
    Ask(C.Smtp ? Query : "parametros=joao;senha");
    std::string Logged = C.Logged;
    // Port is that of the server which fails, so the expected line also proves that the right one
    // is named.
    Logged.replace(Logged.find("PORT"), 4, Port);
    std::ifstream In(Log, std::ios::binary);
    const std::string Text((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    EXPECT_THAT(Text, testing::HasSubstr(" : " + Logged + "\r\n")) << C.What;
    EXPECT_EQ(std::count(Text.begin(), Text.end(), '\n'), 1) << C.What << ": " << Text;
    // The whole log text is searched, not only the expected line, so the password may not appear
    // in any other part of the entry either. The masked forms of the reply are checked in Logged.
    EXPECT_THAT(Text, testing::Not(testing::HasSubstr("senha"))) << C.What;
    if (Smtp)
      Smtp->Finish();
    Pop.Finish();
  }
}

// A password of a few letters is masked where it stands as a word, not
// inside the server's own words, which would leave the line unreadable.
TEST_F(Gateway, AShortPasswordIsMaskedOnlyAsAWord) {
  const std::string Log = LogFolder() + ChangeFileExt(ProgramFileName(), ".Log");
  DeleteFile(Log);
  // The reply has the password twice as a word, once between blanks and once in brackets, and once
  // as the end of "lab". Only the first two become asterisks, so brackets count as word limits.
  TScriptServer Pop({Send("+OK ready\r\n"), Expect("USER joao"), Send("+OK\r\n"), Expect("PASS ab"),
                     Send("-ERR ab refused for mailbox lab (ab)\r\n")});
  Config(PopConfig(Pop, ""));
  Ask("parametros=joao;ab");
  std::ifstream In(Log, std::ios::binary);
  const std::string Text((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  EXPECT_THAT(Text, testing::HasSubstr(": -ERR **** refused for mailbox lab (****)\r\n"));
  EXPECT_EQ(Pop.Finish(), "");
}

// ---- sealed sessions

class SealedGateway : public Gateway {
protected:
  // The base comes first, since Folder is used right after it. The log is removed because the
  // tests look for lines in it. The key file is only named here: it comes into being when Token()
  // or a request first needs it, and some tests check just that.
  void SetUp() override {
    Gateway::SetUp();
    KeyFile = Folder + "sessao.key";
    DeleteFile(LogFile());
  }
  void TearDown() override {
    // Both names are removed, because the rotation test moves the key to the second one and a new
    // key then takes the first. This is done before the base ends, while Folder is still set up.
    DeleteFile(KeyFile);
    DeleteFile(KeyFile + ".anterior");
    Gateway::TearDown();
  }
  /// Tarvo.Cfg with sealed sessions on, the key in this test's folder.
  std::string Sealed(const std::string &More = "") {
    // More comes last, so a test can add a limit or a shifted clock, or the whole can itself be
    // passed as the extra settings of PopConfig.
    return "SessaoSegura=Sim\r\nChaveSessao=" + KeyFile + "\r\n" + More;
  }
  std::string LogFile() const { return LogFolder() + ChangeFileExt(ProgramFileName(), ".Log"); }
  std::string LogText() const {
    std::ifstream In(LogFile(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  }
  /// A token for joao sealed now under the key file (made when missing).
  std::string Token(const std::string &Password = SealedPassword) {
    // The gateway reads the same file, so what is sealed here opens there. Now serves both as the
    // time of the login and as the time of sealing, which makes a session with no age; tests of
    // the limits move the gateway's clock instead.
    const TChaveLida Key = LeChaveSessao(KeyFile, true);
    const auto Now = TRelogioSessao::now();
    return TSeladorSessao(*Key.Chave, {}).Sela({"joao", Password, Now}, Now);
  }
  /// The token a deck sets in its session variable.
  static std::string TokenOf(const std::string &Deck) {
    const std::string Mark = "<setvar name=\"s\" value=\"";
    const auto At = Deck.find(Mark);
    // A deck without a token gives the empty string, which the callers' checks for a leading tilde
    // then report. Otherwise the token runs to the next quote, a character that tokens do not use.
    if (At == std::string::npos)
      return "";
    const auto From = At + Mark.size();
    return Deck.substr(From, Deck.find('"', From) - From);
  }
  static Steps Login(Steps Middle, const std::string &Password = SealedPassword) {
    // The counterpart of Session with a password that can be chosen, since what a token carries
    // must come out again exactly in PASS.
    Steps S = {Send("+OK ready\r\n"), Expect("USER joao"), Send("+OK\r\n"), Expect("PASS " + Password),
               Send("+OK\r\n")};
    S.insert(S.end(), Middle.begin(), Middle.end());
    S.insert(S.end(), {Expect("QUIT"), Send("+OK bye\r\n"), Close()});
    return S;
  }
  static Steps OneMessageList() {
    return {Expect("STAT"),    Send("+OK 1 300\r\n"),
            Expect("LIST 1"),  Send("+OK 1 300\r\n"),
            Expect("TOP 1 0"), Send("+OK\r\nFrom: Ana <ana@example.org>\r\nSubject: Oi\r\n\r\n.\r\n")};
  }
  // The semicolon is the separator of the state and the plus sign means a blank in a form, so this
  // password survives only if it is encoded and sealed as a whole. It may stand below the
  // functions that use it as a default argument, because C++ looks such names up in the finished
  // class.
  inline static const std::string SealedPassword = "Pw9;x+y";
  std::string KeyFile;
};

const std::string SessionEnded = "<p>Sua sess\xE3o terminou. Conecte-se de novo.</p>";

TEST_F(SealedGateway, LoginCardPostsAndEveryAnswerSaysNoReferrerNoStore) {
  Config(Sealed());
  const TResponse R = Ask("");
  EXPECT_THAT(R.Head, testing::HasSubstr("\r\nReferrer-Policy: no-referrer\r\nCache-Control: no-store\r\n"));
  // The phone puts its variables into the post fields, so the password is in the body of the
  // request and not in an address. The variable is Senha, as in the unsealed card, but the field
  // is called senha.
  EXPECT_THAT(R.Body, testing::HasSubstr("<p><anchor>Conectar<go href=\"/cgi-bin/Tarvo\" method=\"post\">"
                                         "<postfield name=\"usuario\" value=\"$(usuario)\"/>"
                                         "<postfield name=\"senha\" value=\"$(Senha)\"/></go></anchor></p>"));
  EXPECT_THAT(R.Body, testing::Not(testing::HasSubstr("parametros")));
  EXPECT_EQ(WmlErrors(R.Body), "");
  // The login card needs no key.
  EXPECT_FALSE(FileExists(KeyFile));

  SetEnv("HTTP_ACCEPT", "text/html");
  EXPECT_THAT(Ask("").Head, testing::HasSubstr("Referrer-Policy: no-referrer\r\nCache-Control: no-store\r\n"));
}

// The password arrives once, in a POST, and leaves in no byte of any answer:
// each deck sets a fresh token once and its links refer to it.
TEST_F(SealedGateway, PostedLoginGivesSealedLinksThatGoOn) {
  TScriptServer First(Login(OneMessageList()));
  Config(PopConfig(First, Sealed()));
  // The second argument of Ask is the posted body; the query is empty. The password is encoded for
  // the form, and the script's PASS shows that it was decoded correctly.
  const TResponse List = Ask("", "usuario=joao&senha=" + CodificaCampo(SealedPassword));
  EXPECT_EQ(First.Finish(), "");
  const std::string Token1 = TokenOf(List.Body);
  ASSERT_THAT(Token1, testing::StartsWith("~"));
  // The token is set into the variable s when the card is entered, and the links say $(s), so it
  // is written only once however many links there are. The same event empties Senha, so the typed
  // password does not stay in the phone.
  EXPECT_EQ(List.Body, HeaderDeck + "<onevent type=\"onenterforward\"><refresh><setvar name=\"s\" value=\"" + Token1 +
                           "\"/><setvar name=\"Senha\" value=\"\"/></refresh></onevent>" +
                           "<p align=\"center\"><b>1 Mensagens</b><br/></p>" +
                           Link(Script + "?parametros=$(s);2;1;0", "1) Oi") + "<p>ana@example.org</p>" +
                           Link(Script + "?parametros=$(s);4;0;0", "Enviar EMail") + Link(Script, "Sair") +
                           "</card></wml>");
  EXPECT_EQ(WmlErrors(List.Body), "");

  // The token stands for the user name and password; the fields after it
  // move up one. The view sets a token of its own.
  TScriptServer Second(
      Login({Expect("STAT"), Send("+OK 1 300\r\n"), Expect("LIST 1"), Send("+OK 1 300\r\n"), Expect("TOP 1 9999"),
             Send("+OK\r\nFrom: Ana <ana@example.org>\r\nSubject: Oi\r\n\r\nola\r\n.\r\n")}));
  Config(PopConfig(Second, Sealed()));
  // With a token in front the fields are token;option;number;line. This is the request the phone
  // makes after putting the value in place of $(s) in the entry's link.
  const TResponse View = Ask("parametros=" + Token1 + ";2;1;0");
  EXPECT_EQ(Second.Finish(), "");
  const std::string Token2 = TokenOf(View.Body);
  EXPECT_THAT(Token2, testing::StartsWith("~"));
  // A new token even though the user and password are the same. The compose request below uses
  // this second one, so the chain from page to page is tried and not just the first step.
  EXPECT_NE(Token2, Token1);
  EXPECT_THAT(View.Body, testing::HasSubstr("<p>ola</p>"));
  // Only the answer to the login clears the typed password.
  EXPECT_THAT(View.Body, testing::Not(testing::HasSubstr("<setvar name=\"Senha\"")));
  EXPECT_THAT(View.Body,
              testing::HasSubstr(Link(Script + "?parametros=$(s);4;0;0;ana@example.org;Re%3A%20Oi", "Responder")));
  EXPECT_EQ(WmlErrors(View.Body), "");

  // The compose card sets the token inside its own event.
  TScriptServer Third(Login({}));
  Config(PopConfig(Third, Sealed()));
  const TResponse Compose = Ask("parametros=" + Token2 + ";4;0;0");
  EXPECT_EQ(Third.Finish(), "");
  EXPECT_THAT(Compose.Body, testing::HasSubstr("<setvar name=\"Texto\" value=\"\"/>\r\n               <setvar "
                                               "name=\"s\" value=\"" +
                                               TokenOf(Compose.Body) + "\"/>"));
  EXPECT_THAT(Compose.Body, testing::HasSubstr("<a href=\"/cgi-bin/Tarvo?parametros=$(s);5;1;0;$(Destina);"
                                               "$(Assunto);$(Texto)\">Enviar</a>"));
  EXPECT_EQ(WmlErrors(Compose.Body), "");

  // Head and body are searched together, for the password as typed and as encoded for an address,
  // since either form would give it away.
  for (const TResponse *R : {&List, &View, &Compose}) {
    EXPECT_THAT(R->Head + R->Body, testing::Not(testing::HasSubstr(SealedPassword)));
    EXPECT_THAT(R->Head + R->Body, testing::Not(testing::HasSubstr(CodificaCampo(SealedPassword))));
    EXPECT_THAT(R->Head, testing::HasSubstr("Referrer-Policy: no-referrer\r\nCache-Control: no-store\r\n"));
  }
}

// A phone that still has a link with the password in it gets in once, and
// every link it is given from then on is sealed; so is the delete's
// Location, where no variable can stand.
TEST_F(SealedGateway, SpecifiedLoginLinkAndTheDeleteRedirectAreSealed) {
  // Such a link cannot carry a ";" (the state's separator); a token can.
  const std::string Password = "Pw9 +&x";
  // The login is the old form of link, with user and password in the query. The password has a
  // blank, a plus and an ampersand, so it differs from its encoded form and the two cannot be
  // confused in the checks.
  TScriptServer Pop(Login(OneMessageList(), Password));
  Config(PopConfig(Pop, Sealed()));
  const TResponse List = Ask("parametros=joao;" + CodificaCampo(Password));
  EXPECT_EQ(Pop.Finish(), "");
  EXPECT_THAT(List.Body, testing::HasSubstr(Link(Script + "?parametros=$(s);2;1;0", "1) Oi")));
  EXPECT_THAT(List.Body, testing::Not(testing::HasSubstr(CodificaCampo(Password))));
  EXPECT_EQ(WmlErrors(List.Body), "");

  TScriptServer Dele(Login({Expect("DELE 1"), Send("+OK deleted\r\n")}, Password));
  Config(PopConfig(Dele, Sealed()));
  const TResponse R = Ask("parametros=" + TokenOf(List.Body) + ";3;1;0");
  EXPECT_EQ(Dele.Finish(), "");
  // A header is not a deck, so no variable is filled in there and the token itself has to stand in
  // the address. The pattern spells out its form: a tilde and then letters, digits, hyphens and
  // underscores, none of which needs encoding.
  EXPECT_THAT(R.Head, testing::ContainsRegex("\r\nLocation: /cgi-bin/Tarvo\\?parametros=~[-_A-Za-z0-9]+;1;1;0\r\n"));
  EXPECT_THAT(R.Head, testing::Not(testing::HasSubstr(CodificaCampo(Password))));
}

// Nothing a token held reaches the log: only why it did not open. No mail
// server is asked.
TEST_F(SealedGateway, AlteredForeignOrExpiredTokenGetsTheLoginCard) {
  std::string Altered = Token();
  // Changes one character in the middle. Picking B when an A stands there guarantees a real
  // change; writing a fixed letter would now and then leave the token as it was and valid.
  Altered[Altered.size() / 2] = Altered[Altered.size() / 2] == 'A' ? 'B' : 'A';
  // Any fixed key other than the one in the file will do: the token is well formed and properly
  // sealed, only under a key the gateway does not have.
  TChaveSessao Other{};
  Other.fill(7);
  const auto Now = TRelogioSessao::now();
  // Each row must fail for its own reason. SessaoRelogio moves the gateway's clock on by seconds:
  // 1801 is one past 30 minutes. In the last row 3601 is one past an hour, while the idle limit of
  // 90 minutes (5400 s) has not been reached, so only the absolute limit can refuse it.
  struct {
    std::string Token, More, Reason;
  } Cases[] = {
      {Altered, "", "authentication failed (altered or forged)"},
      {Token().substr(0, 40), "", "malformed token"},
      {TSeladorSessao(Other, {}).Sela({"joao", "x", Now}, Now), "", "sealed under an unknown key"},
      {Token(), "SessaoMinutos=30\r\nSessaoRelogio=1801\r\n", "idle past the limit"},
      {Token(), "SessaoMinutos=90\r\nSessaoHoras=1\r\nSessaoRelogio=3601\r\n", "login older than the absolute limit"},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Reason);
    // No mail server is configured, as the refusal must come before any login.
    Config(Sealed(C.More));
    DeleteFile(LogFile());
    const TResponse R = Ask("parametros=" + C.Token + ";1;1;0");
    EXPECT_THAT(R.Body, testing::HasSubstr("<p align=\"center\"><b>Tarvo</b></p>\r\n" + SessionEnded + "\r\n"));
    EXPECT_THAT(R.Body, testing::HasSubstr("method=\"post\""));
    EXPECT_EQ(WmlErrors(R.Body), "");
    const std::string Log = LogText();
    EXPECT_THAT(Log, testing::HasSubstr(" : Sealed session refused: " + C.Reason + "\r\n"));
    // Twenty characters after the tilde are enough to recognise a token, so a shortened copy in
    // the log would be found as well.
    EXPECT_THAT(Log, testing::Not(testing::HasSubstr(C.Token.substr(1, 20))));
  }
}

// Rotation: the old key moved to ".anterior", a new one made on the next
// request; a session sealed under the old key goes on under the new one.
TEST_F(SealedGateway, RotatedKeyKeepsTheSessionsItSealed) {
  const std::string Old = Token();
  // Moves the key just as a rotation does. The assertion matters: if the file stayed where it was,
  // the session would simply open under the current key and the rest would prove nothing.
  ASSERT_EQ(std::rename(KeyFile.c_str(), (KeyFile + ".anterior").c_str()), 0);
  TScriptServer Pop(Login(OneMessageList()));
  Config(PopConfig(Pop, Sealed()));
  const TResponse List = Ask("parametros=" + Old + ";1;1;0");
  EXPECT_EQ(Pop.Finish(), "");
  ASSERT_TRUE(FileExists(KeyFile));
  // The second argument is false so that a missing key is not made here. It has to be the one that
  // the request created.
  const TChaveLida New = LeChaveSessao(KeyFile, false);
  ASSERT_TRUE(New.Chave);
  // The sealer is given the new key alone and no earlier one, so the token of the answer can open
  // only if it was sealed under the new key.
  EXPECT_TRUE(TSeladorSessao(*New.Chave, {}).Abre(TokenOf(List.Body), TRelogioSessao::now()).Ok());

  // One absolute lifetime (here an hour) after the rotation, it is refused.
  Config(Sealed("SessaoHoras=1\r\nSessaoMinutos=120\r\nSessaoRelogio=3600\r\n"));
  EXPECT_THAT(Ask("parametros=" + Old + ";1;1;0").Body, testing::HasSubstr(SessionEnded));
}

// A key file others may read is refused: the phone gets a card that says
// nothing about it, the log says what is wrong.
TEST_F(SealedGateway, KeyOpenToOthersIsRefusedWithACard) {
  // Makes a proper key first, so that the file's mode is the only thing wrong with it afterwards.
  ASSERT_TRUE(LeChaveSessao(KeyFile, true).Chave);
  chmod(KeyFile.c_str(), 0644);
  Config(Sealed());
  const TResponse R = Ask("parametros=joao;x");
  EXPECT_THAT(R.Head, testing::StartsWith("Status: 200 OK\r\n"));
  // The answer is an ordinary 200 with a card, as a phone may not show the body of an error
  // status. The return link goes to the bare script, since there is no session to go back to.
  EXPECT_THAT(R.Body, testing::HasSubstr("<b>Sess\xE3o segura indispon\xEDvel. Avise o administrador.</b>"));
  EXPECT_THAT(R.Body, testing::HasSubstr("<a href=\"/cgi-bin/Tarvo\">Retornar</a>"));
  EXPECT_THAT(R.Body, testing::Not(testing::HasSubstr(KeyFile)));
  EXPECT_EQ(WmlErrors(R.Body), "");
  EXPECT_THAT(LogText(), testing::HasSubstr(" : Sealed sessions: the key cannot be used: " + KeyFile +
                                            ": the group or others may use it (mode 0644)"));
}

// ---- the pages in XHTML-MP and HTML5 (PaginasHtml)

const char *const DesktopAccept = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";

// Without the key nothing changes; with it the WAP 1.x phone gets the same
// deck byte for byte, every response says Vary and no-transform, and the
// others get their form.
TEST_F(Gateway, PaginasHtmlChoosesTheFormAndLeavesTheDecksAsTheyAre) {
  // The second row prefers XHTML-MP but takes WML too, so it gets a deck with the option off and
  // XHTML-MP with it on. The last two do not name WML: they are refused without the option and get
  // HTML5 with it. A wildcard alone does not count as a wish for WML.
  const struct {
    const char *Accept;
    const char *Off; // content type with the key off ("" for the refusal)
    const char *On;
  } Cases[] = {
      {"text/vnd.wap.wml, */*", "text/vnd.wap.wml", "text/vnd.wap.wml; charset=ISO-8859-1"},
      {"application/vnd.wap.xhtml+xml, text/vnd.wap.wml, */*;q=0.8", "text/vnd.wap.wml",
       "application/vnd.wap.xhtml+xml; charset=utf-8"},
      {DesktopAccept, "", "text/html; charset=utf-8"},
      {"*/*", "", "text/html; charset=utf-8"},
  };
  const std::string Refusal = "Fun\xE7\xE3o dispon\xEDvel apenas para browser WAP\r\n";
  SetEnv("HTTP_ACCEPT", "text/vnd.wap.wml");
  // The reference deck, taken before the option has been set at all. It is compared with the
  // answers in both states.
  const std::string Card = Ask("").Body;
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Accept);
    SetEnv("HTTP_ACCEPT", C.Accept);
    // Config replaces the whole configuration, so an empty one switches off the option that the
    // previous row left on.
    Config("");
    const TResponse Off = Ask("");
    EXPECT_THAT(Off.Head, testing::Not(testing::HasSubstr("Vary")));
    EXPECT_EQ(Off.Body, *C.Off ? Card : Refusal);
    Config("PaginasHtml=Sim\r\n");
    const TResponse On = Ask("");
    EXPECT_THAT(On.Head, testing::HasSubstr("Vary: Accept\r\nCache-Control: no-transform\r\n"));
    EXPECT_THAT(On.Head, testing::HasSubstr("content-type: " + std::string(C.On) + "\r\n"));
    // Only the first row still receives WML with the option on, and its deck must equal the
    // reference byte for byte.
    if (std::string_view(C.On).starts_with("text/vnd.wap.wml")) {
      EXPECT_EQ(On.Body, Card);
    }
  }
}

// In UTF-8 the 254-byte split moves a character that would not fit whole to
// the next line, and the list's 30-character cut counts characters.
TEST_F(Gateway, HtmlPagesAreUtf8AndCutWholeCharacters) {
  // The two texts try the two limits. The split counts bytes: 84 characters of three bytes make
  // 252, a 85th would pass 254, so 48 bytes go to the second line. The cut counts characters: 30
  // of the 40 Greek letters remain, which is 60 bytes, where a cut by bytes would leave 15.
  std::string Japanese, Greek;
  for (int I = 0; I < 100; ++I)
    Japanese += "\xE6\x97\xA5"; // 300 bytes
  for (int I = 0; I < 40; ++I)
    Greek += "\xCE\xB1";
  TScriptServer Pop(Session(
      {Expect("STAT"), Send("+OK 1 1024\r\n"), Expect("LIST 1"), Send("+OK 1 1024\r\n"), Expect("TOP 1 0"),
       Send("+OK\r\nFrom: <ana@example.org>\r\nSubject: =?UTF-8?B?" + EncodeBase64(Greek) + "?=\r\n\r\n.\r\n")}));
  Config(PopConfig(Pop, "PaginasHtml=Sim\r\n"));
  SetEnv("HTTP_ACCEPT", DesktopAccept);
  const std::string List = Ask("parametros=joao;senha").Body;
  EXPECT_THAT(List, testing::HasSubstr("<span class=\"d\">1</span> 1) " + Greek.substr(0, 60) + "</a>"));
  EXPECT_THAT(List, testing::HasSubstr("<span class=\"d\">ana@example.org</span>"));
  EXPECT_EQ(Pop.Finish(), "");

  TScriptServer View(ViewConversation("Content-Type: text/plain; charset=utf-8\r\n\r\n" + Japanese + "\r\n"));
  Config(PopConfig(View, "PaginasHtml=Sim\r\n"));
  const std::string Page = Ask("parametros=joao;senha;2;1;0").Body;
  // The text is also free of the paragraph's 254-byte limit in no other way: both pieces together
  // are the full 300 bytes, so moving a character to the next line loses nothing.
  EXPECT_THAT(Page, testing::HasSubstr("<h1> Msg:1 T:1 L:1</h1>\n<p class=\"m\">" + Japanese.substr(0, 252) +
                                       "</p>\n<p class=\"m\">" + Japanese.substr(252) + "</p>\n"));
  // The reply carries the subject in UTF-8, as this page's compose reads it.
  EXPECT_THAT(Page, testing::HasSubstr(";4;0;0;ana@example.org;Re%3A%20Ol%C3%A1\" accesskey=\"4\">"));
  // Option 6, the reply to all, which only the HTML pages offer.
  EXPECT_THAT(Page, testing::HasSubstr("?parametros=joao;senha;6;1;0\" accesskey=\"5\">"));
  EXPECT_EQ(View.Finish(), "");
}

// Bytes the converter leaves as they are: a part that says ISO-8859-1 is
// read so even where its bytes would form UTF-8; one that names no charset
// is read as UTF-8 when it forms UTF-8.
TEST_F(Gateway, HtmlPagesReadUnconvertedBytesAsTheirPartSays) {
  // The body is the same in each row, the bytes C3 A3 between ASCII letters. Read as ISO-8859-1
  // they are two characters, which UTF-8 writes as C3 83 C2 A3; read as UTF-8 they are one and
  // pass unchanged. A part labelled us-ascii is treated like one with no label, since bytes above
  // 127 contradict that label.
  const struct {
    const char *Header;
    const char *Shown;
  } Cases[] = {
      {"Content-Type: text/plain; charset=iso-8859-1\r\n", "Jo\xC3\x83\xC2\xA3o"},
      {"", "Jo\xC3\xA3o"},
      {"Content-Type: text/plain; charset=us-ascii\r\n", "Jo\xC3\xA3o"},
  };
  SetEnv("HTTP_ACCEPT", DesktopAccept);
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Header);
    TScriptServer View(ViewConversation(std::string(C.Header) + "\r\nJo\xC3\xA3o\r\n"));
    Config(PopConfig(View, "PaginasHtml=Sim\r\n"));
    EXPECT_THAT(Ask("parametros=joao;senha;2;1;0").Body,
                testing::HasSubstr("<p class=\"m\">" + std::string(C.Shown) + "</p>"));
    EXPECT_EQ(View.Finish(), "");
  }
}

// Reply to all reads the header alone and presets every address but the
// user's own; a deck has neither that option nor forward, and gets the
// list for them as for any option it does not know.
TEST_F(Gateway, ReplyToAllIsTheHtmlPagesOwn) {
  // No LIST is sent, as neither the size nor the body is needed. The user's own address is the
  // login name with Dominio; it is in To and, with other capitals, in Cc, and both must go. The
  // quoted name with a comma must not be split into two recipients.
  TScriptServer Pop(Session({Expect("STAT"), Send("+OK 1 900\r\n"), Expect("TOP 1 0"),
                             Send("+OK\r\nFrom: Ana <ana@example.org>\r\nTo: joao@example.org, "
                                  "\"Silva, B.\" <bia@example.org>\r\nCc: Joao@Example.org, carla@example.org\r\n"
                                  "Subject: Oi\r\n\r\n.\r\n")}));
  Config(PopConfig(Pop, "PaginasHtml=Sim\r\nDominio=example.org\r\n"));
  SetEnv("HTTP_ACCEPT", DesktopAccept);
  const std::string Page = Ask("parametros=joao;senha;6;1;0").Body;
  // The order is that of the sender, then To, then Cc, and only bare addresses are written,
  // without the names.
  EXPECT_THAT(Page, testing::HasSubstr("name=\"Destina\" value=\"ana@example.org, bia@example.org, "
                                       "carla@example.org\">"));
  EXPECT_THAT(Page, testing::HasSubstr("name=\"Assunto\" value=\"Re: Oi\">"));
  EXPECT_THAT(Page, testing::HasSubstr("<form action=\"/cgi-bin/Tarvo?parametros=joao;senha;5;1;0\" "
                                       "method=\"post\" accept-charset=\"utf-8\">"));
  EXPECT_EQ(Pop.Finish(), "");

  SetEnv("HTTP_ACCEPT", "text/vnd.wap.wml");
  // An empty mailbox makes the shortest conversation that shows the list was chosen: a reply would
  // have asked for TOP, while here STAT alone is expected.
  for (const char *Option : {"6", "7"}) {
    TScriptServer List(Session({Expect("STAT"), Send("+OK 0 0\r\n")}));
    Config(PopConfig(List, "PaginasHtml=Sim\r\n"));
    EXPECT_EQ(Ask("parametros=joao;senha;" + std::string(Option) + ";1;0").Body,
              MessageCard("N\xE3o h\xE1 mensagens para o usu\xE1rio: joao"));
    EXPECT_EQ(List.Finish(), "");
  }
}

/// A data module whose request writes Page in the form Accept chooses.
struct TPaginaDeTeste : TDM {
  // The handler is set after the base constructor has run, so it takes the place of any handler
  // set there and the request goes no further than this page. The form has to be chosen before
  // MostraPagina writes; when the Accept value fits none, a deck is written.
  explicit TPaginaDeTeste(TComponent *Owner) : TDM(Owner) {
    GeralHTTP->SetOnExecRequest([this](TObject *) {
      Forma = FormaParaAccept(ServerVariable("HTTP_ACCEPT")).value_or(TFormaPagina::Wml);
      MostraPagina(Page());
    });
  }
  static TPagina Page() {
    // The model uses each kind of item once. TextoProprio takes ISO-8859-1 bytes and TextoUtf8
    // takes UTF-8, and the writers convert both to the charset of the page. Targets are given
    // unescaped: the ampersand in the second link is left for the writer to handle.
    TPagina P;
    P.Cabecalho = TextoProprio("Pastas & caixas");
    P.Texto(TextoUtf8("Caixa de entrada \xE2\x80\x94 3 <novas>"));
    P.Destaque(TextoProprio("Aten\xE7\xE3o"));
    // The last argument is the number shown before the label, "2) ", and is separate from the
    // shortcut key '1'. They differ here so that neither can be mistaken for the other in the
    // output.
    P.Entrada({"/cgi-bin/Tarvo?parametros=~t;8;1;0", TextoUtf8("Enviadas"), '1'}, TextoProprio("12"), 2);
    P.Link({"/cgi-bin/Tarvo?parametros=~t;8;2;0&x=1", TextoProprio("Lixo"), '2'});
    // The hidden field has no label. A deck has no hidden inputs, so there it becomes a postfield
    // with a fixed value, while the visible field is posted through its variable. The literal with
    // the accented letter is split because the "c" after it would be read as another hex digit.
    P.Formulario = TFormulario{"/cgi-bin/Tarvo?parametros=~t;9;1;0",
                               true,
                               {{TTipoCampo::Texto, "nome", TextoProprio("Nome"),
                                 TextoUtf8("Not\xC3\xAD"
                                           "cias")},
                                {TTipoCampo::Oculto, "pasta", {}, TextoProprio("INBOX")}},
                               TextoProprio("Criar")};
    P.Navega({"/cgi-bin/Tarvo?parametros=~t;1;1;0", TextoProprio("Retornar"), '0'});
    return P;
  }
};

// A page the decks never had (a folder list, say) is written from the model
// alone: a deck the WML compiler takes, and an HTML page of the same items.
TEST_F(Gateway, APageWithoutADeckOfItsOwnIsWrittenFromTheModel) {
  Config("PaginasHtml=Sim\r\n");
  SetEnv("HTTP_ACCEPT", "text/vnd.wap.wml");
  // The query is empty, since the module decides by itself what to show; only the Accept value set
  // above makes this a deck.
  const std::string Deck = AskModule<TPaginaDeTeste>("").Body;
  // ISO-8859-1 has no long dash, so it is written as two hyphens. Shortcut keys are left out of
  // the deck, and the navigation link is a paragraph like the others.
  EXPECT_EQ(Deck, HeaderDeck + "<p align=\"center\"><b>Pastas &amp; caixas</b><br/></p>"
                               "<p>Caixa de entrada -- 3 &lt;novas&gt;</p><p><b>Aten\xE7\xE3o</b></p>"
                               "<p><a href=\"/cgi-bin/Tarvo?parametros=~t;8;1;0\">2) Enviadas</a></p><p>12</p>"
                               "<p><a href=\"/cgi-bin/Tarvo?parametros=~t;8;2;0&amp;x=1\">Lixo</a></p>"
                               "<p>Nome<br/><input name=\"nome\" value=\"Not\xED"
                               "cias\"/></p>"
                               "<p><anchor>Criar<go href=\"/cgi-bin/Tarvo?parametros=~t;9;1;0\" method=\"post\">"
                               "<postfield name=\"nome\" value=\"$(nome)\"/><postfield name=\"pasta\" value=\"INBOX\"/>"
                               "</go></anchor></p>"
                               "<p><a href=\"/cgi-bin/Tarvo?parametros=~t;1;1;0\">Retornar</a></p></card></wml>");
  EXPECT_EQ(WmlErrors(Deck), "");

  SetEnv("HTTP_ACCEPT", DesktopAccept);
  // The same model a second time. Now the long dash and accents are UTF-8, the shortcut digits are
  // shown and set as access keys, and the navigation link stands in a block of its own after the
  // form.
  const std::string Html = AskModule<TPaginaDeTeste>("").Body;
  EXPECT_THAT(Html,
              testing::HasSubstr(
                  "<h1>Pastas &amp; caixas</h1>\n"
                  "<p class=\"m\">Caixa de entrada \xE2\x80\x94 3 &lt;novas&gt;</p>\n"
                  "<p><strong>Aten\xC3\xA7\xC3\xA3o</strong></p>\n"
                  "<div class=\"e\"><a href=\"/cgi-bin/Tarvo?parametros=~t;8;1;0\" accesskey=\"1\">"
                  "<span class=\"d\">1</span> 2) Enviadas</a><span class=\"d\">12</span></div>\n"
                  "<p><a href=\"/cgi-bin/Tarvo?parametros=~t;8;2;0&amp;x=1\" accesskey=\"2\">"
                  "<span class=\"d\">2</span> Lixo</a></p>\n"
                  "<form action=\"/cgi-bin/Tarvo?parametros=~t;9;1;0\" method=\"post\" accept-charset=\"utf-8\">\n"
                  "<div><label for=\"c-nome\">Nome</label><input type=\"text\" id=\"c-nome\" name=\"nome\" "
                  "value=\"Not\xC3\xAD"
                  "cias\"></div>\n"
                  "<div><input type=\"hidden\" name=\"pasta\" value=\"INBOX\"><input type=\"submit\" "
                  "value=\"Criar\"></div>\n</form>\n"
                  "<div class=\"n\">\n<p><a href=\"/cgi-bin/Tarvo?parametros=~t;1;1;0\" accesskey=\"0\">"
                  "<span class=\"d\">0</span> Retornar</a></p>\n</div>\n</body>\n</html>\n"));
}

} // namespace
} // namespace tarvo
