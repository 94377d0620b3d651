// Message composition without a socket: address rules, the header block, the
// body with attachments as the client hands it out line by line.
#include "mail/SmtpProt.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

  std::vector<std::string> Headers() {
    TStringList L;
    ComposeHeaders(L);
    return L.Lines();
  }
  /// The body lines as Data would send them (before dot-stuffing).
  std::vector<std::string> Body(int MaxLen = 1023) {
    PrepareEmail();
    std::vector<std::string> Out;
    for (int N = 1; N < 100000; ++N) {
      char Buf[1024] = {};
      bool More = true;
      NotifyGetData(N, Buf, MaxLen, More);
      if (!More)
        break;
      Out.emplace_back(Buf);
    }
    return Out;
  }
  std::string HeaderLine(const std::string &Line) {
    char Buf[1024];
    std::snprintf(Buf, sizeof Buf, "%s", Line.c_str());
    NotifyHeaderLine(Buf, sizeof Buf);
    return Buf;
  }
};

class TTempDir {
public:
  TTempDir() {
    char Tmpl[] = "/tmp/tarvo-smtp-XXXXXX";
    Path = mkdtemp(Tmpl);
  }
  ~TTempDir() { std::filesystem::remove_all(Path); }
  std::string File(const std::string &Name, const std::string &Bytes) const {
    const std::string P = Path + "/" + Name;
    std::ofstream(P, std::ios::binary) << Bytes;
    return P;
  }
  std::string Path;
};

TEST(SmtpAddress, AddressOfNameFollowsTheNameForms) {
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
  struct {
    const char *Line;
    int Code;
    bool Continues;
  } Cases[] = {
      {"250 OK", 250, false},  {"250-PIPELINING", 250, true}, {" \t221 bye", 221, false},
      {"+354 go", 354, false}, {"garbage", 0, false},         {"550", 550, false},
  };
  for (const auto &C : Cases) {
    bool Continues = !C.Continues;
    EXPECT_EQ(SmtpReplyCode(C.Line, Continues), C.Code) << C.Line;
    EXPECT_EQ(Continues, C.Continues) << C.Line;
  }
}

TEST(SmtpHeader, DateAndMessageIdFormats) {
  using namespace std::chrono;
  // 2026-03-01 09:05:07.042 UTC, a Sunday.
  const auto T = sys_days{year{2026} / 3 / 1} + 9h + 5min + 7s + 42ms;
  EXPECT_EQ(SmtpDateText(T), "Sun, 1 Mar 2026 09:05:07 GMT");
  std::minstd_rand R(1);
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
  ASSERT_EQ(H.size(), 11u);
  EXPECT_EQ(H[0], "From: Ana <ana@x.org>");
  EXPECT_EQ(H[1], "To: bob@y.org,");
  EXPECT_EQ(H[2], "\tcarl@z.org");
  EXPECT_EQ(H[3], "Subject: Hi");
  EXPECT_EQ(H[4], "Sender: Ana <ana@x.org>"); // repeats From without HdrSender
  EXPECT_EQ(H[5], "Mime-Version: 1.0");
  EXPECT_EQ(H[6], "Content-Type: text/plain; charset=\"iso-8859-1\"");
  EXPECT_TRUE(std::regex_match(
      H[7], std::regex(R"(Date: (Sun|Mon|Tue|Wed|Thu|Fri|Sat), \d{1,2} [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT)")))
      << H[7];
  EXPECT_EQ(H[8].rfind("Message-ID: <", 0), 0u);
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
  P.HdrFrom = " ana@x ";
  P.ConfirmReceipt = true;
  P.SetContentType(smtpHtml);
  P.CharSet = "utf-8";
  P.HdrPriority = smtpPriorityHigh;
  auto H = P.Headers();
  auto Has = [&](const std::string &L) { return std::find(H.begin(), H.end(), L) != H.end(); };
  EXPECT_THAT(std::vector(H.begin(), H.begin() + 6), ElementsAre("Reply-To: r@x,", "\ts@x", "Return-Path: <bounce@x>",
                                                                 "From:  ana@x ", "Cc: c@x", "Subject: "));
  EXPECT_TRUE(Has("Sender: desk@x"));
  EXPECT_TRUE(Has("Content-Type: text/html; charset=\"utf-8\""));
  EXPECT_TRUE(Has("Disposition-Notification-To: ana@x"));
  const auto Prio = std::find(H.begin(), H.end(), "X-Priority: 2");
  ASSERT_NE(Prio, H.end());
  EXPECT_EQ(Prio[1], "Priority: urgent");
  EXPECT_EQ(Prio[2], "X-MSMail-Priority: High");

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
    EXPECT_EQ(L.find("Sender"), std::string::npos);
  }
}

TEST(SmtpHeader, ProcessHeaderSeesTheListBeforeTheEmptyLine) {
  TProbe P;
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
  for (auto F : Fields) {
    for (const char *Bad : {"x\r\nBcc: eve@evil", "x\nBcc: eve@evil", "x\rBcc: eve@evil"}) {
      TProbe P;
      P.*F = Bad;
      TStringList L;
      EXPECT_THROW(P.ComposeHeaders(L), SmtpException) << Bad;
    }
  }
}

TEST(SmtpBody, WithoutFilesTheBodyIsTheMessageLines) {
  TProbe P;
  P.SetMailMessage(TStringList{"line one", "", ".dot"});
  EXPECT_THAT(P.Body(), ElementsAre("line one", "", ".dot"));
  EXPECT_EQ(P.HeaderLine("Content-Type: text/plain; charset=\"iso-8859-1\""),
            "Content-Type: text/plain; charset=\"iso-8859-1\"");
  // A long line is cut to the longest length asked for.
  P.SetMailMessage(TStringList{std::string(2000, 'a')});
  EXPECT_EQ(P.Body(10)[0], std::string(10, 'a'));
  EXPECT_EQ(P.Body()[0].size(), 1023u);
}

TEST(SmtpBody, GetDataLinesFollowTheMessageLines) {
  TProbe P;
  P.SetMailMessage(TStringList{"first"});
  std::vector<int> Asked;
  P.OnGetData = [&](TObject *, int N, char *Line, int, bool &More) {
    Asked.push_back(N);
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
  const std::string Bytes54(54, '\x01');
  const std::string Photo = D.File("Photo.JPG", Bytes54);
  const std::string Notes = D.File("notes", "abcd");
  TProbe P;
  P.SetMailMessage(TStringList{"Hello"});
  P.SetEmailFiles(TStringList{" " + Photo + " ", "", Notes});
  const auto B = P.Body();
  const std::string Boundary = B[2].substr(2);
  EXPECT_TRUE(std::regex_match(Boundary, std::regex(R"(= Multipart Boundary \d{10})"))) << Boundary;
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
  EXPECT_EQ(Want[15].size(), 72u);
}

TEST(SmtpBody, FileEventsChooseWhatIsAttached) {
  TTempDir D;
  const std::string A = D.File("a.txt", "AAA"), B = D.File("b.gif", "BBB");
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
  R.EmailFiles().Add(D.Path + "/missing.txt");
  R.EmailFiles().Add(A);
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
    if (After)
      X.OnAfterFileOpen = [](TObject *, int, const std::string &, const std::exception *,
                             TSmtpAfterOpenFileAction &Act) { Act = smtpAfterOpenFileAbort; };
    else
      X.OnBeforeFileOpen = [](TObject *, int, const std::string &, TSmtpBeforeOpenFileAction &Act) {
        Act = smtpBeforeOpenFileAbort;
      };
    Body = X.Body();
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
  auto Text = [](auto &&F) {
    try {
      F();
    } catch (const SmtpException &E) {
      return std::string(E.what());
    }
    return std::string("no exception");
  };
  for (auto Op : {&TCustomSmtpClient::Helo, &TCustomSmtpClient::Ehlo, &TCustomSmtpClient::Auth,
                  &TCustomSmtpClient::Vrfy, &TCustomSmtpClient::MailFrom, &TCustomSmtpClient::RcptTo,
                  &TCustomSmtpClient::Data, &TCustomSmtpClient::Rset, &TCustomSmtpClient::Mail})
    EXPECT_EQ(Text([&] { (C.*Op)(); }), "SMTP component not connected");
}

} // namespace
} // namespace tarvo
