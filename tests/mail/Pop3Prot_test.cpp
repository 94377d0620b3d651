// The POP3 client against a scripted server: the exact lines it sends, what
// it makes of the replies, and how every failure ends its request.
#include "mail/Pop3Prot.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>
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

using namespace std::chrono_literals;
using test::Close;
using test::Expect;
using test::Pause;
using test::Send;
using TDone = test::TDone<TPop3Request>;
using test::TScriptServer;
using test::TScriptStep;

// The text from "<" to ">" is what APOP hashes together with the password, so the digest expected
// in the APOP test holds for exactly this stamp. Changing a character here means computing that
// digest anew.
const char *const Greeting = "+OK POP3 server ready <1896.697170952@dbc.mimecast.com>\r\n";

// One client per test, with its events recorded in three lists: Done for finished requests, Trace
// for display text, Lines for message lines. A test scripts a server, points the client at it with
// Use, and drives the message loop through Run or Wait, because replies are handled only while the
// loop is pumped.
class Pop3Cli : public ::testing::Test {
protected:
  Pop3Cli() {
    Cli.OnRequestDone = test::RecordInto(Done);
    Cli.OnDisplay = [this](TObject *, const std::string &Msg) { Trace.push_back(Msg); };
    // The text is copied at each event because LastResponse is overwritten by the next line and is
    // empty once a RETR has ended.
    Cli.OnMessageLine = [this](TObject *) { Lines.push_back(Cli.LastResponse()); };
    Cli.SetHost("127.0.0.1");
    Cli.SetUserName("mrose");
    Cli.SetPassWord("tanstaaf");
  }

  // Only the port changes, so the same client can be moved to a new server in each round of a
  // loop. Call it before connecting.
  void Use(const TScriptServer &Server) { Cli.SetPort(Server.Port()); }

  /// Pumps the loop for a while, as the gateway would while waiting; false
  /// when no request-done came within Limit.
  bool Wait(std::chrono::milliseconds Limit = 10s) {
    // The count at entry is the baseline, so entries left by an earlier request do not end the
    // wait. This works after a plain Connect() or Abort() because request-done is posted to the
    // loop and cannot arrive before pumping starts here.
    const auto Before = Done.size();
    return test::PumpUntil([&] { return Done.size() > Before; }, Limit);
  }

  /// Pumps until the connection has gone (a server closing after a reply).
  bool PumpUntilClosed(std::chrono::milliseconds Limit = 10s) {
    // The deadline is tested between waits of at most 20 ms, so the limit can be overrun by about
    // one such wait.
    auto Deadline = std::chrono::steady_clock::now() + Limit;
    while (Cli.Connected()) {
      if (std::chrono::steady_clock::now() > Deadline)
        return false;
      TMessageLoop::Current().WaitMessageFor(20ms);
    }
    // Handles what is still queued when the connection drops, so that a second request-done caused
    // by the closing would be in Done before the caller counts its entries.
    TMessageLoop::Current().ProcessMessages();
    return true;
  }

  /// Starts Op, waits for it and returns the one request-done it raised.
  TDone Run(const std::function<void()> &Op) {
    // Only Done is cleared, so the count below concerns this request alone. Lines and Trace keep
    // growing, and tests that repeat a RETR clear Lines themselves.
    Done.clear();
    const TDone D = test::RunUntilDone(Done, Op);
    EXPECT_EQ(Done.size(), 1u);
    // Holds for failed requests as well: whatever the error code, the client must be ready again
    // by the time request-done is raised.
    EXPECT_EQ(Cli.State(), pop3Ready);
    return D;
  }

  /// Connected and logged in through USER and PASS.
  static std::vector<TScriptStep> LoggedIn(std::vector<TScriptStep> Then) {
    // The name and password must match those set in the constructor. Then is appended after the
    // PASS reply, so its steps begin in the transaction state.
    std::vector<TScriptStep> Script = {Send(Greeting), Expect("USER mrose"), Send("+OK\r\n"), Expect("PASS tanstaaf"),
                                       Send("+OK maildrop ready\r\n")};
    Script.insert(Script.end(), Then.begin(), Then.end());
    return Script;
  }

  // Leaves one pop3Open entry in Done, so a test that later compares Done as a whole has to clear
  // it first. A failing ASSERT leaves only this helper, not the test that called it.
  void Login() {
    ASSERT_EQ(Run([&] { Cli.Open(); }), (TDone{pop3Open, 0}));
    ASSERT_EQ(Cli.ProtocolState(), pop3Transaction);
  }

  TPop3Cli Cli{nullptr};
  std::vector<TDone> Done;
  std::vector<std::string> Trace, Lines;
};

TEST_F(Pop3Cli, GreetingTimestampDecidesWhetherApopIsPossible) {
  // The stamp runs from the first "<" to the ">" after it, brackets included: "<x> and <y>" gives
  // "<x>", and an unclosed "<" gives an empty stamp just as no bracket does. The greeting is
  // accepted in all four cases.
  struct {
    const char *Greeting;
    const char *Stamp;
  } Cases[] = {{"+OK ready <1.2@host>\r\n", "<1.2@host>"},
               {"+OK ready <x> and <y>\r\n", "<x>"},
               {"+OK ready\r\n", ""},
               {"+OK ready <unclosed\r\n", ""}};
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Greeting);
    TScriptServer Server({Send(C.Greeting)});
    Use(Server);
    int Connected = 0;
    // The comparison adds 1 for error 0 and nothing otherwise, so a final 1 means one successful
    // connect event.
    Cli.OnSessionConnected = [&](TObject *, std::uint16_t E) { Connected += E == 0; };
    EXPECT_EQ(Run([&] { Cli.Connect(); }), (TDone{pop3Connect, 0}));
    EXPECT_EQ(Cli.TimeStamp(), C.Stamp);
    EXPECT_EQ(Cli.ProtocolState(), pop3WaitingUser);
    EXPECT_EQ(Connected, 1);
    // An empty stamp starts with its terminating zero. Here APop must throw at the call instead of
    // raising a request-done later, and must leave the same text in ErrorMessage.
    if (*C.Stamp == 0) {
      try {
        Cli.APop();
        ADD_FAILURE() << "APop without a timestamp";
      } catch (const Pop3Exception &E) {
        EXPECT_STREQ(E.what(), "-ERR Server does not support APOP (no timestamp)");
        EXPECT_EQ(Cli.ErrorMessage(), E.what());
      }
    }
    Cli.Abort();
    EXPECT_EQ(Server.Finish(), "");
  }
}

// The digest goes out in lower case, while MD5HexDigest returns upper case, so the client has to
// lower it for this script to match. APOP is a single step and ends with its own kind, unlike
// Auth.
TEST_F(Pop3Cli, ApopSendsTheDigestOfTimestampAndPassword) {
  // MD5 of "<1896.697170952@dbc.mimecast.com>tanstaaf", computed apart.
  TScriptServer Server({Send(Greeting), Expect("APOP mrose 6835f7dba90c1e23aaf416186ff18763"),
                        Send("+OK maildrop has 1 message (369 octets)\r\n")});
  Use(Server);
  Run([&] { Cli.Connect(); });
  EXPECT_EQ(Run([&] { Cli.APop(); }), (TDone{pop3APop, 0}));
  EXPECT_EQ(Cli.ProtocolState(), pop3Transaction);
  Cli.Abort();
  EXPECT_EQ(Server.Finish(), "");
}

TEST_F(Pop3Cli, AuthLoginExchangeHidesThePassword) {
  // Each "+ " reply asks for one more line, and the client answers with the base64 form of the
  // user name first and of the password second.
  TScriptServer Server({Send(Greeting), Expect("AUTH LOGIN"), Send("+ VXNlcm5hbWU6\r\n"), Expect(EncodeBase64("mrose")),
                        Send("+ UGFzc3dvcmQ6\r\n"), Expect(EncodeBase64("tanstaaf")), Send("+OK logged in\r\n")});
  Use(Server);
  Run([&] { Cli.Connect(); });
  Cli.SetAuthType(popAuthLogin);
  // The exchange ends with the kind of its last step.
  EXPECT_EQ(Run([&] { Cli.Auth(); }), (TDone{pop3Pass, 0}));
  EXPECT_EQ(Cli.ProtocolState(), pop3Transaction);
  // One asterisk stands for each character sent, not for each of the password: 8 bytes encode to
  // 12 characters, so the display shows "> " and 12 asterisks.
  std::string Hidden = "> " + std::string(EncodeBase64("tanstaaf").size(), '*');
  // The masked line must be present; otherwise the loop below would also pass if the client
  // displayed nothing at all.
  EXPECT_NE(std::find(Trace.begin(), Trace.end(), Hidden), Trace.end());
  for (const auto &T : Trace)
    EXPECT_EQ(T.find(EncodeBase64("tanstaaf")), std::string::npos) << T;
  Cli.Abort();
  EXPECT_EQ(Server.Finish(), "");
}

// The answer is one base64 line made of the user name, a space and the lower-case hex HMAC-MD5 of
// the decoded challenge, keyed with the password. The user name and password therefore have to be
// replaced before Auth, while the greeting's own timestamp plays no part.
TEST_F(Pop3Cli, AuthCramMD5AnswersTheChallenge) {
  // The example exchange of the CRAM-MD5 standard.
  TScriptServer Server({Send(Greeting), Expect("AUTH CRAM-MD5"),
                        Send("+ PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+\r\n"),
                        Expect("dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw"), Send("+OK\r\n")});
  Use(Server);
  Cli.SetUserName("tim");
  Cli.SetPassWord("tanstaaftanstaaf");
  Cli.SetAuthType(popAuthCramMD5);
  Run([&] { Cli.Connect(); });
  EXPECT_EQ(Run([&] { Cli.Auth(); }), (TDone{pop3Pass, 0}));
  EXPECT_EQ(Cli.ProtocolState(), pop3Transaction);
  Cli.Abort();
  EXPECT_EQ(Server.Finish(), "");
}

TEST_F(Pop3Cli, AuthRefusesAShortChallengeAndCramSHA1) {
  TScriptServer Server({Send(Greeting), Expect("AUTH CRAM-MD5"), Send("+ \r\n")});
  Use(Server);
  Run([&] { Cli.Connect(); });
  Cli.SetAuthType(popAuthCramMD5);
  // The kind is pop3Auth and not pop3Pass because the exchange stops at its first step. The
  // request had already begun, so the failure arrives as a request-done with 500 and not as an
  // exception.
  EXPECT_EQ(Run([&] { Cli.Auth(); }), (TDone{pop3Auth, 500}));
  EXPECT_EQ(Cli.LastResponse(), "500 Malformed MD5 Challenge: + ");
  EXPECT_EQ(Cli.ErrorMessage(), "500 Malformed MD5 Challenge: + ");

  // An unsupported mechanism is refused at the call itself. It must be a std::runtime_error other
  // than Pop3Exception, which is kept for misuse; the first handler catches the wrong type, and
  // the empty one is the expected way out.
  Cli.SetAuthType(popAuthCramSHA1);
  try {
    Cli.Auth();
    ADD_FAILURE() << "CRAM-SHA1 accepted";
  } catch (const Pop3Exception &) {
    ADD_FAILURE() << "CRAM-SHA1 refused as misuse";
  } catch (const std::runtime_error &) {
  }
  Cli.Abort();
  EXPECT_EQ(Server.Finish(), "");
}

TEST_F(Pop3Cli, SingleLineRepliesFillTheNumbers) {
  struct TCase {
    std::function<void(TPop3Cli &)> Start;
    const char *Command, *Reply;
    TPop3Request Kind;
    int Num, Size, Count;
    const char *Uidl;
  };
  auto Stat = [](TPop3Cli &C) { C.Stat(); };
  // The number decides the form of the command: 3 sends "LIST 3" with a one-line reply, while 0
  // sends a bare LIST answered by many lines.
  auto List3 = [](TPop3Cli &C) { C.SetMsgNum(3), C.List(); };
  // The number is zeroed first, so the 5 checked afterwards can only have come from the reply.
  auto Last = [](TPop3Cli &C) { C.SetMsgNum(0), C.Last(); };
  auto Uidl2 = [](TPop3Cli &C) { C.SetMsgNum(2), C.Uidl(); };
  // All rows run on one login, so values from one row could leak into the next. After "+OK 2 320"
  // the reply "+OK 2" must give 0 and 0: STAT needs both numbers or takes neither. LAST does keep
  // a lone number, so "+OK 5" gives 5 with size 0. Runs of blanks and tabs count as one separator,
  // and trailing text is ignored.
  const TCase Cases[] = {
      {Stat, "STAT", "+OK 2 320", pop3Stat, 0, 320, 2, ""},
      {Stat, "STAT", "+OK 2", pop3Stat, 0, 0, 0, ""},
      {Stat, "STAT", "+OK", pop3Stat, 0, 0, 0, ""},
      {Stat, "STAT", "+OK \t 7 \t 9 octets", pop3Stat, 0, 9, 7, ""},
      {List3, "LIST 3", "+OK 3 120", pop3List, 3, 120, 0, ""},
      {Last, "LAST", "+OK 5", pop3Last, 5, 0, 0, ""},
      {Last, "LAST", "+OK 5 17", pop3Last, 5, 17, 0, ""},
      {Uidl2, "UIDL 2", "+OK 2 QhdPYR:00WBw1Ph7x7 trailing", pop3Uidl, 2, 0, 0, "QhdPYR:00WBw1Ph7x7"},
  };
  // The script is built from the same table and in the same order as the calls below, which keeps
  // server and client in step.
  std::vector<TScriptStep> Script;
  for (const auto &C : Cases) {
    Script.push_back(Expect(C.Command));
    Script.push_back(Send(std::string(C.Reply) + "\r\n"));
  }
  TScriptServer Server(LoggedIn(Script));
  Use(Server);
  Login();
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Reply);
    EXPECT_EQ(Run([&] { C.Start(Cli); }), (TDone{C.Kind, 0}));
    // Each kind is checked only for the fields its reply fills. Num in the STAT rows and Size in
    // the UIDL row are placeholders, not expectations.
    if (C.Kind == pop3Stat) {
      EXPECT_EQ(Cli.MsgCount(), C.Count);
    } else {
      EXPECT_EQ(Cli.MsgNum(), C.Num);
    }
    if (C.Kind == pop3Uidl) {
      EXPECT_EQ(Cli.MsgUidl(), C.Uidl);
    } else {
      EXPECT_EQ(Cli.MsgSize(), C.Size);
    }
    EXPECT_EQ(Cli.StatusCode(), 0);
  }
  Cli.Abort();
  EXPECT_EQ(Server.Finish(), "");
}

TEST_F(Pop3Cli, RetrUnstuffsDotsAndCapturesHeaders) {
  // The message mixes the header edge cases. " world" continues Subject and is joined without its
  // leading blank, giving "Helloworld". "\tcontinued" belongs to a header that is not kept and
  // must not land in another one. "To:" has no blank after its colon, and the "Subject:" after the
  // empty line is body text and must not replace the real one.
  const char *Message = "+OK 120 octets\r\n"
                        "Return-Path: <bob@example.org>\r\n"
                        "From: Bob <bob@example.org>\r\n"
                        "Subject: Hello\r\n"
                        " world\r\n"
                        "X-Other: dropped\r\n"
                        "\tcontinued\r\n"
                        "To:alice@example.org\r\n"
                        "Date: Mon, 1 Jan 2024 10:00:00 +0000\r\n"
                        "\r\n"
                        "..leading dot\r\n"
                        "Subject: not a header\r\n"
                        ".\r\n";
  TScriptServer Server(LoggedIn({Expect("RETR 1"), Send(Message)}));
  Use(Server);
  Login();
  int HeaderEnds = 0, Begins = 0, Ends = 0;
  Cli.OnHeaderEnd = [&](TObject *) { ++HeaderEnds; };
  Cli.OnMessageBegin = [&](TObject *) { ++Begins; };
  Cli.OnMessageEnd = [&](TObject *) { ++Ends; };
  Cli.SetMsgNum(1);
  EXPECT_EQ(Run([&] { Cli.Retr(); }), (TDone{pop3Retr, 0}));
  EXPECT_EQ(Lines, (std::vector<std::string>{"Return-Path: <bob@example.org>", "From: Bob <bob@example.org>",
                                             "Subject: Hello", " world", "X-Other: dropped", "\tcontinued",
                                             "To:alice@example.org", "Date: Mon, 1 Jan 2024 10:00:00 +0000", "",
                                             ".leading dot", "Subject: not a header"}));
  EXPECT_EQ(Cli.HeaderSubject(), "Helloworld");
  EXPECT_EQ(Cli.HeaderFrom(), "Bob <bob@example.org>");
  EXPECT_EQ(Cli.HeaderTo(), "alice@example.org");
  EXPECT_EQ(Cli.HeaderReturnPath(), "<bob@example.org>");
  EXPECT_EQ(Cli.HeaderDate(), "Mon, 1 Jan 2024 10:00:00 +0000");
  // The terminating dot is not delivered as a message line, and it leaves LastResponse empty.
  EXPECT_EQ(Cli.LastResponse(), "");
  EXPECT_EQ(std::make_tuple(Begins, HeaderEnds, Ends), std::make_tuple(1, 1, 1));
  Cli.Abort();
  EXPECT_EQ(Server.Finish(), "");
}

TEST_F(Pop3Cli, ListAndUidlLinesCarryTheirNumbers) {
  TScriptServer Server(LoggedIn({Expect("LIST"), Send("+OK 2 messages\r\n1 120\r\n2 4711\r\n.\r\n"), Expect("UIDL"),
                                 Send("+OK\r\n1 whqtswO00WBw418f9t5JxYwZ\r\n2 QhdPYR:00WBw1Ph7x7\r\n.\r\n"),
                                 Expect("TOP 2 0"), Send("+OK\r\nSubject: x\r\n\r\n.\r\n")}));
  Use(Server);
  Login();
  std::vector<std::string> Seen;
  // The numbers have to be read inside the event, as each list line overwrites the ones before it.
  // Both handlers write to the same list, so a line reported through the wrong event would show up
  // there too.
  Cli.OnListLine = [&](TObject *) {
    Seen.push_back(std::to_string(Cli.MsgNum()) + "=" + std::to_string(Cli.MsgSize()));
  };
  Cli.OnUidlLine = [&](TObject *) { Seen.push_back(std::to_string(Cli.MsgNum()) + "=" + Cli.MsgUidl()); };
  Cli.SetMsgNum(0);
  EXPECT_EQ(Run([&] { Cli.List(); }), (TDone{pop3List, 0}));
  Cli.SetMsgNum(0); // the list lines left the last number there
  EXPECT_EQ(Run([&] { Cli.Uidl(); }), (TDone{pop3Uidl, 0}));
  EXPECT_EQ(Seen, (std::vector<std::string>{"1=120", "2=4711", "1=whqtswO00WBw418f9t5JxYwZ", "2=QhdPYR:00WBw1Ph7x7"}));
  Cli.SetMsgNum(2);
  Cli.SetMsgLines(0);
  EXPECT_EQ(Run([&] { Cli.Top(); }), (TDone{pop3Top, 0}));
  EXPECT_EQ(Cli.HeaderSubject(), "x");
  Cli.Abort();
  EXPECT_EQ(Server.Finish(), "");
}

TEST_F(Pop3Cli, OverLongLinesArriveInPiecesAndBareLineFeedsEndLines) {
  // With pieces of 4093 bytes, 10000 bytes come as 4093, 4093 and 1814. The two marked bytes sit
  // on either side of the first cut, so a cut one byte off changes both pieces.
  std::string Long(10000, 'x');
  Long[4092] = 'a'; // last byte of the first piece
  Long[4093] = 'b'; // first byte of the second
  // "short\n\n" ends two lines with bare line feeds: one holding "short" and one empty. With the
  // empty header line and the three pieces that makes six lines.
  TScriptServer Server(LoggedIn({Expect("RETR 1"), Send("+OK\r\n\r\n" + Long + "\r\nshort\n\n.\r\n")}));
  Use(Server);
  Login();
  Cli.SetMsgNum(1);
  EXPECT_EQ(Run([&] { Cli.Retr(); }), (TDone{pop3Retr, 0}));
  ASSERT_EQ(Lines.size(), 6u);
  EXPECT_EQ(Lines[0], "");
  EXPECT_EQ(Lines[1], Long.substr(0, 4093));
  EXPECT_EQ(Lines[2], Long.substr(4093, 4093));
  EXPECT_EQ(Lines[3], Long.substr(8186));
  EXPECT_EQ(Lines[4], "short");
  EXPECT_EQ(Lines[5], "");
  Cli.Abort();
  EXPECT_EQ(Server.Finish(), "");
}

TEST_F(Pop3Cli, PiecesOfALongLineNeitherEndTheReplyNorLoseADot) {
  // Only the start of a real line is looked at for the terminator and for
  // dot-stuffing; a piece that happens to begin with "." is data. A CR that
  // fills the buffer without its LF is data too.
  const std::string X(4093, 'x');
  const std::string Shorter(4092, 'x');
  // X fills one piece exactly. In the bare CR case 4092 bytes and the CR make 4093, but no LF
  // follows, so the CR moves to the start of the next piece. With an LF after it, the same CR
  // belongs to the line end and is dropped.
  struct {
    const char *Name;
    std::string Wire;
    std::vector<std::string> Lines;
  } Cases[] = {
      {"piece is a dot", X + ".\r\n", {X, "."}},
      {"piece starts with two dots", X + "..tail\r\n", {X, "..tail"}},
      {"third piece is a dot", X + X + ".\r\n", {X, X, "."}},
      {"bare CR at the edge", Shorter + "\rmore\r\n", {Shorter, "\rmore"}},
      {"CR LF split at the edge", Shorter + "\r\n", {Shorter}},
  };
  std::vector<TScriptStep> Script;
  for (const auto &C : Cases) {
    Script.push_back(Expect("RETR 1"));
    Script.push_back(Send("+OK\r\n\r\n" + C.Wire + "after\r\n.\r\n"));
  }
  // The header line is 5009 bytes long, so it arrives as 4093 and 916. The second piece must be
  // added to Subject although it does not begin with a blank as a folded line would. The line
  // holding one blank is a continuation that adds nothing to the value.
  const std::string Subject = "Subject: " + std::string(5000, 's');
  Script.push_back(Expect("RETR 1"));
  Script.push_back(Send("+OK\r\n" + Subject + "\r\n \r\n\r\n.\r\n"));
  TScriptServer Server(LoggedIn(Script));
  Use(Server);
  Login();
  Cli.SetMsgNum(1);
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    Lines.clear();
    EXPECT_EQ(Run([&] { Cli.Retr(); }), (TDone{pop3Retr, 0}));
    // The first empty line is the end of the headers, which is delivered like any other line.
    std::vector<std::string> Expected = {""};
    Expected.insert(Expected.end(), C.Lines.begin(), C.Lines.end());
    Expected.push_back("after");
    EXPECT_EQ(Lines, Expected);
  }
  // A header line in pieces keeps its whole value.
  EXPECT_EQ(Run([&] { Cli.Retr(); }), (TDone{pop3Retr, 0}));
  EXPECT_EQ(Cli.HeaderSubject(), std::string(5000, 's'));
  Cli.Abort();
  EXPECT_EQ(Server.Finish(), "");
}

TEST_F(Pop3Cli, LinesThatJustFillTheBufferKeepTheirLineEnds) {
  // Where the buffer fills with a line's last byte or its CR, the line end
  // that follows must not come out as an extra empty line.
  struct {
    int Length;
    std::vector<std::size_t> Pieces;
  } Cases[] = {{4092, {4092}}, {4093, {4093}}, {4094, {4093, 1}}, {8186, {4093, 4093}}};
  std::vector<TScriptStep> Script;
  for (const auto &C : Cases) {
    Script.push_back(Expect("RETR 1"));
    std::string Line(static_cast<std::size_t>(C.Length), 'x');
    // A real empty line follows the long one, so the test catches both an extra empty line and a
    // swallowed one: exactly one must come before "next".
    Script.push_back(Send("+OK\r\n\r\n" + Line + "\r\n\r\nnext\r\n.\r\n"));
  }
  TScriptServer Server(LoggedIn(Script));
  Use(Server);
  Login();
  Cli.SetMsgNum(1);
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Length);
    Lines.clear();
    EXPECT_EQ(Run([&] { Cli.Retr(); }), (TDone{pop3Retr, 0}));
    std::vector<std::string> Expected = {""};
    for (std::size_t Size : C.Pieces)
      Expected.push_back(std::string(Size, 'x'));
    Expected.insert(Expected.end(), {"", "next"});
    EXPECT_EQ(Lines, Expected);
  }
  Cli.Abort();
  EXPECT_EQ(Server.Finish(), "");
}

TEST_F(Pop3Cli, RepliesSplitAcrossReadsAtEveryOffsetGiveTheSameLines) {
  const std::string Reply = "+OK\r\nSubject: a\r\n b\r\n\r\n..x\r\n\r\nlast\r\n.\r\n";
  const std::vector<std::string> Expected = {"Subject: a", " b", "", ".x", "", "last"};
  std::vector<TScriptStep> Script;
  // The reply has 39 bytes, giving 38 cuts with neither part empty. Cut 4 parts the CR from its LF
  // after "+OK". Cut 24 leaves a single dot at the end of the first part, which must not be taken
  // for the terminator before the rest is seen.
  for (std::size_t Cut = 1; Cut < Reply.size(); ++Cut) {
    Script.push_back(Expect("RETR 1"));
    Script.push_back(Send(Reply.substr(0, Cut)));
    // The pause gives the first part time to be read by itself; sent back to back, the two could
    // arrive in one read.
    Script.push_back(Pause(2ms));
    Script.push_back(Send(Reply.substr(Cut)));
  }
  TScriptServer Server(LoggedIn(Script));
  Use(Server);
  Login();
  Cli.SetMsgNum(1);
  for (std::size_t Cut = 1; Cut < Reply.size(); ++Cut) {
    SCOPED_TRACE(Cut);
    Lines.clear();
    EXPECT_EQ(Run([&] { Cli.Retr(); }), (TDone{pop3Retr, 0}));
    EXPECT_EQ(Lines, Expected);
    // Stays "ab" in each round, so nothing is carried over from the header of the RETR before.
    EXPECT_EQ(Cli.HeaderSubject(), "ab");
  }
  Cli.Abort();
  EXPECT_EQ(Server.Finish(), "");
}

TEST_F(Pop3Cli, QuitCompletesOnlyWhenTheServerHasClosed) {
  // The 300 ms keep reply and closing apart, so a request-done raised on the reply would be listed
  // before "closed".
  TScriptServer Server(LoggedIn({Expect("QUIT"), Send("+OK bye\r\n"), Pause(300ms), Close()}));
  Use(Server);
  Login();
  Done.clear();
  // The reply comes first, the closing later: the request ends with the
  // closing, not with the reply.
  std::vector<std::string> Events;
  Cli.OnResponse = [&](TObject *, const std::string &Line) { Events.push_back("reply " + Line); };
  Cli.OnSessionClosed = [&](TObject *, std::uint16_t) { Events.push_back("closed"); };
  // This replaces the fixture's recorder, so it has to fill Done itself: Wait watches the size of
  // Done and would otherwise run into its limit.
  Cli.OnRequestDone = [&](TObject *, TPop3Request Kind, std::uint16_t Error) {
    Events.push_back("done");
    Done.push_back({Kind, Error});
  };
  Cli.Quit();
  ASSERT_TRUE(Wait());
  EXPECT_EQ(Events, (std::vector<std::string>{"reply +OK bye", "closed", "done"}));
  EXPECT_EQ(Done, std::vector<TDone>{(TDone{pop3Quit, 0})});
  EXPECT_EQ(Cli.ProtocolState(), pop3Disconnected);
  EXPECT_FALSE(Cli.Connected());
  // A closed client completes at once.
  EXPECT_EQ(Run([&] { Cli.Quit(); }), (TDone{pop3Quit, 0}));
  EXPECT_EQ(Server.Finish(), "");
}

TEST_F(Pop3Cli, QuitCompletesWhenTheServerClosesWithoutReplying) {
  TScriptServer Server(LoggedIn({Expect("QUIT"), Close()}));
  Use(Server);
  Login();
  EXPECT_EQ(Run([&] { Cli.Quit(); }), (TDone{pop3Quit, 0}));
  EXPECT_EQ(Server.Finish(), "");
}

// QUIT's request-done says 0 once the connection has gone, whatever came
// before; its own outcome, which decides whether a DELE was made final, is
// kept apart.
TEST_F(Pop3Cli, QuitResultTellsWhetherTheServerAgreed) {
  // Result 0 means the server accepted QUIT, 500 that it answered -ERR, 10004 that the connection
  // went without an answer, and 10060 that the response limit passed first. A caller that has
  // deleted messages must look here, as request-done reads 0 in all four rows.
  struct {
    std::vector<TScriptStep> AfterQuit;
    int Result;
  } Cases[] = {
      {{Send("+OK bye\r\n"), Close()}, 0},
      {{Send("-ERR could not commit\r\n"), Close()}, 500},
      {{Close()}, 10004},
      {{Pause(1500ms)}, 10060},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Result);
    std::vector<TScriptStep> Script = LoggedIn({Expect("QUIT")});
    Script.insert(Script.end(), C.AfterQuit.begin(), C.AfterQuit.end());
    TScriptServer Server(Script);
    Use(Server);
    // Must stay well below the 1500 ms pause, or the last row would end by the server's closing
    // instead of the limit. It covers the login as well.
    Cli.SetResponseTimeout(500ms);
    Login();
    EXPECT_EQ(Run([&] { Cli.Quit(); }), (TDone{pop3Quit, 0}));
    EXPECT_EQ(Cli.QuitResult(), C.Result);
    EXPECT_FALSE(Cli.Connected());
    // Nothing went out on a closed client.
    EXPECT_EQ(Run([&] { Cli.Quit(); }), (TDone{pop3Quit, 0}));
    // The second QUIT got no answer, so the result is 10004 again, even after a row where the
    // first one was accepted.
    EXPECT_EQ(Cli.QuitResult(), 10004);
    Server.Finish();
  }
}

// The response limit runs from each command's send: a server that stops
// answering ends the request with 10060 and loses its connection, in the
// open series (reported as the open) as for a single command.
TEST_F(Pop3Cli, ASilentServerEndsTheRequestAtTheResponseLimit) {
  // The silence falls at four points: before the greeting, between two steps of the open series,
  // before a one-line reply, and in the middle of a message whose first lines have already
  // arrived.
  struct {
    std::vector<TScriptStep> Script;
    TDone Expected;
  } Cases[] = {
      {{Pause(1500ms)}, {pop3Open, 10060}},
      {{Send(Greeting), Expect("USER mrose"), Pause(1500ms)}, {pop3Open, 10060}},
      {LoggedIn({Expect("STAT"), Pause(1500ms)}), {pop3Stat, 10060}},
      {LoggedIn({Expect("RETR 1"), Send("+OK\r\nSubject: s\r\n\r\none\r\n"), Pause(1500ms)}), {pop3Retr, 10060}},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Expected.Kind);
    TScriptServer Server(C.Script);
    Use(Server);
    Cli.SetResponseTimeout(400ms);
    Cli.SetMsgNum(1);
    if (C.Expected.Kind != pop3Open)
      Login();
    // The clock starts after Login, so only the tested request is timed. The 1200 ms bound lies
    // between the 400 ms limit and the 1500 ms pause, which shows that the client gave up by
    // itself.
    const auto Start = std::chrono::steady_clock::now();
    EXPECT_EQ(Run([&] {
                if (C.Expected.Kind == pop3Open)
                  Cli.Open();
                else if (C.Expected.Kind == pop3Stat)
                  Cli.Stat();
                else
                  Cli.Retr();
              }),
              C.Expected);
    EXPECT_LT(std::chrono::steady_clock::now() - Start, 1200ms);
    EXPECT_EQ(Cli.ErrorMessage(), "-ERR Connection timed out (Winsock error #10060)");
    EXPECT_FALSE(Cli.Connected());
    EXPECT_EQ(Cli.ProtocolState(), pop3Disconnected);
    Server.Finish();
  }
}

// A RETR or TOP reply is read only as far as its bounds: past them the
// request ends with 10055 and nothing more is read, however much follows.
TEST_F(Pop3Cli, RepliesPastTheirBoundsEndTheRequest) {
  std::string Flood = "+OK\r\n";
  for (int I = 0; I < 5000; ++I)
    Flood += "X-Filler: 0123456789012345678901234567890123456789\r\n";
  struct {
    // A bound of 0 is switched off: the first row stops at 10 lines whatever their bytes, the
    // second at 1000 bytes whatever the line count. Lines that fit are still delivered before the
    // request fails.
    std::size_t Lines, Bytes;
    std::size_t Delivered;
    const char *Error;
  } Cases[] = {
      {10, 0, 10, "-ERR reply longer than 10 lines"},
      // 51 bytes a line with its end: 1000 bytes hold 19 lines.
      {0, 1000, 19, "-ERR reply longer than 1000 bytes"},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Error);
    // The server keeps the connection open for another second, so the disconnect checked below is
    // the client's doing. It has to drop the connection, since the unread rest of the reply would
    // stand before the answer to any later command.
    TScriptServer Server(LoggedIn({Expect("TOP 1 0"), Send(Flood), Pause(1s)}));
    Use(Server);
    Login();
    Lines.clear();
    Cli.SetReplyLimits(C.Lines, C.Bytes);
    Cli.SetMsgNum(1);
    Cli.SetMsgLines(0);
    EXPECT_EQ(Run([&] { Cli.Top(); }), (TDone{pop3Top, 10055}));
    EXPECT_EQ(Lines.size(), C.Delivered);
    EXPECT_EQ(Cli.ErrorMessage(), C.Error);
    EXPECT_FALSE(Cli.Connected());
    Server.Finish();
  }
  // Within its bounds a reply is whole.
  TScriptServer Server(LoggedIn({Expect("TOP 1 0"), Send("+OK\r\nSubject: s\r\n\r\n.\r\n")}));
  Use(Server);
  Login();
  Lines.clear();
  // The bounds are inclusive, and neither the status line nor the final dot counts as a line: two
  // lines are allowed and two are delivered. Those lines take at most 14 bytes, even with CR and
  // LF both counted.
  Cli.SetReplyLimits(2, 14);
  Cli.SetMsgNum(1);
  EXPECT_EQ(Run([&] { Cli.Top(); }), (TDone{pop3Top, 0}));
  EXPECT_EQ(Lines, (std::vector<std::string>{"Subject: s", ""}));
  Cli.Abort();
  Server.Finish();
}

TEST_F(Pop3Cli, MisuseThrowsAndSendsNothing) {
  TScriptServer Server({Send(Greeting)});
  Use(Server);
  // Each misuse must throw at the call with exactly this text and leave the state as it was. The
  // script expects no command at all after its greeting.
  auto Throws = [&](const std::function<void()> &Op, const std::string &Text) {
    SCOPED_TRACE(Text);
    auto Before = Cli.State();
    try {
      Op();
      ADD_FAILURE() << "no exception";
    } catch (const Pop3Exception &E) {
      EXPECT_EQ(E.what(), Text);
    }
    EXPECT_EQ(Cli.State(), Before);
  };
  Throws([&] { Cli.Stat(); }, "POP3 component not connected");
  Throws([&] { Cli.User(); }, "POP3 component not connected");
  // The loop is not pumped until Wait, so the connect is still under way during the next two
  // calls, which are therefore refused as "not ready" and not as "already connected".
  Cli.Connect();
  Throws([&] { Cli.Noop(); }, "POP3 component not ready");
  Throws([&] { Cli.Open(); }, "POP3 component not ready");
  ASSERT_TRUE(Wait());
  Throws([&] { Cli.Connect(); }, "POP3 component already connected");
  Throws([&] { Cli.Open(); }, "pop3 component already connected");
  // The client is connected but not logged in, so these commands fail on the protocol state.
  // Unlike the refusals above, these are also checked in ErrorMessage and in the display.
  struct {
    std::function<void(TPop3Cli &)> Op;
    const char *Word;
  } NotNow[] = {{&TPop3Cli::Stat, "STAT"}, {&TPop3Cli::List, "LIST"}, {&TPop3Cli::Retr, "RETR"},
                {&TPop3Cli::Top, "TOP"},   {&TPop3Cli::Dele, "DELE"}, {&TPop3Cli::Noop, "NOOP"},
                {&TPop3Cli::Last, "LAST"}, {&TPop3Cli::RSet, "RSET"}, {&TPop3Cli::Uidl, "UIDL"}};
  for (const auto &N : NotNow) {
    std::string Text = std::string("-ERR ") + N.Word + " command invalid now";
    Throws([&] { N.Op(Cli); }, Text);
    EXPECT_EQ(Cli.ErrorMessage(), Text);
    EXPECT_EQ(Trace.back(), Text);
  }
  // TOP is just as invalid at this point as in the table above, yet the message is about MsgLines:
  // that check comes before the one on the protocol state.
  Cli.SetMsgLines(-1);
  Throws([&] { Cli.Top(); }, "Invalid MsgLines for TOP command");
  // A line break in a property would smuggle a second command.
  Cli.SetUserName("mrose\r\nDELE 1");
  Throws([&] { Cli.User(); }, "POP3 command line must not contain CR or LF");
  Cli.SetUserName("mrose");
  // A lone LF is enough to be refused. The user name is put back first so that the password is the
  // only fault, and the Abort below is needed because Open on a connected client would throw for
  // that reason instead. Open checks the password at the call, long before PASS would be sent.
  Cli.SetPassWord("x\nDELE 1");
  Cli.Abort();
  Throws([&] { Cli.Open(); }, "POP3 password must not contain CR or LF");
  EXPECT_EQ(Server.Finish(), "");
}

TEST_F(Pop3Cli, StateChangesAreTracedByNameOutsideTheDisplay) {
  TScriptServer Server({Send(Greeting)});
  Use(Server);
  std::vector<std::string> Changes;
  // The hook is set by a free function and not on the client, so it outlives the test unless
  // removed. It refers to the local Changes, hence the reset to nullptr after Abort.
  SetMailStateTrace([&](TObject *Client, std::string_view From, std::string_view To) {
    EXPECT_EQ(Client, &Cli);
    Changes.push_back(std::string(From) + " > " + std::string(To));
  });
  EXPECT_EQ(Run([&] { Cli.Connect(); }), (TDone{pop3Connect, 0}));
  Cli.Abort();
  SetMailStateTrace(nullptr);
  // Each change starts where the last one ended. A numeric address passes through the lookup state
  // too, and Abort on an idle client goes through pop3Abort and back to ready.
  EXPECT_EQ(Changes,
            (std::vector<std::string>{"pop3Ready > pop3DnsLookup", "pop3DnsLookup > pop3Connecting",
                                      "pop3Connecting > pop3WaitingBanner", "pop3WaitingBanner > pop3Connected",
                                      "pop3Connected > pop3Ready", "pop3Ready > pop3Abort", "pop3Abort > pop3Ready"}));
  for (const auto &Line : Trace)
    EXPECT_EQ(Line.find("pop3"), std::string::npos) << Line;
}

TEST(Pop3Lifetime, NothingReachesAClientThatIsGone) {
  // A request-done posted before the client was destroyed is dropped.
  bool Raised = false;
  auto Client = std::make_unique<TPop3Cli>(nullptr);
  Client->OnRequestDone = [&](TObject *, TPop3Request, std::uint16_t) { Raised = true; };
  Client->Quit(); // not connected: done at once, through the loop
  Client.reset();
  // That something does not happen can only be shown by giving it the chance: the loop runs for a
  // while and is then emptied, so the posted message is reached if it is still there.
  TMessageLoop::Current().WaitMessageFor(50ms);
  TMessageLoop::Current().ProcessMessages();
  EXPECT_FALSE(Raised);

  // A handler that destroys the client in the middle of a buffer of lines:
  // the lines after it go nowhere.
  TScriptServer Server({Send(std::string(Greeting) + "one\r\ntwo\r\nthree\r\n")});
  Client = std::make_unique<TPop3Cli>(nullptr);
  Client->SetHost("127.0.0.1");
  Client->SetPort(Server.Port());
  int Seen = 0;
  // The greeting is the first response and "one" the second, so "two" and "three" must never be
  // counted. Nothing may follow the reset in this handler, because the handler belongs to the
  // client being destroyed.
  Client->OnResponse = [&](TObject *, const std::string &) {
    if (++Seen == 2)
      Client.reset();
  };
  Client->Connect();
  ASSERT_TRUE(test::PumpUntil([&] { return Client == nullptr; }));
  EXPECT_EQ(Seen, 2);
}

TEST_F(Pop3Cli, RequestDoneComesFromTheLoopAfterStateIsReady) {
  TScriptServer Server({Send(Greeting)});
  Use(Server);
  bool DoneBeforeReady = false;
  // When the state turns ready, Done must still be empty. A request-done handler can therefore
  // count on a client that is ready for its next command.
  Cli.OnStateChange = [&](TObject *) {
    if (Cli.State() == pop3Ready)
      DoneBeforeReady = !Done.empty();
  };
  Cli.Connect();
  ASSERT_TRUE(Wait());
  EXPECT_FALSE(DoneBeforeReady);
  EXPECT_EQ(Done, std::vector<TDone>{(TDone{pop3Connect, 0})});
  Cli.Abort();
  EXPECT_EQ(Server.Finish(), "");
}

TEST_F(Pop3Cli, OpenReportsOnceWithTheFirstFailingStep) {
  // The failing step is PASS, but the caller started Open, so the one request-done carries
  // pop3Open with 500 and not pop3Pass.
  TScriptServer Server({Send(Greeting), Expect("USER mrose"), Send("+OK\r\n"), Expect("PASS tanstaaf"),
                        Send("-ERR [AUTH] Authentication failed.\r\n"), Close()});
  Use(Server);
  EXPECT_EQ(Run([&] { Cli.Open(); }), (TDone{pop3Open, 500}));
  EXPECT_EQ(Cli.ErrorMessage(), "-ERR [AUTH] Authentication failed.");
  EXPECT_NE(std::find(Trace.begin(), Trace.end(), "> PASS ********"), Trace.end());
  // The closing that follows changes neither the outcome nor the message.
  ASSERT_TRUE(PumpUntilClosed());
  EXPECT_EQ(Done.size(), 1u);
  EXPECT_EQ(Cli.ErrorMessage(), "-ERR [AUTH] Authentication failed.");
  EXPECT_EQ(Server.Finish(), "");
}

/// A port that nothing listens on.
std::string DeadPort() {
  asio::io_context Context;
  // Port 0 lets the system pick a free port. The acceptor is closed on return, after which
  // connections to that port are refused as long as no other process takes it.
  asio::ip::tcp::acceptor Probe(Context, {asio::ip::address_v4::loopback(), 0});
  return std::to_string(Probe.local_endpoint().port());
}

TEST_F(Pop3Cli, TransportFailuresEndTheRequestWithTheirWinsockCode) {
  // Open and Connect meet the same failure with the same code and text; only the kind reported
  // differs. Names under ".invalid" are reserved and do not resolve, so the lookup rows depend on
  // no real host.
  struct {
    const char *Host;
    bool UseOpen;
    TDone Expected;
    const char *Response;
  } Cases[] = {
      {"127.0.0.1", false, {pop3Connect, 10061}, "-ERR Connection refused (Winsock error #10061)"},
      {"127.0.0.1", true, {pop3Open, 10061}, "-ERR Connection refused (Winsock error #10061)"},
      {"no-such-host.invalid", false, {pop3Connect, 11001}, "-ERR Name or service not known (Winsock error #11001)"},
      {"no-such-host.invalid", true, {pop3Open, 11001}, "-ERR Name or service not known (Winsock error #11001)"},
  };
  Cli.SetPort(DeadPort());
  for (const auto &C : Cases) {
    SCOPED_TRACE(std::string(C.Host) + (C.UseOpen ? " Open" : " Connect"));
    Cli.SetHost(C.Host);
    EXPECT_EQ(Run([&] { C.UseOpen ? Cli.Open() : Cli.Connect(); }), C.Expected);
    EXPECT_EQ(Cli.LastResponse(), C.Response);
    EXPECT_EQ(Cli.ErrorMessage(), C.Response);
    EXPECT_FALSE(Cli.Connected());
  }
  // A connection that cannot even start ends the request with 500.
  Cli.SetHost("127.0.0.1");
  // The port text is converted only after the request has begun, so the exception is caught and
  // turned into an -ERR response with 500. The empty host below fails earlier, inside the Open
  // call, and reaches the caller.
  Cli.SetPort("no-such-service");
  EXPECT_EQ(Run([&] { Cli.Connect(); }), (TDone{pop3Connect, 500}));
  EXPECT_EQ(Cli.LastResponse(), "-ERR ESocketException: Cannot convert port 'no-such-service'");
  // A lookup that cannot even start is the caller's to catch.
  Cli.SetHost("");
  EXPECT_THROW(Cli.Open(), ESocketException);
  // An Open that threw leaves no request pending, so the client can be used again once the host is
  // set.
  EXPECT_EQ(Cli.State(), pop3Ready);
}

TEST_F(Pop3Cli, RejectedGreetingClosesTheConnection) {
  for (bool UseOpen : {false, true}) {
    SCOPED_TRACE(UseOpen ? "Open" : "Connect");
    // The script has no Close step: after the -ERR it is the client that hangs up. Both calls keep
    // the server's line as the error message, although Connect ends with the code of the closing.
    TScriptServer Server({Send("-ERR go away\r\n")});
    Use(Server);
    // Connect hears of the closing; Open of the refused step.
    EXPECT_EQ(Run([&] { UseOpen ? Cli.Open() : Cli.Connect(); }),
              UseOpen ? (TDone{pop3Open, 500}) : (TDone{pop3Connect, 10004}));
    EXPECT_EQ(Cli.ErrorMessage(), "-ERR go away");
    EXPECT_EQ(Cli.ProtocolState(), pop3Disconnected);
    EXPECT_EQ(Server.Finish(), "");
  }
}

TEST_F(Pop3Cli, ServerClosingInTheMiddleOfRetrEndsItWith10004) {
  TScriptServer Server(LoggedIn({Expect("RETR 1"), Send("+OK\r\nSubject: cut\r\n\r\nfirst\r\nsecond\r\n"), Close()}));
  Use(Server);
  Login();
  Cli.SetMsgNum(1);
  EXPECT_EQ(Run([&] { Cli.Retr(); }), (TDone{pop3Retr, 10004}));
  // Lines received before the cut have already been delivered, so a caller can tell a partial
  // message from a whole one only by the error of the request-done.
  EXPECT_EQ(Lines, (std::vector<std::string>{"Subject: cut", "", "first", "second"}));
  EXPECT_EQ(Cli.ProtocolState(), pop3Disconnected);
  EXPECT_EQ(Server.Finish(), "");
}

TEST_F(Pop3Cli, ServerClosingDuringOpenEndsItWith10004) {
  TScriptServer Server({Send(Greeting), Expect("USER mrose"), Close()});
  Use(Server);
  // The loss happens between two steps of the series and is still reported once, as the open, with
  // the code of the closing.
  EXPECT_EQ(Run([&] { Cli.Open(); }), (TDone{pop3Open, 10004}));
  EXPECT_EQ(Cli.ProtocolState(), pop3Disconnected);
  EXPECT_EQ(Server.Finish(), "");
}

TEST_F(Pop3Cli, AbortEndsTheWaitOnASilentServer) {
  {
    TScriptServer Server({}); // accepts and says nothing
    Use(Server);
    Done.clear();
    Cli.Open();
    // The short wait has two uses: it pumps the loop so that the connection is made, and it shows
    // that the request does not end by itself.
    EXPECT_FALSE(Wait(300ms));
    EXPECT_EQ(Cli.State(), pop3WaitingBanner);
    Cli.Abort();
    ASSERT_TRUE(Wait());
    // Aborting the open series gives 426 with its own message, while aborting a single command, as
    // in the second block, gives 10004, the code of a lost connection.
    EXPECT_EQ(Done, std::vector<TDone>{(TDone{pop3Open, 426})});
    EXPECT_EQ(Cli.ErrorMessage(), "426 Operation aborted.");
    EXPECT_EQ(Server.Finish(), "");
  }
  {
    TScriptServer Server(LoggedIn({Expect("RETR 1")})); // never answers
    Use(Server);
    Login();
    // Login left its pop3Open entry here, and the comparison below expects the RETR alone.
    Done.clear();
    Cli.SetMsgNum(1);
    Cli.Retr();
    EXPECT_FALSE(Wait(300ms));
    Cli.Abort();
    ASSERT_TRUE(Wait());
    EXPECT_EQ(Done, std::vector<TDone>{(TDone{pop3Retr, 10004})});
    EXPECT_EQ(Cli.ProtocolState(), pop3Disconnected);
    EXPECT_EQ(Server.Finish(), "");
  }
}

} // namespace
} // namespace tarvo
