// Message composition without a socket: address rules, the header block, the
// body with attachments as the client hands it out line by line.
#include "mail/SmtpProt.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mail/Charset.h"
#include "mail/MimeUtil.h"
#include "platform/WSocket.h"

namespace tarvo {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

/// Opens the protected steps of composition to the tests.
class TProbe : public TSmtpCli {
public:
  TProbe() : TSmtpCli(nullptr) {}
  using TCustomSmtpClient::ComposeHeaders;

  // Each call composes into a new list, so a test can change a field and call again without lines
  // of the earlier block in the result.
  std::vector<std::string> Headers() {
    TStringList L;
    ComposeHeaders(L);
    return L.Lines();
  }
  /// The body lines as Data would send them (before dot-stuffing).
  std::vector<std::string> Body(int MaxLen = 1023) {
    // Starts the composition over, which lets a test call Body several times on one probe, with
    // other files or another length.
    PrepareEmail();
    std::vector<std::string> Out;
    // Lines are asked for from 1 upwards. The upper bound only keeps a source that does not clear
    // More from running on without end.
    for (int N = 1; N < 100000; ++N) {
      // MaxLen counts characters without the closing zero, so 1023 is the most this buffer can
      // take. It is cleared for each line, so nothing of the line before can show through.
      char Buf[1024] = {};
      bool More = true;
      NotifyGetData(N, Buf, MaxLen, More);
      // The call that clears More delivers no line, so its buffer is dropped.
      if (!More)
        break;
      Out.emplace_back(Buf);
    }
    return Out;
  }
  std::string HeaderLine(const std::string &Line) {
    char Buf[1024];
    std::snprintf(Buf, sizeof Buf, "%s", Line.c_str());
    // The line is changed in place and may grow, as when a text/plain type becomes a multipart one
    // with its boundary. That is why the whole buffer size is passed, not the length of the line.
    NotifyHeaderLine(Buf, sizeof Buf);
    return Buf;
  }
};

// Owns a directory that goes with all its files at the end of the scope, so paths from File are
// good only while the object lives.
class TTempDir {
public:
  TTempDir() {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char Tmpl[] = "/tmp/tarvo-smtp-XXXXXX";
    Path = mkdtemp(Tmpl);
  }
  ~TTempDir() { std::filesystem::remove_all(Path); }
  std::string File(const std::string &Name, const std::string &Bytes) const {
    const std::string P = Path + "/" + Name;
    // The stream is a temporary: it is closed at the end of this statement, so the bytes are
    // written out before the caller gets the path.
    std::ofstream(P, std::ios::binary) << Bytes;
    return P;
  }
  std::string Path;
};

TEST(SmtpAddress, AddressOfNameFollowsTheNameForms) {
  // An address in "<" and ">" outside quotes wins over the rest of the text. Without such a
  // bracket the word holding the "@" is taken, and a name with no "@" at all gives an empty
  // result.
  struct {
    const char *Name, *Address;
  } Cases[] = {
      {"joe@example.org", "joe@example.org"},
      {"  joe@example.org", "joe@example.org"},
      {"Joe Bloggs <joe@example.org>", "joe@example.org"},
      {"<joe@example.org>", "joe@example.org"},
      {"\"Bloggs, Joe\" <joe@example.org>", "joe@example.org"},
      {"'Joe' joe@example.org", "joe@example.org"},
      {"\"Joe <x>\" joe@example.org", "joe@example.org"}, // "<" only inside quotes
      {"Joe joe@example.org", "joe@example.org"},
      {"Joe <joe@example.org", "joe@example.org"}, // no closing ">"
      {"Joe", ""},
      {"   ", ""},
  };
  for (const auto &C : Cases)
    EXPECT_EQ(AddressOfName(C.Name), C.Address) << C.Name;
}

TEST(SmtpAddress, AddressListSplitsOutsideQuotes) {
  // Both "," and ";" separate, and both come out as a "," at the end of the line before. Each
  // further address has its own line, starting with a tab. Empty entries vanish, and a list of
  // nothing else gives no header line at all. An entry whose quote is not closed is dropped, while
  // the addresses before it stay.
  struct {
    const char *Value;
    std::vector<std::string> Lines;
  } Cases[] = {
      {"a@x; b@y", {"To: a@x,", "\tb@y"}},
      {"a@x", {"To: a@x"}},
      {"\"Doe, J\" <j@x>, b@y", {"To: \"Doe, J\" <j@x>,", "\tb@y"}},
      {" ,a@x,, ;b@y; ", {"To: a@x,", "\tb@y"}},
      {"a@x, \"never closed <c@z>", {"To: a@x"}},
      {" ; , ", {}},
  };
  for (const auto &C : Cases) {
    TStringList L;
    AddAddressListLines("To:", C.Value, L);
    EXPECT_EQ(L.Lines(), C.Lines) << C.Value;
  }
}

TEST(SmtpAddress, ReplyCodeAndContinuation) {
  // Blanks or a "+" before the digits are skipped, text without a number gives 0, and only a "-"
  // right after the code announces another line.
  struct {
    const char *Line;
    int Code;
    bool Continues;
  } Cases[] = {
      {"250 OK", 250, false},  {"250-PIPELINING", 250, true}, {" \t221 bye", 221, false},
      {"+354 go", 354, false}, {"garbage", 0, false},         {"550", 550, false},
  };
  for (const auto &C : Cases) {
    // Starting from the opposite of the wanted value makes a call that leaves the flag untouched
    // fail.
    bool Continues = !C.Continues;
    EXPECT_EQ(SmtpReplyCode(C.Line, Continues), C.Code) << C.Line;
    EXPECT_EQ(Continues, C.Continues) << C.Line;
  }
}

TEST(SmtpHeader, DateAndMessageIdFormats) {
  using namespace std::chrono;
  // 2026-03-01 09:05:07.042 UTC, a Sunday.
  const auto T = sys_days{year{2026} / 3 / 1} + 9h + 5min + 7s + 42ms;
  // The day has no leading zero, while hours, minutes and seconds are padded to two digits.
  EXPECT_EQ(SmtpDateText(T), "Sun, 1 Mar 2026 09:05:07 GMT");
  // The fixed seed gives the same Id on each run.
  std::minstd_rand R(1);
  // The part before the dot is the time down to the millisecond: 2026 03 01 09 05 07 042. Four
  // groups of four hex digits follow, each starting with 0 to 7 and so below 8000 hex, or 15 bits.
  const std::string Id = SmtpMessageId(T, R, "host.example");
  EXPECT_TRUE(
      std::regex_match(Id, std::regex(R"(20260301090507042\.[0-7][0-9A-F]{3}([0-7][0-9A-F]{3}){3}@host\.example)")))
      << Id;
}

TEST(SmtpHeader, BlockInOrderWithDefaults) {
  TProbe P;
  P.HdrFrom = "Ana <ana@x.org>";
  P.HdrTo = "bob@y.org; carl@z.org";
  P.HdrSubject = "Hi";
  const auto H = P.Headers();
  // Two recipients make two lines of To, and the empty line counts too. The check must stop the
  // test when it fails, because the lines below index up to 10.
  ASSERT_EQ(H.size(), 11u);
  EXPECT_EQ(H[0], "From: Ana <ana@x.org>");
  EXPECT_EQ(H[1], "To: bob@y.org,");
  EXPECT_EQ(H[2], "\tcarl@z.org");
  EXPECT_EQ(H[3], "Subject: Hi");
  EXPECT_EQ(H[4], "Sender: Ana <ana@x.org>"); // repeats From without HdrSender
  EXPECT_EQ(H[5], "Mime-Version: 1.0");
  EXPECT_EQ(H[6], "Content-Type: text/plain; charset=\"iso-8859-1\"");
  // The date is taken from the clock, so only its form can be compared.
  EXPECT_TRUE(std::regex_match(
      H[7], std::regex(R"(Date: (Sun|Mon|Tue|Wed|Thu|Fri|Sat), \d{1,2} [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT)")))
      << H[7];
  EXPECT_EQ(H[8].rfind("Message-ID: <", 0), 0u);
  // The 2 stands for "@" and ">": with a host name of 4 characters, the last 6 of the line are
  // compared.
  EXPECT_EQ(H[8].substr(H[8].size() - LocalHostName().size() - 2), "@" + LocalHostName() + ">");
  EXPECT_EQ(H[9], "X-Mailer: Zeltra SMTP Component V2.48");
  EXPECT_EQ(H[10], "");
}

TEST(SmtpHeader, OptionalLinesAndPriorities) {
  TProbe P;
  P.HdrReplyTo = "r@x, s@x";
  P.HdrReturnPath = "<bounce@x>";
  P.HdrCc = "c@x";
  P.HdrSender = "desk@x";
  // The blanks are kept in the From line but trimmed in the receipt request, and both forms are
  // checked below.
  P.HdrFrom = " ana@x ";
  P.ConfirmReceipt = true;
  P.SetContentType(smtpHtml);
  P.CharSet = "utf-8";
  P.HdrPriority = smtpPriorityHigh;
  auto H = P.Headers();
  auto Has = [&](const std::string &L) { return std::find(H.begin(), H.end(), L) != H.end(); };
  // The exact start of the block shows that an empty To leaves no line, while an empty subject
  // still has its "Subject: ".
  EXPECT_THAT(std::vector(H.begin(), H.begin() + 6), ElementsAre("Reply-To: r@x,", "\ts@x", "Return-Path: <bounce@x>",
                                                                 "From:  ana@x ", "Cc: c@x", "Subject: "));
  EXPECT_TRUE(Has("Sender: desk@x"));
  EXPECT_TRUE(Has("Content-Type: text/html; charset=\"utf-8\""));
  EXPECT_TRUE(Has("Disposition-Notification-To: ana@x"));
  const auto Prio = std::find(H.begin(), H.end(), "X-Priority: 2");
  ASSERT_NE(Prio, H.end());
  // Indexing from the line found also checks the order: the other two must follow it directly.
  EXPECT_EQ(Prio[1], "Priority: urgent");
  EXPECT_EQ(Prio[2], "X-MSMail-Priority: High");

  // The five levels differ only in the number. The two other lines know three steps, so 1 and 2
  // share theirs, as do 4 and 5.
  struct {
    TSmtpPriority P;
    const char *Lines[3];
  } Table[] = {
      {smtpPriorityHighest, {"X-Priority: 1", "Priority: urgent", "X-MSMail-Priority: High"}},
      {smtpPriorityNormal, {"X-Priority: 3", "Priority: Normal", "X-MSMail-Priority: Normal"}},
      {smtpPriorityLow, {"X-Priority: 4", "Priority: non-urgent", "X-MSMail-Priority: Low"}},
      {smtpPriorityLowest, {"X-Priority: 5", "Priority: non-urgent", "X-MSMail-Priority: Low"}},
  };
  for (const auto &T : Table) {
    P.HdrPriority = T.P;
    // The assignment replaces the list, so Prio and any other iterator into the old block must not
    // be used from here on.
    H = P.Headers();
    const auto It = std::find(H.begin(), H.end(), T.Lines[0]);
    ASSERT_NE(It, H.end()) << T.Lines[0];
    EXPECT_EQ(It[1], T.Lines[1]);
    EXPECT_EQ(It[2], T.Lines[2]);
  }

  // No receipt request without a sender to send it to; no priority lines by
  // default.
  TProbe Q;
  Q.ConfirmReceipt = true;
  for (const auto &L : Q.Headers()) {
    EXPECT_EQ(L.find("Disposition-Notification-To"), std::string::npos);
    EXPECT_EQ(L.find("Priority"), std::string::npos);
    // Sender repeats From by default, so with both empty there is nothing to repeat and the line
    // is left out.
    EXPECT_EQ(L.find("Sender"), std::string::npos);
  }
}

TEST(SmtpHeader, ProcessHeaderSeesTheListBeforeTheEmptyLine) {
  TProbe P;
  // The empty line is added after the handler has run. Were it there already, a line added here
  // would land in the body.
  P.OnProcessHeader = [](TObject *, TStringList &L) { L.Add("X-Extra: 1"); };
  const auto H = P.Headers();
  ASSERT_GE(H.size(), 2u);
  EXPECT_EQ(H[H.size() - 2], "X-Extra: 1");
  EXPECT_EQ(H.back(), "");
}

TEST(SmtpHeader, LineBreaksInHeaderValuesAreRefused) {
  // Each of these would add a header (or a recipient) of the sender's own.
  std::string TProbe::*Fields[] = {&TProbe::HdrFrom,    &TProbe::HdrTo,     &TProbe::HdrCc,        &TProbe::HdrReplyTo,
                                   &TProbe::HdrSubject, &TProbe::HdrSender, &TProbe::HdrReturnPath};
  // Seven fields with three kinds of break make 21 probes, each with a single bad field, so no
  // other field can cause the exception. A lone CR or LF must be refused just like the pair.
  for (auto F : Fields) {
    for (const char *Bad : {"x\r\nBcc: eve@evil", "x\nBcc: eve@evil", "x\rBcc: eve@evil"}) {
      TProbe P;
      P.*F = Bad;
      TStringList L;
      EXPECT_THROW(P.ComposeHeaders(L), SmtpException) << Bad;
    }
  }
}

// ---------------------------------------------------------------------------
// 8-bit text in 7-bit mail

/// The bytes an encoded header stands for: its lines unfolded, each "Q"
/// word decoded, and the white space between two encoded words dropped, as
/// a reader does. Each word's bytes also go to Words, one entry a word.
std::string ReadEncodedHeader(const std::vector<std::string> &Lines, std::vector<std::string> *Words = nullptr) {
  std::string Unfolded;
  // Nothing is put between the lines, since a folded line brings its own leading white space.
  for (const auto &L : Lines)
    Unfolded += L;
  // The only group is the encoded text. The charset is skipped, because the result is compared as
  // bytes.
  static const std::regex Word(R"(=\?[^?]+\?Q\?([^?]*)\?=)");
  std::string Out;
  bool AfterWord = false;
  std::size_t Pos = 0;
  for (std::sregex_iterator It(Unfolded.begin(), Unfolded.end(), Word), End; It != End; ++It) {
    const std::string Between = Unfolded.substr(Pos, static_cast<std::size_t>(It->position()) - Pos);
    // White space goes only when a word came before it and nothing else stands between. The
    // "Subject: " before the first word stays, and so does " plain " between two words.
    if (!(AfterWord && Between.find_first_not_of(" \t") == std::string::npos))
      Out += Between;
    std::string Bytes;
    const std::string Q = (*It)[1];
    for (std::size_t I = 0; I < Q.size(); ++I) {
      // In a "Q" word "_" is the byte 20 hex, so a real underscore has to come as an escape.
      if (Q[I] == '_') {
        Bytes += ' ';
      } else if (Q[I] == '=') {
        // Reads the two hex digits after the "=", so "=E9" gives the byte E9. The step of 2 below
        // and the loop's own step then pass all three characters. An escape without digits makes
        // stoi throw, which fails the test.
        Bytes += static_cast<char>(std::stoi(Q.substr(I + 1, 2), nullptr, 16));
        I += 2;
      } else {
        Bytes += Q[I];
      }
    }
    // The words are kept apart here because a character cut between two of them looks whole again
    // once they are joined.
    if (Words)
      Words->push_back(Bytes);
    Out += Bytes;
    AfterWord = true;
    Pos = static_cast<std::size_t>(It->position() + It->length());
  }
  // With no encoded word Pos is still 0, and the text comes back unchanged.
  return Out + Unfolded.substr(Pos);
}

TEST(SmtpEncoding, QuotedPrintableLines) {
  // The lengths sit just below the limit of 76, so one more byte or one escape of three decides
  // where the line breaks. The pieces are joined with + because "\xE9b" would be read as a single
  // hex escape.
  const std::string A72(72, 'a'), A73(73, 'a'), A74(74, 'a'), A75(75, 'a');
  // "=", control bytes, 7F and bytes above it are escaped. A blank is escaped only as the last
  // byte of a line: in " \t" at the end the space stays and the tab becomes "=09". Line breaks
  // inside the text split it, with CR LF counted as one.
  struct {
    std::string Line;
    std::vector<std::string> Want;
  } Cases[] = {
      {"Ol\xE1, a\xE7\xE3o", {"Ol=E1, a=E7=E3o"}},
      {"a=b\x01\x7F", {"a=3Db=01=7F"}},
      {
          "ends in blanks \t",
          {"ends in blanks =09"},
      },
      {"mid \t blank", {"mid \t blank"}},
      {"", {""}},
      {"one\r\ntwo\nthree\rfour ", {"one", "two", "three", "four=20"}},
      {A75 + "b", {A75 + "b"}},                  // 76 fits when it is the last byte
      {A75 + "bc", {A75 + "=", "bc"}},           // else the soft break takes the 76th place
      {A72 + "\xE9" + "b", {A72 + "=E9b"}},      // 76 with an escape inside
      {A73 + "\xE9" + "b", {A73 + "=", "=E9b"}}, // an escape is never cut
      {A74 + "\xE9", {A74 + "=", "=E9"}},
      {A74 + " ", {A74 + "=", "=20"}},
  };
  for (const auto &C : Cases) {
    TStringList L;
    AppendQuotedPrintable(C.Line, L);
    EXPECT_EQ(L.Lines(), C.Want) << C.Line;
  }
}

TEST(SmtpEncoding, HeaderWords) {
  const std::string Iso = "=?iso-8859-1?Q?";
  // Lead and Tail are written as given and only Text is encoded. Text mode encodes just the words
  // that need it, while Phrase turns the whole name into one word as soon as a part needs it.
  struct {
    const char *Lead, *Text, *Tail;
    THeaderWords Words;
    std::string Want;
  } Cases[] = {
      {"Subject: ", "Re: Relat\xF3rio mensal", "", THeaderWords::Text, "Subject: Re: " + Iso + "Relat=F3rio?= mensal"},
      // Neighbours are one word, their space inside it; a plain word between
      // two encoded ones keeps its spaces.
      {"Subject: ", "A\xE7\xE3o \xE9 boa, ol\xE1", "", THeaderWords::Text,
       "Subject: " + Iso + "A=E7=E3o_=E9?= boa, " + Iso + "ol=E1?="},
      // What would read as an encoded word is encoded too.
      {"Subject: ", "=?x?= caf\xE9", "", THeaderWords::Text, "Subject: " + Iso + "=3D=3Fx=3F=3D_caf=E9?="},
      // A name is encoded whole: its "," must not become a list separator.
      {"From: ", "Silva, Jos\xE9", " <j@x.org>", THeaderWords::Phrase, "From: " + Iso + "Silva=2C_Jos=E9?= <j@x.org>"},
  };
  for (const auto &C : Cases)
    EXPECT_THAT(EncodedHeaderLines(C.Lead, C.Text, C.Tail, "iso-8859-1", C.Words), ElementsAre(C.Want)) << C.Text;
}

TEST(SmtpEncoding, LongHeadersFoldWithinTheLineLimit) {
  // Latin takes 9 characters a round once escaped, "a=E7=E3o_", so 30 rounds need 270 and must
  // fold. Utf8 has characters of two and three bytes that a fold could cut. Mixed has two plain
  // words after each one that needs encoding, so folds can fall in either kind. Utf8 and Mixed
  // also end in a space, which must survive in front of the tail.
  std::string Latin, Utf8, Mixed;
  for (int I = 0; I < 30; ++I) {
    Latin += "a\xE7\xE3o ";
    Utf8 += "a\xC3\xA7\xC3\xA3o \xE2\x82\xAC ";
    Mixed += I % 3 ? "plain " : "\xE9t\xE9 ";
  }
  Latin += "fim";
  struct {
    std::string Text, Charset;
    THeaderWords Words;
  } Cases[] = {
      {Latin, "iso-8859-1", THeaderWords::Text},
      {Utf8, "utf-8", THeaderWords::Text},
      {Mixed, "iso-8859-1", THeaderWords::Text},
      {Latin, "iso-8859-1", THeaderWords::Phrase},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Charset + " " + C.Text.substr(0, 12));
    const auto Lines = EncodedHeaderLines("Subject: ", C.Text, " <end@x>", C.Charset, C.Words);
    // Makes sure that the text really was folded. With a single line the checks on continuation
    // lines would pass without testing anything.
    ASSERT_GT(Lines.size(), 2u);
    for (std::size_t I = 0; I < Lines.size(); ++I) {
      EXPECT_LE(Lines[I].size(), EncodedLineLength) << Lines[I];
      if (I > 0) {
        EXPECT_EQ(Lines[I][0], ' ') << "a folded line starts with white space";
      }
    }
    std::vector<std::string> Words;
    // Reading the lines back proves that folding neither lost nor added a byte, spaces included.
    EXPECT_EQ(ReadEncodedHeader(Lines, &Words), "Subject: " + C.Text + " <end@x>");
    if (C.Charset == "utf-8") { // every character whole in the word that holds it
      for (const auto &W : Words)
        EXPECT_TRUE(IsUtf8(W)) << W;
    }
  }
}

TEST(SmtpEncoding, EightBitMailGoesOutInSevenBits) {
  TProbe P;
  P.HdrFrom = "\"Jo\xE3o\" <joao@x.org>";
  P.HdrReplyTo = P.HdrFrom;
  P.HdrTo = "\"Jos\xE9, Jr\" <jose@y.org>; bob@y.org";
  P.HdrSubject = "Re: Relat\xF3rio";
  P.ConfirmReceipt = true;
  P.SetMailMessage(TStringList{"Ol\xE1 Jos\xE9,", "plain = text", ".dot"});
  // As Data does it: the body is prepared first, and its encoding named in
  // the header block.
  EXPECT_THAT(P.Body(), ElementsAre("Ol=E1 Jos=E9,", "plain =3D text", ".dot"));
  const auto H = P.Headers();
  // The quotes around the name are gone, since an encoded word may not stand inside a quoted
  // string. The address stays outside the word in plain characters.
  const std::string Joao = "=?iso-8859-1?Q?Jo=E3o?= <joao@x.org>";
  EXPECT_THAT(std::vector(H.begin(), H.begin() + 9),
              ElementsAre("Reply-To: " + Joao, "From: " + Joao, "To: =?iso-8859-1?Q?Jos=E9=2C_Jr?= <jose@y.org>,",
                          "\tbob@y.org", "Subject: Re: =?iso-8859-1?Q?Relat=F3rio?=", "Sender: " + Joao,
                          "Mime-Version: 1.0", "Content-Type: text/plain; charset=\"iso-8859-1\"",
                          "Content-Transfer-Encoding: quoted-printable"));
  EXPECT_NE(std::find(H.begin(), H.end(), "Disposition-Notification-To: " + Joao), H.end());

  // With files the text part says it; the multipart itself stays 7-bit.
  TTempDir D;
  P.SetEmailFiles(TStringList{D.File("a.txt", "x")});
  // Entries 0 to 2 are the notice, an empty line and the boundary, so the headers of the text part
  // start at 3.
  const auto B = P.Body();
  EXPECT_THAT(std::vector(B.begin() + 3, B.begin() + 7),
              ElementsAre("Content-Type: text/plain; charset=\"iso-8859-1\"",
                          "Content-Transfer-Encoding: quoted-printable", "", "Ol=E1 Jos=E9,"));
  for (const auto &L : P.Headers())
    EXPECT_EQ(L.find("Content-Transfer-Encoding"), std::string::npos) << L;

  // A body with its own headers is the caller's to encode.
  TProbe Own;
  // The lines keep their 8-bit bytes here, unlike the same kind of text above.
  Own.OwnHeaders = true;
  Own.SetMailMessage(TStringList{"Subject: x", "", "Ol\xE1"});
  EXPECT_THAT(Own.Body(), ElementsAre("Subject: x", "", "Ol\xE1"));
}

TEST(SmtpEncoding, SuppliedLinesFollowTheTextsEncoding) {
  TProbe P;
  // The one 8-bit byte is enough to choose quoted-printable for the message, and the lines of the
  // handler must then follow it.
  P.SetMailMessage(TStringList{"Ol\xE1"});
  const std::string Long = std::string(100, '\xE9');
  P.OnGetData = [&](TObject *, int N, char *Line, int MaxLen, bool &More) {
    if (N > 1) {
      More = false;
      return;
    }
    // MaxLen leaves out the closing zero that snprintf counts, hence the 1 added.
    std::snprintf(Line, static_cast<std::size_t>(MaxLen) + 1, "%s", (Long + "=").c_str());
  };
  // 100 escapes of 3 and "=3D": 25 a line, with the soft break's "=".
  std::vector<std::string> Want = {"Ol=E1"};
  std::string Escapes;
  for (int I = 0; I < 100; ++I)
    Escapes += "=E9";
  Escapes += "=3D";
  // 100 escapes and "=3D" make 303 characters: four lines of 75, each closed by "=", and a last
  // one of 3. As 75 is a multiple of 3, no escape is cut. The one line supplied thus comes out as
  // five.
  for (std::size_t I = 0; I < Escapes.size(); I += 75)
    Want.push_back(Escapes.substr(I, 75) + (I + 75 < Escapes.size() ? "=" : ""));
  EXPECT_THAT(P.Body(), ElementsAreArray(Want));
}

TEST(SmtpBody, WithoutFilesTheBodyIsTheMessageLines) {
  TProbe P;
  P.SetMailMessage(TStringList{"line one", "", ".dot"});
  EXPECT_THAT(P.Body(), ElementsAre("line one", "", ".dot"));
  EXPECT_EQ(P.HeaderLine("Content-Type: text/plain; charset=\"iso-8859-1\""),
            "Content-Type: text/plain; charset=\"iso-8859-1\"");
  // A long line is cut to the longest length asked for.
  P.SetMailMessage(TStringList{std::string(2000, 'a')});
  // Both calls prepare the same 2000 characters again, so only the length asked for makes the
  // difference.
  EXPECT_EQ(P.Body(10)[0], std::string(10, 'a'));
  EXPECT_EQ(P.Body()[0].size(), 1023u);
}

TEST(SmtpBody, GetDataLinesFollowTheMessageLines) {
  TProbe P;
  P.SetMailMessage(TStringList{"first"});
  std::vector<int> Asked;
  P.OnGetData = [&](TObject *, int N, char *Line, int, bool &More) {
    Asked.push_back(N);
    // The call with 3 is recorded as well: it is the one that ends the body, and it adds no line.
    if (N > 2) {
      More = false;
      return;
    }
    std::snprintf(Line, 16, "got %d", N);
  };
  EXPECT_THAT(P.Body(), ElementsAre("first", "got 1", "got 2"));
  EXPECT_THAT(Asked, ElementsAre(1, 2, 3));
}

TEST(SmtpBody, AttachmentsAreBase64PartsOfAMultipart) {
  TTempDir D;
  // 54 bytes make exactly 72 base64 characters, one full line, so the end of the file is met only
  // on the next read. The 4 bytes of the other file leave a short line and no empty one after it.
  const std::string Bytes54(54, '\x01');
  const std::string Photo = D.File("Photo.JPG", Bytes54);
  const std::string Notes = D.File("notes", "abcd");
  TProbe P;
  P.SetMailMessage(TStringList{"Hello"});
  // Blanks around a path are trimmed and an empty entry is passed over, so two parts are expected
  // from three entries.
  P.SetEmailFiles(TStringList{" " + Photo + " ", "", Notes});
  const auto B = P.Body();
  // The boundary differs from run to run, so it is read from the third line without its "--" and
  // used in the expected text.
  const std::string Boundary = B[2].substr(2);
  EXPECT_TRUE(std::regex_match(Boundary, std::regex(R"(= Multipart Boundary \d{10})"))) << Boundary;
  // Must come after Body, which settles the boundary. Only the Content-Type line is replaced; the
  // Subject below passes unchanged.
  EXPECT_EQ(P.HeaderLine("Content-Type: text/plain"),
            "Content-Type: multipart/mixed;\r\n\tboundary=\"" + Boundary + "\"");
  EXPECT_EQ(P.HeaderLine("Subject: x"), "Subject: x");
  const std::vector<std::string> Want = {
      "This is a multipart MIME message.",
      "",
      "--" + Boundary,
      "Content-Type: text/plain; charset=\"iso-8859-1\"",
      "Content-Transfer-Encoding: 7bit",
      "",
      "Hello",
      "",
      "--" + Boundary,
      "Content-Type: image/jpeg;",
      "\tname=\"Photo.JPG\"",
      "Content-Transfer-Encoding: base64",
      "Content-Disposition: attachment;",
      "\tfilename=\"Photo.JPG\"",
      "",
      EncodeBase64(Bytes54),
      "", // the 54-byte file ends with an empty base64 line
      "",
      "--" + Boundary,
      "Content-Type: application/octet-stream;",
      "\tname=\"notes\"",
      "Content-Transfer-Encoding: base64",
      "Content-Disposition: attachment;",
      "\tfilename=\"notes\"",
      "",
      EncodeBase64("abcd"),
      "",
      "--" + Boundary + "--",
  };
  EXPECT_THAT(B, ElementsAreArray(Want));
  // Checks the expected table itself: entry 15 is the encoded photo, and it has to be a full line
  // for the empty one after it to mean anything.
  EXPECT_EQ(Want[15].size(), 72u);
}

TEST(SmtpBody, FileEventsChooseWhatIsAttached) {
  TTempDir D;
  const std::string A = D.File("a.txt", "AAA"), B = D.File("b.gif", "BBB");
  // Counts one line for each attached part. The match must be at the start, so the "\tfilename="
  // lines are not taken.
  auto PartNames = [](const std::vector<std::string> &Body) {
    std::vector<std::string> Names;
    for (const auto &L : Body)
      if (L.rfind("\tname=", 0) == 0)
        Names.push_back(L);
    return Names;
  };

  TProbe P;
  P.EmailFiles().Add(A);
  P.EmailFiles().Add(B);
  // Skipping the last file still closes the multipart.
  P.OnBeforeFileOpen = [](TObject *, int Idx, const std::string &, TSmtpBeforeOpenFileAction &Act) {
    // Indexes start at 0, so this skips b.gif. For a.txt the action keeps the value it came with,
    // and the file is attached.
    if (Idx == 1)
      Act = smtpBeforeOpenFileNext;
  };
  auto Body = P.Body();
  EXPECT_THAT(PartNames(Body), ElementsAre("\tname=\"a.txt\""));
  EXPECT_EQ(Body.back().substr(Body.back().size() - 2), "--");

  // Renamed and retyped, with an extra header line; Retry opens again.
  TProbe Q;
  Q.EmailFiles().Add(B);
  int Opens = 0;
  Q.OnAfterFileOpen = [&](TObject *, int, const std::string &, const std::exception *E, TSmtpAfterOpenFileAction &Act) {
    EXPECT_EQ(E, nullptr);
    // Only the first opening asks for a retry. Asking each time would open the file again and
    // again.
    if (++Opens == 1)
      Act = smtpAfterOpenFileRetry;
  };
  Q.OnAttachContentType = [](TObject *, int, std::string &Name, std::string &Type) {
    Name = "renamed.bin";
    Type = "application/x-test";
  };
  Q.OnAttachHeader = [](TObject *, int, const std::string &, TStringList &L) { L.Add("X-Part: 1"); };
  Body = Q.Body();
  EXPECT_EQ(Opens, 2);
  EXPECT_THAT(PartNames(Body), ElementsAre("\tname=\"renamed.bin\""));
  EXPECT_NE(std::find(Body.begin(), Body.end(), "Content-Type: application/x-test;"), Body.end());
  EXPECT_NE(std::find(Body.begin(), Body.end(), "X-Part: 1"), Body.end());

  // A file gone at sending time: an error without a handler, skipped with
  // one that says Next.
  TProbe R;
  // Added to the list directly, because SetEmailFiles would refuse a missing file before the body
  // is ever composed.
  R.EmailFiles().Add(D.Path + "/missing.txt");
  R.EmailFiles().Add(A);
  // The probe is used again below, so a failed composition must not keep the next one from
  // starting.
  EXPECT_ANY_THROW(R.Body());
  std::string Seen;
  R.OnAfterFileOpen = [&](TObject *, int, const std::string &, const std::exception *E, TSmtpAfterOpenFileAction &Act) {
    if (E) {
      Seen = E->what();
      Act = smtpAfterOpenFileNext;
    }
  };
  EXPECT_THAT(PartNames(R.Body()), ElementsAre("\tname=\"a.txt\""));
  EXPECT_FALSE(Seen.empty());

  // Abort, before or after opening, ends the body there and leaves the
  // client ready.
  for (int After = 0; After < 2; ++After) {
    TProbe X;
    X.SetMailMessage(TStringList{"text"});
    X.EmailFiles().Add(A);
    // The first round aborts before the file is opened, the second after it.
    if (After)
      X.OnAfterFileOpen = [](TObject *, int, const std::string &, const std::exception *,
                             TSmtpAfterOpenFileAction &Act) { Act = smtpAfterOpenFileAbort; };
    else
      X.OnBeforeFileOpen = [](TObject *, int, const std::string &, TSmtpBeforeOpenFileAction &Act) {
        Act = smtpBeforeOpenFileAbort;
      };
    Body = X.Body();
    // Unlike Next, Abort leaves no closing boundary: the last line is still that of the text.
    EXPECT_EQ(Body.back(), "text") << After;
    EXPECT_THAT(PartNames(Body), ::testing::IsEmpty());
    EXPECT_EQ(X.State(), smtpReady);
  }
}

TEST(SmtpBody, EmailFilesSetterChecksEachFile) {
  TTempDir D;
  const std::string A = D.File("a.txt", "x");
  TSmtpCli C(nullptr);
  try {
    // The files are checked and added one after the other. The first is in the list when the
    // second throws, and the third is not reached, so A stands there once.
    C.SetEmailFiles(TStringList{A, D.Path + "/none.txt", A});
    FAIL() << "no exception";
  } catch (const SmtpException &E) {
    EXPECT_EQ(std::string(E.what()), "File not found '" + D.Path + "/none.txt'");
  }
  EXPECT_THAT(C.EmailFiles().Lines(), ElementsAre(A));
}

TEST(SmtpBody, ShareModeMapsToStoredFlags) {
  TSmtpCli C(nullptr);
  EXPECT_EQ(C.ShareMode(), smtpShareDenyWrite);
  for (auto M : {smtpShareCompat, smtpShareExclusive, smtpShareDenyWrite, smtpShareDenyRead, smtpShareDenyNone}) {
    C.SetShareMode(M);
    EXPECT_EQ(C.ShareMode(), M);
  }
  // The loop ended on smtpShareDenyNone, so the value read next comes from the fallback for an
  // unknown mode and is not a leftover.
  C.SetShareMode(static_cast<TSmtpShareMode>(9));
  EXPECT_EQ(C.ShareMode(), smtpShareDenyWrite);
}

TEST(SmtpClient, DefaultsAndMisuse) {
  TSmtpCli C(nullptr);
  EXPECT_EQ(C.Port, "smtp");
  EXPECT_EQ(C.LocalAddr, "0.0.0.0");
  EXPECT_EQ(C.State(), smtpReady);
  EXPECT_EQ(C.ContentType(), smtpPlainText);
  EXPECT_EQ(C.ContentTypeText(), "text/plain");
  EXPECT_EQ(C.CharSet, "iso-8859-1");
  // Turns the outcome into text, so a call that does not throw shows up as a mismatch. Other
  // exception types pass through and fail the test.
  auto Text = [](auto &&F) {
    try {
      F();
    } catch (const SmtpException &E) {
      return std::string(E.what());
    }
    return std::string("no exception");
  };
  // All nine run on one client that has not been connected, so a refused call must leave it in a
  // state where the next is refused in the same way.
  for (auto Op : {&TCustomSmtpClient::Helo, &TCustomSmtpClient::Ehlo, &TCustomSmtpClient::Auth,
                  &TCustomSmtpClient::Vrfy, &TCustomSmtpClient::MailFrom, &TCustomSmtpClient::RcptTo,
                  &TCustomSmtpClient::Data, &TCustomSmtpClient::Rset, &TCustomSmtpClient::Mail})
    EXPECT_EQ(Text([&] { (C.*Op)(); }), "SMTP component not connected");
}

} // namespace
} // namespace tarvo
