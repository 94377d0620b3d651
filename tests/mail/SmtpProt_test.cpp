// Exact SMTP conversations against a scripted server on loopback.
#include "mail/SmtpProt.h"

#include <algorithm>
#include <cstdio>

#include <asio/ip/tcp.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mail/MimeUtil.h"
#include "mail/StateTrace.h"
#include "platform/MessageLoop.h"
#include "platform/WSocket.h"
#include "tests/support/PumpUntil.h"
#include "tests/support/RequestDone.h"
#include "tests/support/ScriptServer.h"

namespace tarvo {
namespace {

using test::PumpUntil;
using test::TScriptServer;
using test::TScriptStep;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

/// One exchange: read a line and compare it with Expect (a trailing "*"
/// matches any rest; an empty Expect reads nothing, for the greeting), send
/// Reply (CR LF after each of its "\n"-separated lines; empty sends
/// nothing), then close the connection when Close is set. After a reply
/// that starts with "354" the message is kept up to the line ".", which the
/// next exchange expects.
struct TStep {
  std::string Expect;
  std::string Reply;
  bool Close = false;
};

/// The scripted server's steps for a table of exchanges.
std::vector<TScriptStep> Script(const std::vector<TStep> &Steps) {
  std::vector<TScriptStep> Out;
  for (const auto &Step : Steps) {
    if (!Step.Expect.empty() && Step.Expect.back() == '*')
      Out.push_back(test::ExpectPrefix(Step.Expect.substr(0, Step.Expect.size() - 1)));
    else if (!Step.Expect.empty())
      Out.push_back(test::Expect(Step.Expect));
    if (!Step.Reply.empty()) {
      std::string Bytes;
      for (std::size_t Pos = 0; Pos <= Step.Reply.size();) {
        const auto End = std::min(Step.Reply.find('\n', Pos), Step.Reply.size());
        Bytes += Step.Reply.substr(Pos, End - Pos) + "\r\n";
        Pos = End + 1;
      }
      Out.push_back(test::Send(Bytes));
    }
    if (Step.Close)
      Out.push_back(test::Close());
    else if (Step.Reply.rfind("354", 0) == 0)
      Out.push_back(test::Capture("."));
  }
  return Out;
}

using TDone = test::TDone<TSmtpRequest>;

/// A client wired to a scripted server, recording every request-done.
class TClient {
public:
  explicit TClient(const TScriptServer &Server) {
    C.Host = "127.0.0.1";
    C.Port = Server.Port();
    C.SignOn = "phone gate";
    C.OnRequestDone = [this](TObject *, TSmtpRequest K, std::uint16_t E) {
      Done.push_back({K, E});
      StatesSeen.push_back(C.State());
    };
    C.OnDisplay = [this](TObject *, const std::string &M) { Display.push_back(M); };
  }
  /// Runs Op and pumps until one more request-done has arrived.
  TDone Run(void (TCustomSmtpClient::*Op)()) {
    return test::RunUntilDone(Done, [&] { (C.*Op)(); });
  }
  TSmtpCli C{nullptr};
  std::vector<TDone> Done;
  std::vector<TSmtpState> StatesSeen; // State when each request-done came
  std::vector<std::string> Display;
};

const std::string Greeting = "220 mx.test ESMTP ready";

TEST(SmtpConversation, ConnectThenMailSendsNoHelo) {
  TScriptServer S(Script({
      {"", Greeting},
      {"MAIL FROM:<ana@x.org>", "250 ok"},
      {"RCPT TO:<bob@y.org>", "250 ok"},
      {"RCPT TO:<carl@z.org>", "251 will forward"},
      {"DATA", "354 go ahead"},
      {".", "250 queued"},
  }));
  TClient T(S);
  T.C.FromName = "Ana Lima <ana@x.org>";
  T.C.RcptName().Add("bob@y.org");
  T.C.RcptName().Add("\"Carl, Z\" <carl@z.org>");
  T.C.HdrTo = "bob@y.org";
  T.C.HdrSubject = "Hi";
  T.C.SetMailMessage(TStringList{"Hello", ".starts with a dot", "."});
  T.C.OnHeaderLine = [](TObject *, char *Line, int Size) {
    if (std::string_view(Line).rfind("X-Mailer:", 0) == 0)
      std::snprintf(Line, static_cast<std::size_t>(Size), "X-Mailer: rewritten");
  };

  auto D = T.Run(&TCustomSmtpClient::Connect);
  EXPECT_EQ(D.Kind, smtpConnect);
  EXPECT_EQ(D.Code, 0);
  EXPECT_EQ(T.StatesSeen.back(), smtpReady);
  EXPECT_TRUE(T.C.Connected());
  D = T.Run(&TCustomSmtpClient::Mail);
  EXPECT_EQ(D.Kind, smtpMail);
  EXPECT_EQ(D.Code, 0);
  EXPECT_EQ(T.C.LastResponse(), "250 queued");
  EXPECT_THAT(S.Mismatches(), IsEmpty());

  ASSERT_EQ(S.Captured().size(), 1u);
  const auto M = S.Captured()[0];
  // Header block, empty line, body with its dots doubled.
  const auto Blank = std::find(M.begin(), M.end(), "");
  ASSERT_NE(Blank, M.end());
  EXPECT_EQ(M.front(), "To: bob@y.org");
  EXPECT_NE(std::find(M.begin(), Blank, "Subject: Hi"), Blank);
  EXPECT_THAT(std::vector(Blank + 1, M.end()), ElementsAre("Hello", "..starts with a dot", ".."));
  EXPECT_EQ(Blank[-1], "X-Mailer: rewritten");
  EXPECT_NE(std::find(T.Display.begin(), T.Display.end(), "> MAIL FROM:<ana@x.org>"), T.Display.end());
}

TEST(SmtpConversation, OpenWithAuthLogin) {
  TScriptServer S(Script({
      {"", "220-mx.test first line\n220 mx.test ESMTP"},
      {"EHLO phone_gate", "250-mx.test\n250-AUTH LOGIN PLAIN\n250-AUTH=LOGIN\n250 8BITMIME"},
      {"AUTH LOGIN", "334 VXNlcm5hbWU6"},
      {EncodeBase64("ana"), "334 UGFzc3dvcmQ6"},
      {EncodeBase64("s3cret pass"), "235 2.7.0 Authentication successful"},
  }));
  TClient T(S);
  T.C.AuthType = smtpAuthLogin;
  T.C.Username = "ana";
  T.C.Password = "s3cret pass";
  std::vector<std::string> Commands;
  T.C.OnCommand = [&](TObject *, const std::string &M) { Commands.push_back(M); };
  const auto D = T.Run(&TCustomSmtpClient::Open);
  EXPECT_EQ(D.Kind, smtpOpen);
  EXPECT_EQ(D.Code, 0);
  EXPECT_EQ(T.Done.size(), 1u); // the steps do not reach the host
  EXPECT_THAT(S.Mismatches(), IsEmpty());
  EXPECT_THAT(T.C.AuthTypesSupported().Lines(), ElementsAre("LOGIN", "PLAIN"));
  // The password never shows, in plain or encoded form.
  EXPECT_THAT(Commands, ElementsAre("EHLO phone_gate", "AUTH LOGIN", EncodeBase64("ana"), "********"));
  for (const auto &Line : T.Display)
    EXPECT_EQ(Line.find(EncodeBase64("s3cret pass")), std::string::npos) << Line;
}

TEST(SmtpConversation, EhloRefusedEndsAnOpenThatMustAuthenticate) {
  // HELO would be taken, but the mail would then go without the login asked
  // for: Open ends with EHLO's refusal and sends nothing more.
  for (const std::string Refusal : {"500 command unrecognized", "502 5.5.1 EHLO not implemented"}) {
    TScriptServer S(Script({{"", Greeting}, {"EHLO *", Refusal}}));
    TClient T(S);
    T.C.AuthType = smtpAuthLogin;
    const auto D = T.Run(&TCustomSmtpClient::Open);
    EXPECT_EQ(D.Kind, smtpOpen);
    EXPECT_EQ(D.Code, std::stoi(Refusal));
    EXPECT_EQ(T.C.ErrorMessage(), Refusal);
    T.C.Abort();
    EXPECT_EQ(S.Finish(), "") << Refusal; // no HELO, no AUTH: a line after the script is a mismatch
  }
}

TEST(SmtpConversation, AuthCramAnswersTheChallenge) {
  // The worked example of the CRAM-MD5 definition, and the same exchange
  // keyed through SHA-1; automatic choice takes the strongest one listed.
  const std::string Challenge = "334 " + EncodeBase64("<1896.697170952@postoffice.reston.mci.net>");
  struct {
    TSmtpAuthType Type;
    std::string Mechanisms, Command, Digest;
  } Cases[] = {
      {smtpAuthAutoSelect, "LOGIN CRAM-MD5", "AUTH CRAM-MD5", "b913a602c7eda7a495b4e6e7334d3890"},
      {smtpAuthCramMD5, "LOGIN", "AUTH CRAM-MD5", "b913a602c7eda7a495b4e6e7334d3890"},
      {smtpAuthAutoSelect, "CRAM-MD5 CRAM-SHA1", "AUTH CRAM-SHA1", "8cb10ed0a8b764ab0e05125dd6eaa295f19b5943"},
  };
  for (const auto &Case : Cases) {
    TScriptServer S(Script({
        {"", Greeting},
        {"EHLO *", "250-mx.test\n250 AUTH " + Case.Mechanisms},
        {Case.Command, Challenge},
        {EncodeBase64("tim " + Case.Digest), "235 ok"},
    }));
    TClient T(S);
    T.C.AuthType = Case.Type;
    T.C.Username = "tim";
    T.C.Password = "tanstaaftanstaaf";
    EXPECT_EQ(T.Run(&TCustomSmtpClient::Open).Code, 0) << Case.Command;
    EXPECT_THAT(S.Mismatches(), IsEmpty()) << Case.Command;
  }
}

TEST(SmtpConversation, AuthFailuresReportTheServersCode) {
  struct {
    TSmtpAuthType Type;
    std::vector<TStep> Tail;
    std::uint16_t Code;
    std::string Error;
  } Cases[] = {
      {smtpAuthLogin,
       {{"AUTH LOGIN", "334 VXNlcm5hbWU6"}, {"*", "334 UGFzc3dvcmQ6"}, {"*", "535 5.7.8 bad credentials"}},
       535,
       "535 5.7.8 bad credentials"},
      {smtpAuthPlain, {{"AUTH PLAIN " + EncodeBase64(std::string("u\0u\0p", 5)), "535 no"}}, 535, "535 no"},
      {smtpAuthCramMD5, {{"AUTH CRAM-MD5", "334"}}, 500, "500 Malformed MD5 Challege: 334"},
      // Automatic choice falls back from CRAM-MD5 to LOGIN when refused 504.
      {smtpAuthAutoSelect,
       {{"AUTH CRAM-MD5", "504 not here"}, {"AUTH LOGIN", "535 no"}},
       535,
       "500 Authentication Type could not be determined."},
  };
  for (const auto &Case : Cases) {
    std::vector<TStep> Steps = {{"", Greeting}, {"EHLO *", "250 mx.test"}};
    Steps.insert(Steps.end(), Case.Tail.begin(), Case.Tail.end());
    TScriptServer S(Script(Steps));
    TClient T(S);
    T.C.AuthType = Case.Type;
    T.C.Username = "u";
    T.C.Password = "p";
    const auto D = T.Run(&TCustomSmtpClient::Open);
    EXPECT_EQ(D.Kind, smtpOpen);
    EXPECT_EQ(D.Code, Case.Code) << Case.Type;
    EXPECT_EQ(T.C.ErrorMessage(), Case.Error);
    EXPECT_THAT(S.Mismatches(), IsEmpty()) << Case.Type;
    for (const auto &Line : T.Display) // credentials stay out of the trace
      EXPECT_EQ(Line.find(EncodeBase64(std::string("u\0u\0p", 5))), std::string::npos) << Line;
  }

  // AUTH before a successful EHLO in this connection.
  TScriptServer S(Script({{"", Greeting}, {"HELO *", "250 hi"}}));
  TClient T(S);
  T.C.AuthType = smtpAuthLogin;
  T.Run(&TCustomSmtpClient::Connect);
  T.Run(&TCustomSmtpClient::Helo);
  const auto D = T.Run(&TCustomSmtpClient::Auth);
  EXPECT_EQ(D.Kind, smtpAuth);
  EXPECT_EQ(D.Code, 500);
  EXPECT_EQ(T.C.LastResponse(), "500 ESMTP not supported.");
}

TEST(SmtpConversation, SingleCommandsReportTheirKind) {
  TScriptServer S(Script({
      {"", Greeting},
      {"HELO phone_gate", "250 hello"},
      {"VRFY bob@y.org", "250 <bob@y.org>"},
      {"MAIL FROM:<a@x>", "550 sender refused"},
      {"RSET", "250 reset"},
      {"QUIT", "221 bye", true},
  }));
  TClient T(S);
  T.C.HdrTo = "bob@y.org";
  T.C.FromName = "a@x";
  struct {
    void (TCustomSmtpClient::*Op)();
    TSmtpRequest Kind;
    std::uint16_t Code;
  } Steps[] = {
      {&TCustomSmtpClient::Connect, smtpConnect, 0}, {&TCustomSmtpClient::Helo, smtpHelo, 0},
      {&TCustomSmtpClient::Vrfy, smtpVrfy, 0},       {&TCustomSmtpClient::MailFrom, smtpMailFrom, 550},
      {&TCustomSmtpClient::Rset, smtpRset, 0},       {&TCustomSmtpClient::Quit, smtpQuit, 0},
  };
  for (const auto &Step : Steps) {
    const auto D = T.Run(Step.Op);
    EXPECT_EQ(D.Kind, Step.Kind);
    EXPECT_EQ(D.Code, Step.Code) << Step.Kind;
  }
  // Kept until a connection or a high-level request starts again.
  EXPECT_EQ(T.C.ErrorMessage(), "550 sender refused");
  EXPECT_THAT(S.Mismatches(), IsEmpty());
  EXPECT_FALSE(T.C.Connected());
}

TEST(SmtpConversation, RcptErrorsFollowTheChosenAction) {
  struct {
    TSmtpRcptToErrorAction Action;
    std::vector<TStep> Rcpts;
    std::uint16_t Code;
    std::vector<int> Offered; // indexes given to OnRcptToError
  } Cases[] = {
      {smtpRcptToAbort, {{"RCPT TO:<a@x>", "550 no such user"}}, 550, {0}},
      {smtpRcptToContinue, {{"RCPT TO:<a@x>", "550 no such user"}, {"RCPT TO:<b@x>", "250 ok"}}, 0, {0}},
      {smtpRcptToRetry,
       {{"RCPT TO:<a@x>", "450 try later"}, {"RCPT TO:<a@x>", "250 ok"}, {"RCPT TO:<b@x>", "250 ok"}},
       0,
       {0}},
      // A refused last recipient ends the request without being offered.
      {smtpRcptToContinue, {{"RCPT TO:<a@x>", "250 ok"}, {"RCPT TO:<b@x>", "553 bad"}}, 553, {}},
  };
  for (const auto &Case : Cases) {
    std::vector<TStep> Steps = {{"", Greeting}};
    Steps.insert(Steps.end(), Case.Rcpts.begin(), Case.Rcpts.end());
    TScriptServer S(Script(Steps));
    TClient T(S);
    T.C.RcptName().Add("A <a@x>");
    T.C.RcptName().Add("b@x");
    std::vector<int> Offered;
    T.C.OnRcptToError = [&](TObject *, std::uint16_t, int Idx, TSmtpRcptToErrorAction &Act) {
      EXPECT_EQ(Act, smtpRcptToAbort); // the default
      Offered.push_back(Idx);
      Act = Case.Action;
    };
    T.Run(&TCustomSmtpClient::Connect);
    const auto D = T.Run(&TCustomSmtpClient::RcptTo);
    EXPECT_EQ(D.Kind, smtpRcptTo);
    EXPECT_EQ(D.Code, Case.Code) << Case.Action;
    EXPECT_EQ(Offered, Case.Offered) << Case.Action;
    EXPECT_THAT(S.Mismatches(), IsEmpty()) << Case.Action;
  }
}

TEST(SmtpConversation, DataRefusedSendsNoHeader) {
  // A reply without a code is no permission to send either.
  struct {
    std::string Reply;
    std::uint16_t Code;
  } Cases[] = {{"554 no valid recipients", 554}, {"go ahead", 500}, {"65536 go ahead", 500}};
  for (const auto &Case : Cases) {
    TScriptServer S(Script({
        {"", Greeting},
        {"MAIL FROM:<a@x>", "250 ok"},
        {"RCPT TO:<b@x>", "250 ok"},
        {"DATA", Case.Reply},
        {"QUIT", "221 bye", true},
    }));
    TClient T(S);
    T.C.FromName = "a@x";
    T.C.RcptName().Add("b@x");
    T.C.HdrSubject = "never sent";
    T.Run(&TCustomSmtpClient::Connect);
    const auto D = T.Run(&TCustomSmtpClient::Mail);
    EXPECT_EQ(D.Kind, smtpMail);
    EXPECT_EQ(D.Code, Case.Code) << Case.Reply;
    EXPECT_EQ(T.C.ErrorMessage(), Case.Reply);
    EXPECT_EQ(T.Run(&TCustomSmtpClient::Quit).Code, 0);
    EXPECT_THAT(S.Mismatches(), IsEmpty()) << Case.Reply;
    EXPECT_THAT(S.Received(), ElementsAre("MAIL FROM:<a@x>", "RCPT TO:<b@x>", "DATA", "QUIT")) << Case.Reply;
  }
}

TEST(SmtpConversation, BodyLineBreaksCannotEndTheMessage) {
  TScriptServer S(Script({
      {"", Greeting},
      {"DATA", "354 go"},
      {".", "250 ok"},
  }));
  TClient T(S);
  T.C.OwnHeaders = true;
  T.C.SetMailMessage(TStringList{"Subject: own", "", "a\r\n.\r\nRSET", "b\n.c\rd"});
  T.Run(&TCustomSmtpClient::Connect);
  EXPECT_EQ(T.Run(&TCustomSmtpClient::Data).Code, 0);
  EXPECT_THAT(S.Mismatches(), IsEmpty());
  ASSERT_EQ(S.Captured().size(), 1u);
  EXPECT_THAT(S.Captured()[0], ElementsAre("Subject: own", "", "a", "..", "RSET", "b", "..c", "d"));
}

TEST(SmtpConversation, LineBreaksInPropertiesAreRefusedBeforeSending) {
  TScriptServer S(Script({{"", Greeting}, {"QUIT", "221 bye", true}}));
  TClient T(S);
  T.Run(&TCustomSmtpClient::Connect);
  const std::pair<void (*)(TSmtpCli &), void (TCustomSmtpClient::*)()> Cases[] = {
      {[](TSmtpCli &C) { C.HdrSubject = "hi\r\nBcc: eve@evil"; }, &TCustomSmtpClient::Mail},
      {[](TSmtpCli &C) { C.RcptName()[0] = "b@x>\r\nRCPT TO:<eve@evil"; }, &TCustomSmtpClient::Mail},
      {[](TSmtpCli &C) { C.FromName = "a@x>\nRSET"; }, &TCustomSmtpClient::MailFrom},
      {[](TSmtpCli &C) { C.RcptName()[0] = "b@x\r"; }, &TCustomSmtpClient::RcptTo},
      {[](TSmtpCli &C) { C.SignOn = "me\r\nRSET"; }, &TCustomSmtpClient::Helo},
      {[](TSmtpCli &C) { C.HdrTo = "b@x\nDATA"; }, &TCustomSmtpClient::Vrfy},
      {[](TSmtpCli &C) { C.HdrFrom = "a@x\r\nBcc: eve@evil"; }, &TCustomSmtpClient::Data},
      {[](TSmtpCli &C) { C.EmailFiles().Add("/tmp/a\nBcc: eve@evil.txt"); }, &TCustomSmtpClient::Data},
  };
  for (const auto &[Set, Op] : Cases) {
    TSmtpCli &C = T.C;
    C.FromName = "a@x";
    C.RcptName().Clear();
    C.RcptName().Add("b@x");
    C.HdrSubject = C.HdrFrom = C.HdrTo = C.SignOn = "";
    C.EmailFiles().Clear();
    Set(C);
    EXPECT_THROW((C.*Op)(), SmtpException);
    EXPECT_EQ(C.State(), smtpReady);
  }
  EXPECT_EQ(T.Run(&TCustomSmtpClient::Quit).Code, 0);
  EXPECT_THAT(S.Received(), ElementsAre("QUIT")); // nothing else went out
}

TEST(SmtpConversation, QuitWaitsForTheServerToClose) {
  // The server answers 221 but closes only when told; the request must not
  // end before the close.
  TScriptServer S(Script({{"", Greeting}, {"QUIT", "221 bye"}}));
  TClient T(S);
  T.Run(&TCustomSmtpClient::Connect);
  T.C.Quit();
  EXPECT_FALSE(PumpUntil([&] { return T.Done.size() > 1; }, std::chrono::milliseconds(300)));
  EXPECT_EQ(T.C.LastResponse(), "221 bye");
  EXPECT_TRUE(T.C.Connected());
  T.C.Abort(); // our close stands in for the server's
  ASSERT_TRUE(PumpUntil([&] { return T.Done.size() > 1; }));
  EXPECT_EQ(T.Done.back().Kind, smtpQuit);
  EXPECT_EQ(T.Done.back().Code, 0);

  // On a closed client it completes at once, the event still coming
  // through the message loop (State is ready before it).
  TClient U(S);
  U.C.Quit();
  EXPECT_TRUE(U.Done.empty());
  EXPECT_EQ(U.C.State(), smtpReady);
  ASSERT_TRUE(PumpUntil([&] { return !U.Done.empty(); }));
  EXPECT_EQ(U.Done[0].Kind, smtpQuit);
  EXPECT_EQ(U.Done[0].Code, 0);
}

TEST(SmtpConversation, ConnectFailures) {
  // A refused greeting: its code (500 when it has none, as from a server of
  // another protocol), and the connection is gone.
  struct {
    std::string Greeting;
    std::uint16_t Code;
    std::string Error;
  } Refusals[] = {{"554-not here\n554 go away", 554, "554 go away"}, {"+OK POP3 ready", 500, "+OK POP3 ready"}};
  for (const auto &Case : Refusals) {
    TScriptServer S(Script({TStep{"", Case.Greeting}}));
    TClient T(S);
    const auto D = T.Run(&TCustomSmtpClient::Open);
    EXPECT_EQ(D.Kind, smtpOpen);
    EXPECT_EQ(D.Code, Case.Code) << Case.Greeting;
    EXPECT_EQ(T.C.ErrorMessage(), Case.Error);
    EXPECT_FALSE(T.C.Connected());
  }
  // Nobody listening.
  {
    TScriptServer S({});
    TClient T(S);
    {
      asio::io_context Context; // a port bound and released: nobody listens
      asio::ip::tcp::acceptor Probe(Context, {asio::ip::address_v4::loopback(), 0});
      T.C.Port = std::to_string(Probe.local_endpoint().port());
    }
    const auto D = T.Run(&TCustomSmtpClient::Connect);
    EXPECT_EQ(D.Code, WSAECONNREFUSED);
    EXPECT_EQ(T.C.LastResponse(), "500 " + WSocketErrorDesc(WSAECONNREFUSED) + " (Winsock error #10061)");
    EXPECT_EQ(T.C.State(), smtpReady);
  }
  // No host at all: reported like a failed lookup, never left busy.
  {
    TSmtpCli C(nullptr);
    std::vector<std::uint16_t> Codes;
    C.OnRequestDone = [&](TObject *, TSmtpRequest, std::uint16_t E) { Codes.push_back(E); };
    C.Connect();
    ASSERT_TRUE(PumpUntil([&] { return !Codes.empty(); }));
    EXPECT_EQ(Codes[0], WSAHOST_NOT_FOUND);
    EXPECT_EQ(C.State(), smtpReady);
  }
}

TEST(SmtpConversation, ReplyLinesLongerThanTheBufferAreCutAndTheirRestIsNoReply) {
  // A line is cut after 4095 bytes; what follows the cut, up to the line's
  // CR LF, is shown but never taken for a reply of its own.
  struct {
    const char *Name;
    std::size_t Length;
  } Cases[] = {{"rest of 905 bytes", 5000}, {"CR LF just after the cut", 4095}, {"two cuts", 9000}};
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    const std::string Long = "250-" + std::string(C.Length - 4, 'x');
    TScriptServer S({test::Send(Greeting + "\r\n"), test::Expect("RSET"), test::Send(Long + "\r\n250 ok\r\n")});
    TClient T(S);
    std::vector<std::string> Responses;
    T.C.OnResponse = [&](TObject *, const std::string &Line) { Responses.push_back(Line); };
    ASSERT_EQ(T.Run(&TCustomSmtpClient::Connect).Code, 0);
    EXPECT_EQ(T.Run(&TCustomSmtpClient::Rset), (TDone{smtpRset, 0}));
    ASSERT_GE(Responses.size(), 3u);
    EXPECT_EQ(Responses[1], Long.substr(0, 4095));
    EXPECT_EQ(Responses.back(), "250 ok");
    T.C.Abort();
  }
}

TEST(SmtpConversation, RepliesSplitAcrossReadsAtEveryOffsetGiveTheSameLines) {
  // A bare LF inside a line is data; only CR LF ends one, wherever the
  // reads split it.
  const std::string Reply = "250-mx.test says\nhello\r\n250-AUTH LOGIN PLAIN\r\n250 AUTH=CRAM-MD5\r\n";
  std::vector<TScriptStep> Steps = {test::Send(Greeting + "\r\n")};
  for (std::size_t Cut = 1; Cut < Reply.size(); ++Cut) {
    Steps.push_back(test::ExpectPrefix("EHLO "));
    Steps.push_back(test::Send(Reply.substr(0, Cut)));
    Steps.push_back(test::Pause(std::chrono::milliseconds(2)));
    Steps.push_back(test::Send(Reply.substr(Cut)));
  }
  TScriptServer S(Steps);
  TClient T(S);
  std::vector<std::string> Responses;
  T.C.OnResponse = [&](TObject *, const std::string &Line) { Responses.push_back(Line); };
  ASSERT_EQ(T.Run(&TCustomSmtpClient::Connect).Code, 0);
  for (std::size_t Cut = 1; Cut < Reply.size(); ++Cut) {
    SCOPED_TRACE(Cut);
    Responses.clear();
    EXPECT_EQ(T.Run(&TCustomSmtpClient::Ehlo), (TDone{smtpEhlo, 0}));
    EXPECT_THAT(Responses, ElementsAre("250-mx.test says\nhello", "250-AUTH LOGIN PLAIN", "250 AUTH=CRAM-MD5"));
    EXPECT_THAT(T.C.AuthTypesSupported().Lines(), ElementsAre("LOGIN", "PLAIN", "CRAM-MD5"));
  }
  T.C.Abort();
  EXPECT_EQ(S.Finish(), "");
}

TEST(SmtpConversation, StateChangesAreTracedByNameOutsideTheDisplay) {
  TScriptServer S(Script({{"", Greeting}, {"RSET", "250 ok"}}));
  TClient T(S);
  std::vector<std::string> Changes;
  SetMailStateTrace([&](TObject *Client, std::string_view From, std::string_view To) {
    EXPECT_EQ(Client, &T.C);
    Changes.push_back(std::string(From) + " > " + std::string(To));
  });
  T.Run(&TCustomSmtpClient::Connect);
  T.Run(&TCustomSmtpClient::Rset);
  SetMailStateTrace(nullptr);
  EXPECT_THAT(Changes, ElementsAre("smtpReady > smtpDnsLookup", "smtpDnsLookup > smtpConnecting",
                                   "smtpConnecting > smtpWaitingBanner", "smtpWaitingBanner > smtpConnected",
                                   "smtpConnected > smtpReady", "smtpReady > smtpWaitingResponse",
                                   "smtpWaitingResponse > smtpReady"));
  for (const auto &Line : T.Display)
    EXPECT_EQ(Line.find("smtp"), std::string::npos) << Line;
  T.C.Abort();
}

TEST(SmtpConversation, NothingReachesAClientThatIsGone) {
  bool Raised = false;
  auto Client = std::make_unique<TSmtpCli>(nullptr);
  Client->OnRequestDone = [&](TObject *, TSmtpRequest, std::uint16_t) { Raised = true; };
  Client->Quit(); // not connected: done at once, through the loop
  Client.reset();
  TMessageLoop::Current().WaitMessageFor(std::chrono::milliseconds(50));
  TMessageLoop::Current().ProcessMessages();
  EXPECT_FALSE(Raised);

  TScriptServer S({test::Send("220-one\r\n220-two\r\n220 three\r\n")});
  Client = std::make_unique<TSmtpCli>(nullptr);
  Client->Host = "127.0.0.1";
  Client->Port = S.Port();
  int Seen = 0;
  Client->OnResponse = [&](TObject *, const std::string &) {
    if (++Seen == 2)
      Client.reset();
  };
  Client->Connect();
  ASSERT_TRUE(PumpUntil([&] { return Client == nullptr; }));
  EXPECT_EQ(Seen, 2);
}

TEST(SmtpConversation, AbortDuringMailEndsIt426) {
  TScriptServer S(Script({{"", Greeting}, {"MAIL FROM:<a@x>", ""}}));
  TClient T(S);
  T.C.FromName = "a@x";
  T.C.RcptName().Add("b@x");
  T.Run(&TCustomSmtpClient::Connect);
  T.C.Mail();
  ASSERT_TRUE(PumpUntil([&] { return S.Received().size() == 1; }));
  try { // one request at a time
    T.C.Mail();
    ADD_FAILURE() << "a second request started";
  } catch (const SmtpException &E) {
    EXPECT_STREQ(E.what(), "SMTP component not ready");
  }
  T.C.Abort();
  ASSERT_TRUE(PumpUntil([&] { return T.Done.size() > 1; }));
  EXPECT_EQ(T.Done.back().Kind, smtpMail);
  EXPECT_EQ(T.Done.back().Code, 426);
  EXPECT_EQ(T.C.ErrorMessage(), "426 Operation aborted.");
  EXPECT_EQ(T.C.State(), smtpReady);
}

TEST(SmtpConversation, AFloodOfReplyLinesIsTakenAsItComes) {
  // 8 MB of continuation lines before the final reply. The client reads
  // them a bounded buffer at a time in time linear in the bytes, sees each
  // line once, and still lets the loop run other events in between: an
  // Abort posted at the first line ends the request long before the flood.
  constexpr int FloodLines = 1'000'000;
  std::string Flood;
  Flood.reserve(FloodLines * 8 + 16);
  for (int I = 0; I < FloodLines; ++I)
    Flood += "250-ok\r\n";
  Flood += "250 done\r\n";
  for (const bool AbortEarly : {false, true}) {
    SCOPED_TRACE(AbortEarly ? "aborted" : "read to the end");
    TScriptServer S({test::Send(Greeting + "\r\n"), test::Expect("RSET"), test::Send(Flood)});
    TClient T(S);
    T.C.OnDisplay = nullptr;
    int Responses = 0;
    T.C.OnResponse = [&](TObject *, const std::string &) {
      if (++Responses == 2 && AbortEarly)
        TMessageLoop::Current().Post([&] { T.C.Abort(); });
    };
    ASSERT_EQ(T.Run(&TCustomSmtpClient::Connect).Code, 0);
    const auto D = T.Run(&TCustomSmtpClient::Rset);
    EXPECT_EQ(D.Kind, smtpRset);
    if (!AbortEarly) {
      EXPECT_EQ(D.Code, 0);
      EXPECT_EQ(Responses, FloodLines + 2);
      EXPECT_EQ(T.C.LastResponse(), "250 done");
      T.C.Abort();
      EXPECT_EQ(S.Finish(), "");
    } else {
      EXPECT_EQ(D.Code, WSAEINTR);
      EXPECT_LT(Responses, FloodLines / 2);
      EXPECT_FALSE(T.C.Connected());
    }
  }
}

} // namespace
} // namespace tarvo
