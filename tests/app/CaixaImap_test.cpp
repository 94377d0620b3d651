// The gateway's IMAP mailbox in-process, against scripted IMAP servers: the
// exact commands behind a view (which bytes of a part each window asks
// for), a folder's name through a link and back, and the pieces of the
// link format and of the settings that a wrong byte would break.
#include "app/Caixa.h"

#include <gtest/gtest.h>

#include "app/UTarvo.h"
#include "tests/app/GatewayFixture.h"
#include "tests/support/ScriptServer.h"

namespace tarvo {
namespace {

using test::Close;
using test::Expect;
using test::Send;
using test::TScriptServer;
using test::TScriptStep;
using Steps = std::vector<TScriptStep>;

const std::string &Script = test::GatewayScript;

class ImapGateway : public test::GatewayTest {
protected:
  ImapGateway() : GatewayTest("text/vnd.wap.wml") {}

  void ConfigImap(const TScriptServer &Imap, const std::string &More = "") {
    Config("ProtocoloCaixa=IMAP\r\nServidorImap=127.0.0.1:" + Imap.Port() + "\r\nTempoEspera=5\r\n" + More);
  }

  /// The deck one GET request gets.
  std::string AskDeck(const std::string &Query) { return Ask(Query).Body; }
};

/// A session that needs no login (PREAUTH), Middle, then LOGOUT as
/// command Logout.
Steps Preauth(Steps Middle, int Logout) {
  Steps S = {Send("* PREAUTH [CAPABILITY IMAP4rev1 UIDPLUS] ready\r\n")};
  S.insert(S.end(), Middle.begin(), Middle.end());
  const std::string Tag = "a" + std::to_string(Logout);
  S.insert(S.end(), {Expect(Tag + " LOGOUT"), Send("* BYE bye\r\n" + Tag + " OK done\r\n"), Close()});
  return S;
}

Steps Select(const std::string &Name, int Tag = 1) {
  const std::string T = "a" + std::to_string(Tag);
  return {Expect(T + " SELECT \"" + Name + "\""),
          Send("* 3 EXISTS\r\n* OK [UIDVALIDITY 5] v\r\n" + T + " OK [READ-WRITE] done\r\n")};
}

std::string Literal(const std::string &Bytes) {
  return "{" + std::to_string(Bytes.size()) + "}\r\n" + Bytes;
}

// A view asks for the part's bytes in pieces until the window and one line
// more are decoded, or the part ends: the first window of a long message
// costs one small piece, a deep one a few, the last one the rest; the
// links are those of the whole text. \Seen is set only on a message not
// read yet, and never with MarcarLidas=Nao.
TEST_F(ImapGateway, AViewReadsThePiecesItsWindowNeeds) {
  std::string Text; // 3000 lines of 12 bytes
  for (int I = 1; I <= 3000; ++I) {
    char Line[16];
    std::snprintf(Line, sizeof Line, "linha %04d\r\n", I);
    Text += Line;
  }
  const std::string Header = "From: Ana <ana@example.org>\r\nSubject: longa\r\n\r\n";
  const auto Structure = [&](const std::string &Flags) {
    return "* 2 FETCH (UID 7 FLAGS (" + Flags +
           ") RFC822.SIZE 36100 BODYSTRUCTURE (\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\" "
           "36000 3000 NIL NIL NIL NIL) BODY[HEADER] " +
           Literal(Header) + ")\r\na2 OK done\r\n";
  };
  const auto Piece = [&](int Tag, std::size_t From, std::size_t Length) {
    const std::string T = "a" + std::to_string(Tag);
    return Steps{Expect(T + " UID FETCH 7 (BODY.PEEK[1]<" + std::to_string(From) + "." + std::to_string(Length) + ">)"),
                 Send("* 2 FETCH (UID 7 BODY[1]<" + std::to_string(From) + "> " + Literal(Text.substr(From, Length)) +
                      ")\r\n" + T + " OK done\r\n")};
  };
  const auto Lines = [](int From, int To) {
    std::string W;
    for (int I = From; I <= To; ++I) {
      char Line[24];
      std::snprintf(Line, sizeof Line, "<p>linha %04d</p>", I);
      W += Line;
    }
    return W;
  };
  const auto Link = [](const std::string &Rest, const std::string &Label) {
    return "<p><a href=\"" + Script + "?parametros=joao;x;" + Rest + "\">" + Label + "</a></p>";
  };
  struct TCase {
    const char *Name;
    int Line;
    std::string Flags, More;
    std::vector<std::pair<std::size_t, std::size_t>> Pieces;
    bool Seen;
    std::string Window;
  } Cases[] = {
      {"the first window: one piece, and \\Seen set",
       1,
       "",
       "",
       {{0, 16384}},
       true,
       "L:1</b></p>\r\n" + Lines(1, 5) + Link("2;7;6;INBOX;5", "Prox. P\xE1gina")},
      {"already read: no STORE",
       1,
       "\\Seen",
       "",
       {{0, 16384}},
       false,
       "L:1</b></p>\r\n" + Lines(1, 5) + Link("2;7;6;INBOX;5", "Prox. P\xE1gina")},
      {"MarcarLidas=Nao: no STORE",
       1,
       "",
       "MarcarLidas=Nao\r\n",
       {{0, 16384}},
       false,
       "L:1</b></p>\r\n" + Lines(1, 5) + Link("2;7;6;INBOX;5", "Prox. P\xE1gina")},
      // The first piece ends 4 bytes into line 1366: a window that would
      // show that line asks for more first.
      {"a window up to the line a piece cut",
       1361,
       "\\Seen",
       "",
       {{0, 16384}},
       false,
       "L:1361</b></p>\r\n" + Lines(1361, 1365) + Link("2;7;1366;INBOX;5", "Prox. P\xE1gina")},
      {"a window over the line a piece cut",
       1362,
       "\\Seen",
       "",
       {{0, 16384}, {16384, 16384}},
       false,
       "L:1362</b></p>\r\n" + Lines(1362, 1366) + Link("2;7;1367;INBOX;5", "Prox. P\xE1gina")},
      {"a deep window: a second piece",
       2000,
       "\\Seen",
       "",
       {{0, 16384}, {16384, 16384}},
       false,
       "L:2000</b></p>\r\n" + Lines(2000, 2004) + Link("2;7;2005;INBOX;5", "Prox. P\xE1gina") +
           Link("2;7;1995;INBOX;5", "P\xE1gina Anter")},
      {"the last window: the part's end, moved back to hold five lines",
       2998,
       "\\Seen",
       "",
       {{0, 16384}, {16384, 16384}, {32768, 16384}},
       false,
       "L:2996</b></p>\r\n" + Lines(2996, 3000) + Link("2;7;2991;INBOX;5", "P\xE1gina Anter")},
  };
  for (const TCase &C : Cases) {
    SCOPED_TRACE(C.Name);
    Steps Middle = Select("INBOX");
    Middle.insert(Middle.end(), {Expect("a2 UID FETCH 7 (UID FLAGS RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER])"),
                                 Send(Structure(C.Flags))});
    int Tag = 3;
    for (const auto &[From, Length] : C.Pieces)
      for (const TScriptStep &S : Piece(Tag++, From, Length))
        Middle.push_back(S);
    if (C.Seen) {
      const std::string T = "a" + std::to_string(Tag++);
      Middle.insert(Middle.end(), {Expect(T + " UID STORE 7 +FLAGS.SILENT (\\Seen)"), Send(T + " OK done\r\n")});
    }
    TScriptServer Imap(Preauth(Middle, Tag));
    ConfigImap(Imap, C.More);
    const std::string Deck = AskDeck("parametros=joao;x;2;7;" + std::to_string(C.Line) + ";INBOX;5");
    // T: is the message's RFC822.SIZE in kilobytes; Msg: its place.
    const std::string Top = "<p align=\"center\"><b> Msg:2 T:35 ";
    const std::size_t At = Deck.find(Top);
    ASSERT_NE(At, std::string::npos) << Deck;
    const std::string Shown = Deck.substr(At + Top.size());
    EXPECT_EQ(Shown.substr(0, C.Window.size()), C.Window);
    EXPECT_EQ(Imap.Finish(), "");
  }
}

// A folder's name goes into the folder card's link and comes back whole
// from it, a ";" and a "%" in it too, and is opened by its name in
// modified UTF-7. One whose name does not decode is left out: its link
// would name another mailbox.
TEST_F(ImapGateway, AFolderNameComesBackFromItsLink) {
  TScriptServer Card(Preauth(
      {Expect("a1 LIST \"\" \"*\""), Send("* LIST (\\HasNoChildren) \"/\" INBOX\r\n"
                                          "* LIST (\\Noselect \\HasChildren) \"/\" Velho\r\n"
                                          "* LIST (\\HasNoChildren) \"/\" \"Velha&AOk\"\r\n"
                                          "* LIST (\\HasNoChildren) \"/\" \"a;b%c Caf&AOk-\"\r\na1 OK done\r\n")},
      2));
  ConfigImap(Card);
  const std::string Deck = AskDeck("parametros=joao;x;8;1;0;INBOX;5");
  const std::string Back = Script + "?parametros=joao;x;1;1;0;";
  EXPECT_NE(Deck.find("<p align=\"center\"><b>Pastas</b><br/></p><p><a href=\"" + Back +
                      "INBOX;0\">INBOX</a></p>"
                      "<p><a href=\"" +
                      Back +
                      "a%253Bb%2525c%20Caf%C3%A9;0\">a;b%c Caf\xE9</a></p>"
                      "<p><a href=\"" +
                      Back + "INBOX;5\">Retornar</a></p></card></wml>"),
            std::string::npos)
      << Deck;
  EXPECT_EQ(Card.Finish(), "");

  TScriptServer List(Preauth({Expect("a1 SELECT \"a;b%c Caf&AOk-\""),
                              Send("* 0 EXISTS\r\n* OK [UIDVALIDITY 9] v\r\na1 OK [READ-WRITE] done\r\n")},
                             2));
  ConfigImap(List);
  // As the phone asks for it: the query's own decoding undoes one level.
  const std::string Empty = AskDeck("parametros=joao;x;1;1;0;a%253Bb%2525c%20Caf%C3%A9;0");
  EXPECT_NE(Empty.find("<b>0 Mensagens</b>"), std::string::npos) << Empty;
  EXPECT_NE(Empty.find("parametros=joao;x;8;1;0;a%253Bb%2525c%20Caf%C3%A9;9\">Pastas"), std::string::npos) << Empty;
  EXPECT_EQ(List.Finish(), "");
}

TEST(ImapLinkFields, AUidIsTenDigitsAtMostAndFitsIn32Bits) {
  const struct {
    const char *Field;
    std::uint32_t Uid;
  } Cases[] = {{"", 0},           {"1", 1},           {"0000000001", 1},  {"4294967295", 4294967295U},
               {"4294967296", 0}, {"99999999999", 0}, {"00000000001", 0}, {"12a", 0},
               {"-1", 0},         {" 7", 0}};
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Field);
    EXPECT_EQ(CampoUid(C.Field), C.Uid);
  }
  // Only %25 and %3B come back; every other escape was the query's.
  EXPECT_EQ(DecodificaPasta("a%3Bb%25c%2541%3b"), "a;b%c%41%3b");
  EXPECT_EQ(CodificaPasta("a;b%c Caf\xC3\xA9"), "a%253Bb%2525c%20Caf%C3%A9");
}

TEST(ImapHeader, ThePartsOwnTypeAndEncodingTakeThePlaceOfTheMessages) {
  const struct {
    const char *Header;
    const char *Kept;
  } Cases[] = {
      {"From: a\r\nContent-Type: multipart/mixed;\r\n\tboundary=x\r\nSubject: s\r\n\r\n", "From: a\r\nSubject: s\r\n"},
      {"CONTENT-TRANSFER-ENCODING: base64\r\nTo: b\r\n folded\r\n\r\nbody", "To: b\r\n folded\r\n"},
      {"Subject: s\nContent-type: text/html\n\n", "Subject: s\r\n"},
      {"X-Content-Type: kept\r\nContent-Typed: kept too\r\n", "X-Content-Type: kept\r\nContent-Typed: kept too\r\n"},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Header);
    EXPECT_EQ(CamposSemConteudo(C.Header), C.Kept);
  }
}

// The IMAP settings as read: ProtocoloCaixa in any letter case, a value
// that is neither word taken as POP3; the server by default the POP3
// server's host; SegurancaImap by default SegurancaPop's mode.
TEST_F(ImapGateway, TheImapKeys) {
  const struct {
    const char *Lines;
    bool Imap;
    const char *Server;
    TTlsMode Mode;
  } Cases[] = {
      {"ProtocoloCaixa=imap\r\nServidorPop=mail.example:1110\r\n", true, "mail.example", tlsNone},
      {"ProtocoloCaixa=IMPA\r\nServidorPop=[::1]:1110\r\n", false, "[::1]", tlsNone},
      {"ProtocoloCaixa=IMAP\r\nSegurancaPop=TLS\r\nServidorImap=imap.example:1993\r\n", true, "imap.example:1993",
       tlsImplicit},
      {"ProtocoloCaixa=IMAP\r\nSegurancaPop=TLS\r\nSegurancaImap=STARTTLS\r\n", true, "", tlsStartTls},
      {"ProtocoloCaixa=IMAP\r\nSegurancaImap=Nenhum\r\n", true, "", tlsImplicit},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Lines);
    Config(C.Lines);
    // The settings as the module's creation reads them, without a request.
    TDM Module(nullptr);
    Module.DMCreate(nullptr);
    EXPECT_EQ(Module.Imap, C.Imap);
    EXPECT_EQ(Module.EnderecoImap(), C.Server);
    EXPECT_EQ(Module.ModoImap(), C.Mode);
  }
}

} // namespace
} // namespace tarvo
