// The IMAP client against a scripted, sometimes hostile server: the exact
// bytes it sends, what it makes of the responses, and how every failure
// ends its request.
#include "mail/ImapProt.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mail/MimeUtil.h"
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
using TDone = test::TDone<TImapRequest>;
using test::TScriptServer;
using test::TScriptStep;

using TScript = std::vector<TScriptStep>;

// What the client sends for a header list. BODY.PEEK reads the fields without setting \Seen on the
// messages, which plain BODY would do.
const std::string HeaderFetch = "(UID FLAGS RFC822.SIZE BODY.PEEK[HEADER.FIELDS (FROM TO CC SUBJECT DATE)])";
// How the server names the same item in its answer: PEEK belongs to the request only, so scripted
// replies use this string and expected commands use HeaderFetch.
const std::string HeaderItem = "BODY[HEADER.FIELDS (FROM TO CC SUBJECT DATE)]";

// Appends B's steps to A. A is taken by value, so the loops that build long scripts can move the
// old script in instead of copying it each time round.
TScript operator+(TScript A, const TScript &B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

/// "{n}" CR LF and the bytes: a literal as a server writes it.
std::string Literal(const std::string &Bytes) {
  // The count is in bytes, not characters, and nothing follows the bytes: Literal("ab") gives
  // "{2}", CR LF, "ab", and the caller carries on the same response line, usually with ")".
  return "{" + std::to_string(Bytes.size()) + "}\r\n" + Bytes;
}

// Fixture with one client whose events land in Done and Trace. GoogleTest builds a fresh one for
// each test, so limits, timeouts and TLS mode set in a test don't reach the next. Inside a
// table-driven test the same client goes from server to server, and must be disconnected again
// before each new Open.
class ImapCli : public ::testing::Test {
protected:
  ImapCli() {
    Cli.OnRequestDone = test::RecordInto(Done);
    Cli.OnDisplay = [this](TObject *, const std::string &Msg) { Trace.push_back(Msg); };
    Cli.SetHost("127.0.0.1");
    Cli.SetUserName("mrose");
    Cli.SetPassWord("tanstaaf");
  }

  // Call it before Open and again for each new server, as the host is fixed and only the port
  // tells the scripted servers apart.
  void Use(const TScriptServer &Server) { Cli.SetPort(Server.Port()); }

  /// Starts Op, waits for it and returns the one request-done it raised.
  TDone Run(const std::function<void()> &Op) {
    // Results of earlier requests are dropped first, so the count below concerns this Op alone.
    Done.clear();
    const TDone D = test::RunUntilDone(Done, Op);
    // A request has to end exactly once, and the client has to be ready for the next one by then.
    // These are EXPECTs because the ASSERT macros can't be used in a function that returns a
    // value.
    EXPECT_EQ(Done.size(), 1u);
    EXPECT_EQ(Cli.State(), imapReady);
    return D;
  }

  /// A PREAUTH session with INBOX selected (3 messages): the server's side,
  /// then Then.
  static TScript Selected(const TScript &Then, const std::string &Caps = "IMAP4rev1 UIDPLUS") {
    // PREAUTH skips the login and the greeting already lists the capabilities, so Open sends no
    // command. SELECT therefore carries tag a1, and the first command of Then must be scripted as
    // a2. The default capabilities include UIDPLUS, which decides whether UidExpunge may send UID
    // EXPUNGE.
    return TScript{Send("* PREAUTH [CAPABILITY " + Caps + "] ready\r\n"), Expect("a1 SELECT \"INBOX\""),
                   Send("* 3 EXISTS\r\na1 OK [READ-WRITE] selected\r\n")} +
           Then;
  }

  /// The client's side of Selected.
  void OpenSelected() {
    // Must run against a Selected script, and before the test's own commands, since it uses up tag
    // a1. A failed ASSERT here leaves only this helper, not the test that called it.
    ASSERT_EQ(Run([&] { Cli.Open(); }), (TDone{imapOpen, 0}));
    ASSERT_EQ(Run([&] { Cli.Select("INBOX"); }), (TDone{imapSelect, 0}));
    ASSERT_EQ(Cli.ProtocolState(), imapSelected);
  }

  /// No trace line holds the password, plain or in base64.
  void ExpectPasswordHidden(const std::string &Secret) {
    for (const std::string &T : Trace) {
      EXPECT_EQ(T.find(Secret), std::string::npos) << T;
      // The AUTHENTICATE PLAIN response is base64 of NUL, user, NUL, password, so a search for the
      // plain password alone would miss it. The first NUL is built with std::string(1, '\0')
      // because a "\0" literal would convert to an empty string.
      EXPECT_EQ(T.find(EncodeBase64(std::string(1, '\0') + "mrose" + '\0' + Secret)), std::string::npos) << T;
    }
  }

  TImapCli Cli{nullptr};
  std::vector<TDone> Done;
  // What OnDisplay received, in order. It grows over the whole test unless the test clears it.
  std::vector<std::string> Trace;
};

// ---------------------------------------------------------------------------
// Open

TEST_F(ImapCli, OpenLogsInAsTheServerAllows) {
  // Ten bytes for eight characters, as the two accented letters take two bytes each. The literal
  // must therefore be announced as {10}, not {8}.
  const std::string Eight = "senha\xC3\xA7\xC3\xA3o"; // 8-bit: only a literal carries it
  const std::string Size = std::to_string(Eight.size());
  const std::string Plain = EncodeBase64(std::string(1, '\0') + "mrose" + '\0' + "tanstaaf");
  // Each row is one whole connection. The tags start again at a1 in each row, which shows that a
  // new connection restarts the client's counter.
  const struct {
    const char *Name;
    std::string PassWord;
    // The server's side. Where a row succeeds after a login, UIDPLUS appears only in the
    // capabilities given after that login, so the check on it below fails if the client keeps the
    // earlier list.
    TScript Script;
    // In this table 500 goes with a refusal, an unusable login method or a reply out of place, and
    // 10004 with a BYE or a lost connection.
    int Code;
    const char *Error; // "" when any
  } Cases[] = {
      {"LOGIN quoting a password with a quote and a backslash; capabilities in the greeting and the OK",
       "pa\"ss\\",
       {Send("* OK [CAPABILITY IMAP4rev1] hi\r\n"), Expect("a1 LOGIN \"mrose\" \"pa\\\"ss\\\\\""),
        Send("a1 OK [CAPABILITY IMAP4rev1 UIDPLUS] in\r\n")},
       0,
       ""},
      {"a synchronising literal for 8-bit bytes; capabilities asked before and after",
       Eight,
       {Send("* OK hi\r\n"), Expect("a1 CAPABILITY"), Send("* CAPABILITY IMAP4rev1\r\na1 OK\r\n"),
        Expect("a2 LOGIN \"mrose\" {" + Size + "}"), Send("+ go on\r\n"), Expect(Eight), Send("a2 OK in\r\n"),
        Expect("a3 CAPABILITY"), Send("* CAPABILITY IMAP4rev1 UIDPLUS\r\na3 OK\r\n")},
       0,
       ""},
      {"LITERAL+: the literal goes without waiting",
       Eight,
       {Send("* OK [CAPABILITY IMAP4rev1 LITERAL+] hi\r\n"), Expect("a1 LOGIN \"mrose\" {" + Size + "+}"),
        Expect(Eight), Send("a1 OK [CAPABILITY IMAP4rev1 UIDPLUS] in\r\n")},
       0,
       ""},
      {"AUTHENTICATE PLAIN with the initial response on the line",
       "tanstaaf",
       {Send("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN SASL-IR] hi\r\n"), Expect("a1 AUTHENTICATE PLAIN " + Plain),
        Send("a1 OK [CAPABILITY IMAP4rev1 UIDPLUS] in\r\n")},
       0,
       ""},
      {"AUTHENTICATE PLAIN after the continuation",
       "tanstaaf",
       {Send("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] hi\r\n"), Expect("a1 AUTHENTICATE PLAIN"), Send("+ \r\n"),
        Expect(Plain), Send("a1 OK [CAPABILITY IMAP4rev1 UIDPLUS] in\r\n")},
       0,
       ""},
      {"PREAUTH: no login", "tanstaaf", {Send("* PREAUTH [CAPABILITY IMAP4rev1 UIDPLUS] welcome\r\n")}, 0, ""},
      {"LOGINDISABLED and no AUTH=PLAIN: nothing is sent",
       "tanstaaf",
       {Send("* OK [CAPABILITY IMAP4rev1 LOGINDISABLED] hi\r\n")},
       500,
       "the server allows no LOGIN (LOGINDISABLED) and offers no AUTH=PLAIN"},
      {"a literal refused instead of the continuation",
       Eight,
       {Send("* OK [CAPABILITY IMAP4rev1] hi\r\n"), Expect("a1 LOGIN \"mrose\" {" + Size + "}"),
        Send("a1 BAD [ALERT] no literals here\r\n")},
       500,
       "a1 BAD [ALERT] no literals here"},
      {"the login refused",
       "tanstaaf",
       {Send("* OK [CAPABILITY IMAP4rev1] hi\r\n"), Expect("a1 LOGIN \"mrose\" \"tanstaaf\""),
        Send("a1 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n")},
       500,
       "a1 NO [AUTHENTICATIONFAILED] Authentication failed."},
      {"a second challenge",
       "tanstaaf",
       {Send("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] hi\r\n"), Expect("a1 AUTHENTICATE PLAIN"), Send("+ \r\n"),
        Expect(Plain), Send("+ more?\r\n")},
       500,
       "unexpected continuation: + more?"},
      {"a BYE greeting", "tanstaaf", {Send("* BYE too busy\r\n")}, 10004, "* BYE too busy"},
      {"BYE to CAPABILITY",
       "tanstaaf",
       {Send("* OK hi\r\n"), Expect("a1 CAPABILITY"), Send("* BYE going down\r\n")},
       10004,
       "* BYE going down"},
      {"BYE to LOGIN",
       "tanstaaf",
       {Send("* OK [CAPABILITY IMAP4rev1] hi\r\n"), Expect("a1 LOGIN \"mrose\" \"tanstaaf\""), Send("* BYE no\r\n"),
        Close()},
       10004,
       "* BYE no"},
      {"BYE to the CAPABILITY after the login",
       "tanstaaf",
       {Send("* OK [CAPABILITY IMAP4rev1] hi\r\n"), Expect("a1 LOGIN \"mrose\" \"tanstaaf\""), Send("a1 OK in\r\n"),
        Expect("a2 CAPABILITY"), Send("* BYE enough\r\n")},
       10004,
       "* BYE enough"},
      {"BYE instead of the continuation",
       "tanstaaf",
       {Send("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] hi\r\n"), Expect("a1 AUTHENTICATE PLAIN"), Send("* BYE no\r\n")},
       10004,
       "* BYE no"},
      {"the connection lost",
       "tanstaaf",
       {Send("* OK [CAPABILITY IMAP4rev1] hi\r\n"), Expect("a1 LOGIN \"mrose\" \"tanstaaf\""), Close()},
       10004,
       ""},
      {"a tagged greeting", "tanstaaf", {Send("a1 OK hi\r\n")}, 500, "not an IMAP greeting: a1 OK hi"},
      {"a NO greeting", "tanstaaf", {Send("* NO go away\r\n")}, 500, "not an IMAP greeting: * NO go away"},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    TScriptServer Server(C.Script);
    Use(Server);
    // Keeps the password check below to the lines of this row, as the password changes from row to
    // row.
    Trace.clear();
    Cli.SetPassWord(C.PassWord);
    EXPECT_EQ(Run([&] { Cli.Open(); }), (TDone{imapOpen, C.Code}));
    if (*C.Error) {
      EXPECT_EQ(Cli.ErrorMessage(), C.Error);
    }
    // A failed Open must not leave a half-open session: whatever the reason, the client is
    // disconnected once the request has ended.
    EXPECT_EQ(Cli.Connected(), C.Code == 0);
    if (C.Code == 0) {
      EXPECT_EQ(Cli.ProtocolState(), imapAuthenticated);
      // Asked in lower case although the servers send UIDPLUS, so the lookup has to ignore case.
      EXPECT_TRUE(Cli.HasCapability("uidplus"));
    }
    // Checked for failed logins too, where the trace also holds the server's refusal.
    ExpectPasswordHidden(C.PassWord);
    // Rows that succeeded are still connected and have to be dropped before the next Open. For
    // failed rows the client is already disconnected, and Abort has to put up with that.
    Cli.Abort();
    EXPECT_EQ(Server.Finish(), "");
  }
}

TEST_F(ImapCli, StartTlsNotOfferedOrRefusedSendsNothingMore) {
  // No script has a step for a login. The first row even offers AUTH=PLAIN, yet the client must
  // give up rather than send the password over an unencrypted line. PREAUTH counts as not offered,
  // because STARTTLS is valid only before authentication.
  const struct {
    const char *Name;
    TScript Script;
    int Code;
  } Cases[] = {
      {"not offered", {Send("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] hi\r\n")}, TLS_E_NOT_OFFERED},
      {"not offered, asked",
       {Send("* OK hi\r\n"), Expect("a1 CAPABILITY"), Send("* CAPABILITY IMAP4rev1\r\na1 OK\r\n")},
       TLS_E_NOT_OFFERED},
      {"refused",
       {Send("* OK [CAPABILITY IMAP4rev1 STARTTLS] hi\r\n"), Expect("a1 STARTTLS"), Send("a1 NO not now\r\n")},
       TLS_E_NOT_OFFERED},
      {"rejected",
       {Send("* OK [CAPABILITY IMAP4rev1 STARTTLS] hi\r\n"), Expect("a1 STARTTLS"), Send("a1 BAD what\r\n")},
       TLS_E_NOT_OFFERED},
      {"logged in before it", {Send("* PREAUTH [CAPABILITY IMAP4rev1 STARTTLS] hi\r\n")}, TLS_E_NOT_OFFERED},
      {"BYE to it",
       {Send("* OK [CAPABILITY IMAP4rev1 STARTTLS] hi\r\n"), Expect("a1 STARTTLS"), Send("* BYE not for you\r\n")},
       10004},
  };
  // With this mode Open has to get TLS going before it logs in, so it fails when STARTTLS is
  // missing or turned down.
  Cli.SetTlsMode(tlsStartTls);
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    TScriptServer Server(C.Script);
    Use(Server);
    EXPECT_EQ(Run([&] { Cli.Open(); }), (TDone{imapOpen, C.Code}));
    // Falling back to the plain connection is not allowed, so it is closed, for a NO or a BAD to
    // STARTTLS as well as for a missing capability.
    EXPECT_FALSE(Cli.Connected());
    EXPECT_EQ(Server.Finish(), "");
  }
}

// ---------------------------------------------------------------------------
// A session

TEST_F(ImapCli, ASessionFromListToLogout) {
  // Carries an encoded word on purpose: the client has to hand the header over byte for byte,
  // without decoding the subject.
  const std::string Header1 = "From: a@b.example\r\nSubject: =?utf-8?q?ol=C3=A1?=\r\n\r\n";
  const std::string Header9 = "From: c@d.example\r\nSubject: report\r\nContent-Type: multipart/mixed; "
                              "boundary=xyz\r\n\r\n";
  // A multipart of two leaves. Their position gives the section numbers, so the PDF is section 2,
  // the one fetched later. In the text part 120 is the size in bytes and 4 the number of lines;
  // the PDF has only a size.
  const std::string Structure =
      "((\"TEXT\" \"PLAIN\" (\"CHARSET\" \"utf-8\") NIL NIL \"QUOTED-PRINTABLE\" 120 4 NIL NIL NIL NIL)"
      "(\"APPLICATION\" \"PDF\" (\"NAME\" \"a.pdf\") NIL NIL \"BASE64\" 5000 NIL (\"ATTACHMENT\" (\"FILENAME\" "
      "\"a.pdf\")) NIL NIL) \"MIXED\" (\"BOUNDARY\" \"xyz\") NIL NIL NIL)";
  // One connection for the whole session. The tags run from a1 to a11 in the order of the calls
  // below, so adding, dropping or moving a call means renumbering the steps after it.
  TScriptServer Server(TScript{
      Send("* PREAUTH [CAPABILITY IMAP4rev1 UIDPLUS] ready\r\n"),
      Expect("a1 LIST \"\" \"*\""),
      Send("* LIST (\\HasNoChildren) \"/\" INBOX\r\n* LIST (\\Noselect \\HasChildren) \"/\" Arquivo\r\n"
           "* LIST (\\HasNoChildren) \"/\" \"Arquivo/Entw&APw-rfe\"\r\na1 OK done\r\n"),
      Expect("a2 SELECT \"Arquivo/Entw&APw-rfe\""),
      Send("* FLAGS (\\Answered \\Seen \\Deleted)\r\n* 3 EXISTS\r\n* 1 RECENT\r\n* OK [UNSEEN 2] first\r\n"
           "* OK [UIDVALIDITY 1700000000] v\r\n* OK [UIDNEXT 12] n\r\n"
           "* OK [PERMANENTFLAGS (\\Seen \\Deleted \\*)] p\r\na2 OK [READ-WRITE] selected\r\n"),
      Expect("a3 UID SEARCH UNSEEN"),
      Send("* SEARCH 11 4 9 4\r\na3 OK\r\n"),
      Expect("a4 UID FETCH 4,9 " + HeaderFetch),
      Send("* 1 FETCH (UID 4 FLAGS () RFC822.SIZE 1200 " + HeaderItem + " " + Literal(Header1) + ")\r\n" +
           "* 2 FETCH (UID 9 FLAGS (\\Seen $Work) RFC822.SIZE 5400 " + HeaderItem + " " + Literal(Header9) +
           ")\r\na4 OK\r\n"),
      Expect("a5 UID FETCH 9 (UID FLAGS RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER])"),
      Send("* 2 FETCH (UID 9 FLAGS (\\Seen) RFC822.SIZE 5400 BODYSTRUCTURE " + Structure + " BODY[HEADER] " +
           Literal(Header9) + ")\r\na5 OK\r\n"),
      Expect("a6 UID FETCH 9 (BODY.PEEK[2]<100.20>)"),
      Send("* 2 FETCH (UID 9 BODY[2]<100> {20}\r\nQUJDREVGR0hJSktMTU5P)\r\na6 OK\r\n"),
      Expect("a7 UID STORE 4 +FLAGS.SILENT (\\Seen)"),
      Send("a7 OK\r\n"),
      Expect("a8 UID STORE 9 +FLAGS (\\Deleted)"),
      Send("* 2 FETCH (UID 9 FLAGS (\\Seen \\Deleted))\r\na8 OK\r\n"),
      Expect("a9 UID EXPUNGE 9"),
      Send("* 2 EXPUNGE\r\na9 OK\r\n"),
      Expect("a10 NOOP"),
      Send("* 4 EXISTS\r\na10 OK\r\n"),
      Expect("a11 LOGOUT"),
      Send("* BYE bye\r\na11 OK\r\n"),
  });
  Use(Server);
  std::vector<std::string> Events;
  // Takes the second flag, and at(1) throws if there are fewer than two. That suits the only flags
  // event of this session, the answer to the STORE of \Deleted, which lists \Seen and \Deleted.
  Cli.OnFlags = [&](TObject *, std::uint32_t Seq, std::uint32_t Uid, const std::vector<std::string> &Flags) {
    Events.push_back("flags " + std::to_string(Seq) + " " + std::to_string(Uid) + " " + Flags.at(1));
  };
  Cli.OnExpunge = [&](TObject *, std::uint32_t Seq) { Events.push_back("expunge " + std::to_string(Seq)); };
  Cli.OnExists = [&](TObject *, std::uint32_t N) { Events.push_back("exists " + std::to_string(N)); };

  ASSERT_EQ(Run([&] { Cli.Open(); }), (TDone{imapOpen, 0}));
  ASSERT_EQ(Run([&] { Cli.List(); }), (TDone{imapList, 0}));
  ASSERT_EQ(Cli.Folders().size(), 3u);
  EXPECT_EQ(Cli.Folders()[0].Name, "INBOX");
  // A \Noselect folder stays in the list, since it may have children, but is marked as one that
  // can't be opened.
  EXPECT_FALSE(Cli.Folders()[1].Selectable());
  // Names come out in UTF-8. On the wire the letter is "&APw-": U+00FC is the 16 bits 00FC, which
  // modified UTF-7 writes in base64 as APw, while UTF-8 has it as C3 BC.
  EXPECT_EQ(Cli.Folders()[2].Name, "Arquivo/Entw\xC3\xBCrfe");
  EXPECT_EQ(Cli.Folders()[2].Delimiter, '/');

  // Passes the decoded name back in, so the client must encode it again to exactly what the server
  // listed, as step a2 expects.
  ASSERT_EQ(Run([&] { Cli.Select(Cli.Folders()[2].Name); }), (TDone{imapSelect, 0}));
  const TImapMailbox &Box = Cli.Mailbox();
  EXPECT_EQ(Box.Name, "Arquivo/Entw\xC3\xBCrfe");
  EXPECT_EQ(Box.Exists, 3u);
  EXPECT_EQ(Box.Recent, 1u);
  // From [UNSEEN 2]: the sequence number of the first unseen message, not a count of unseen ones.
  EXPECT_EQ(Box.Unseen, 2u);
  EXPECT_EQ(Box.UidValidity, 1700000000u);
  EXPECT_EQ(Box.UidNext, 12u);
  EXPECT_EQ(Box.Flags, (std::vector<std::string>{"\\Answered", "\\Seen", "\\Deleted"}));
  EXPECT_EQ(Box.PermanentFlags, (std::vector<std::string>{"\\Seen", "\\Deleted", "\\*"}));
  EXPECT_FALSE(Box.ReadOnly);

  ASSERT_EQ(Run([&] { Cli.UidSearch("UNSEEN"); }), (TDone{imapUidSearch, 0}));
  // The server sent 11 4 9 4. The client sorts the UIDs and drops the duplicate.
  EXPECT_EQ(Cli.SearchUids(), (std::vector<std::uint32_t>{4, 9, 11}));

  ASSERT_EQ(Run([&] { Cli.UidFetchHeaders("4,9"); }), (TDone{imapUidFetchHeaders, 0}));
  ASSERT_EQ(Cli.Messages().size(), 2u);
  EXPECT_EQ(Cli.Messages()[0].Uid, 4u);
  EXPECT_EQ(Cli.Messages()[0].SeqNum, 1u);
  EXPECT_TRUE(Cli.Messages()[0].Flags.empty());
  EXPECT_EQ(Cli.Messages()[0].Size, 1200u);
  EXPECT_EQ(Cli.Messages()[0].Header, Header1);
  // The server wrote \Seen, so flags are compared without regard to case.
  EXPECT_TRUE(Cli.Messages()[1].HasFlag("\\seen"));
  EXPECT_EQ(Cli.Messages()[1].Header, Header9);

  ASSERT_EQ(Run([&] { Cli.UidFetchStructure(9); }), (TDone{imapUidFetchStructure, 0}));
  // Each fetch replaces the messages of the one before, so the two from the header fetch are gone.
  ASSERT_EQ(Cli.Messages().size(), 1u);
  const TImapMessage &M = Cli.Messages()[0];
  EXPECT_EQ(M.Header, Header9);
  EXPECT_EQ(M.Size, 5400u);
  ASSERT_TRUE(M.HasBody);
  ASSERT_EQ(M.Body.Children.size(), 2u);
  EXPECT_EQ(M.Body.Children[0].Param("charset"), "utf-8");
  // The server sends no section numbers. The client works them out while parsing, and the caller
  // can pass this one straight to UidFetchPart.
  EXPECT_EQ(M.Body.Children[1].Section, "2");
  EXPECT_EQ(M.Body.Children[1].FileName(), "a.pdf");

  // Offset 100 and length 20 become <100.20> in the command, while the reply names only the
  // offset, <100>.
  ASSERT_EQ(Run([&] { Cli.UidFetchPart(9, "2", 100, 20); }), (TDone{imapUidFetchPart, 0}));
  // The part is delivered as transferred, still in base64. PartBytes counts these encoded bytes.
  EXPECT_EQ(Cli.PartData(), "QUJDREVGR0hJSktMTU5P");
  EXPECT_EQ(Cli.PartBytes(), 20u);

  // With .SILENT the server answers with a bare OK, so no flags event follows. The next STORE
  // leaves it out and does raise one.
  ASSERT_EQ(Run([&] { Cli.UidStore("4", "+FLAGS.SILENT", "(\\Seen)"); }), (TDone{imapUidStore, 0}));
  ASSERT_EQ(Run([&] { Cli.UidStore("9", "+FLAGS", "(\\Deleted)"); }), (TDone{imapUidStore, 0}));
  ASSERT_EQ(Run([&] { Cli.UidExpunge("9"); }), (TDone{imapUidExpunge, 0}));
  // Expunged holds sequence numbers, not UIDs: the message with UID 9 was number 2.
  EXPECT_EQ(Cli.Expunged(), (std::vector<std::uint32_t>{2}));
  // The server sent no new EXISTS. The client itself counts down from 3 for the one EXPUNGE.
  EXPECT_EQ(Cli.Exists(), 2u);
  ASSERT_EQ(Run([&] { Cli.Noop(); }), (TDone{imapNoop, 0}));
  EXPECT_EQ(Cli.Exists(), 4u);
  // Exactly three events: the EXISTS that came with SELECT, the flags inside the requested fetches
  // and the client's own count-down after the EXPUNGE raise none.
  EXPECT_EQ(Events, (std::vector<std::string>{"flags 2 9 \\Deleted", "expunge 2", "exists 4"}));

  // Here BYE is part of the normal exchange, so it must not end the request with 10004 as it does
  // for other commands.
  ASSERT_EQ(Run([&] { Cli.Logout(); }), (TDone{imapLogout, 0}));
  EXPECT_FALSE(Cli.Connected());
  EXPECT_EQ(Cli.ProtocolState(), imapDisconnected);
  EXPECT_EQ(Server.Finish(), "");
}

TEST_F(ImapCli, ExpungeWithoutUidPlusExpungesAll) {
  // Without UIDPLUS there is no UID EXPUNGE, so UidExpunge falls back to plain EXPUNGE. That
  // removes every message marked \Deleted, whatever UIDs the caller named.
  TScriptServer Server(Selected(
      {Expect("a2 EXPUNGE"), Send("* 3 EXPUNGE\r\n* 1 EXPUNGE\r\na2 OK\r\n"), Expect("a3 EXPUNGE"), Send("a3 OK\r\n")},
      "IMAP4rev1"));
  Use(Server);
  OpenSelected();
  EXPECT_EQ(Run([&] { Cli.UidExpunge("5"); }), (TDone{imapUidExpunge, 0}));
  // Kept in the order the server reported, because each number counts from the state after the one
  // before. Two removals take Exists from 3 to 1.
  EXPECT_EQ(Cli.Expunged(), (std::vector<std::uint32_t>{3, 1}));
  EXPECT_EQ(Cli.Exists(), 1u);
  EXPECT_EQ(Run([&] { Cli.Expunge(); }), (TDone{imapExpunge, 0}));
  Cli.Abort();
  EXPECT_EQ(Server.Finish(), "");
}

TEST_F(ImapCli, ExamineAndCreateSendTheNameInModifiedUtf7) {
  // Each accented letter is its own encoded run, closed by "-" before the plain "t": U+00C9
  // becomes &AMk- and U+00E9 becomes &AOk-.
  TScriptServer Server(
      Selected({Expect("a2 CREATE \"Rascunhos/&AMk-t&AOk-\""), Send("a2 OK\r\n"),
                Expect("a3 EXAMINE \"Rascunhos/&AMk-t&AOk-\""), Send("* 0 EXISTS\r\na3 OK [READ-ONLY] examined\r\n")}));
  Use(Server);
  OpenSelected();
  EXPECT_EQ(Run([&] { Cli.Create("Rascunhos/\xC3\x89t\xC3\xA9"); }), (TDone{imapCreate, 0}));
  EXPECT_EQ(Run([&] { Cli.Examine("Rascunhos/\xC3\x89t\xC3\xA9"); }), (TDone{imapExamine, 0}));
  EXPECT_TRUE(Cli.Mailbox().ReadOnly);
  // The newly opened mailbox replaces the count of 3 from INBOX, even with 0.
  EXPECT_EQ(Cli.Exists(), 0u);
  Cli.Abort();
  EXPECT_EQ(Server.Finish(), "");
}

// ---------------------------------------------------------------------------
// Literals and unsolicited responses

TEST_F(ImapCli, LiteralsSplitAtEveryOffsetAreReadByCount) {
  // The header holds lines that would read as replies, the tag of the
  // command in flight among them. One FETCH for each offset at which the
  // server cuts its reply into two writes.
  const auto Header = [](const std::string &Tag) {
    // A reader that looked for line ends here would finish the command at the fake OK or count an
    // EXPUNGE. Only the announced byte count says that these lines are data.
    return "Subject: hi\r\nX: NO\r\n" + Tag + " OK fake\r\n* 9 EXPUNGE\r\n\r\n";
  };
  const auto Reply = [&](const std::string &Tag) {
    // The second message has a {0} literal: no bytes at all, and the response goes on at once with
    // ")". It must give an empty header without upsetting what follows.
    return "* 1 FETCH (UID 4 FLAGS (\\Seen) RFC822.SIZE 99 " + HeaderItem + " " + Literal(Header(Tag)) +
           ")\r\n* 2 FETCH (UID 5 FLAGS () RFC822.SIZE 10 " + HeaderItem + " {0}\r\n)\r\n" + Tag + " OK done\r\n";
  };
  // Offsets run from 0 up to and including the full length, where one of the two writes is empty.
  // The length is measured with a four-character tag: 259 bytes, so 260 rounds with tags a2 to
  // a261. Rounds with shorter tags have slightly shorter replies, but their offsets stay below 98,
  // so substr never starts past the end.
  const std::size_t Splits = Reply("a999").size() + 1;
  TScript Script;
  for (std::size_t Split = 0; Split < Splits; ++Split) {
    // Plus 2 because a1 went to SELECT and the first round starts at 0.
    const std::string Tag = "a" + std::to_string(Split + 2);
    const std::string Bytes = Reply(Tag);
    const std::string Command = std::string(Tag).append(" UID FETCH 4:5 ").append(HeaderFetch);
    // The pause gives the client time to read the first piece on its own. Without it the two
    // writes could arrive together and the cut would test nothing.
    Script = std::move(Script) +
             TScript{Expect(Command), Send(Bytes.substr(0, Split)), Pause(1ms), Send(Bytes.substr(Split))};
  }
  TScriptServer Server(Selected(Script));
  Use(Server);
  OpenSelected();
  for (std::size_t Split = 0; Split < Splits; ++Split) {
    SCOPED_TRACE(Split);
    ASSERT_EQ(Run([&] { Cli.UidFetchHeaders("4:5"); }), (TDone{imapUidFetchHeaders, 0}));
    ASSERT_EQ(Cli.Messages().size(), 2u);
    // Compared with the tag of this round, as the fake OK line inside the header carries it.
    EXPECT_EQ(Cli.Messages()[0].Header, Header("a" + std::to_string(Split + 2)));
    EXPECT_EQ(Cli.Messages()[1].Header, "");
    EXPECT_EQ(Cli.Messages()[1].Uid, 5u);
  }
  // The "* 9 EXPUNGE" inside the literal was not acted on in any round, and the count is still
  // that of SELECT.
  EXPECT_TRUE(Cli.Expunged().empty());
  EXPECT_EQ(Cli.Exists(), 3u);
  Cli.Abort();
  EXPECT_EQ(Server.Finish(), "");
}

TEST_F(ImapCli, LongLinesEndWhereverTheReceiveBufferCutsThem) {
  // Lines around one and two buffers long: the line end may come alone in
  // the read after the last piece.
  std::vector<std::size_t> Lengths;
  // Nine lengths around each value, 4089 to 4097 and 8182 to 8190, so that the CR LF falls on both
  // sides of the cut and across it.
  for (std::size_t Around : {4093u, 8186u})
    for (std::size_t L = Around - 4; L <= Around + 4; ++L)
      Lengths.push_back(L);
  const std::string Prefix = "* LIST () \"/\" \"";
  TScript Script;
  for (std::size_t I = 0; I < Lengths.size(); ++I) {
    const std::string Tag = "a" + std::to_string(I + 2);
    // Pads the folder name until the line has the wanted length without CR LF. The prefix is 15
    // characters and the closing quote one more, so a line of 4093 needs a name of 4077.
    const std::string Name(Lengths[I] - Prefix.size() - 1, 'n');
    // The short INBOX line after the long one shows whether the reader is still in step: a line
    // end lost or seen twice would spoil it.
    Script = std::move(Script) + TScript{Expect(Tag + " LIST \"\" \"*\""),
                                         Send(Prefix + Name + "\"\r\n* LIST () \"/\" INBOX\r\n" + Tag + " OK\r\n")};
  }
  TScriptServer Server(Selected(Script));
  Use(Server);
  OpenSelected();
  for (const std::size_t Length : Lengths) {
    SCOPED_TRACE(Length);
    ASSERT_EQ(Run([&] { Cli.List(); }), (TDone{imapList, 0}));
    ASSERT_EQ(Cli.Folders().size(), 2u);
    EXPECT_EQ(Cli.Folders()[0].Name.size(), Length - Prefix.size() - 1);
    EXPECT_EQ(Cli.Folders()[1].Name, "INBOX");
  }
  Cli.Abort();
  EXPECT_EQ(Server.Finish(), "");
}

TEST_F(ImapCli, UnsolicitedResponsesAmidAFetchAreTaken) {
  const std::string H = "Subject: x\r\n\r\n";
  // Between the two requested messages come an EXPUNGE, an EXISTS, a FETCH without the header and
  // a RECENT. They have to update the mailbox without ending the fetch or adding a message.
  TScriptServer Server(
      Selected({Expect("a2 UID FETCH 4:* " + HeaderFetch),
                Send("* 1 FETCH (UID 4 FLAGS () RFC822.SIZE 9 " + HeaderItem + " " + Literal(H) + ")\r\n" +
                     "* 2 EXPUNGE\r\n* 5 EXISTS\r\n* 1 FETCH (FLAGS (\\Seen))\r\n* 1 RECENT\r\n" +
                     "* 2 FETCH (UID 6 FLAGS () RFC822.SIZE 9 " + HeaderItem + " " + Literal(H) + ")\r\na2 OK\r\n")}));
  Use(Server);
  std::vector<std::string> Events;
  Cli.OnFlags = [&](TObject *, std::uint32_t Seq, std::uint32_t Uid, const std::vector<std::string> &Flags) {
    Events.push_back("flags " + std::to_string(Seq) + " " + std::to_string(Uid) + " " + Flags.at(0));
  };
  Cli.OnExpunge = [&](TObject *, std::uint32_t Seq) { Events.push_back("expunge " + std::to_string(Seq)); };
  Cli.OnExists = [&](TObject *, std::uint32_t N) { Events.push_back("exists " + std::to_string(N)); };
  OpenSelected();
  ASSERT_EQ(Run([&] { Cli.UidFetchHeaders("4:*"); }), (TDone{imapUidFetchHeaders, 0}));
  ASSERT_EQ(Cli.Messages().size(), 2u);
  EXPECT_EQ(Cli.Messages()[1].Uid, 6u);
  // The bare flags FETCH carries no UID, so the event gets 0 for it. It isn't added to Messages,
  // and the two FETCHes that were asked for raise no flags event.
  EXPECT_EQ(Events, (std::vector<std::string>{"expunge 2", "exists 5", "flags 1 0 \\Seen"}));
  EXPECT_EQ(Cli.Expunged(), (std::vector<std::uint32_t>{2}));
  // The EXPUNGE brings the count from 3 to 2, then the later EXISTS sets it to 5: the server's
  // number wins over the client's own counting.
  EXPECT_EQ(Cli.Exists(), 5u);
  EXPECT_EQ(Cli.Mailbox().Recent, 1u);
  Cli.Abort();
  EXPECT_EQ(Server.Finish(), "");
}

TEST_F(ImapCli, APartGoesToTheEventInPiecesAndNeverPastItsWindow) {
  // Larger than two pieces of 4096 bytes, so the event has to come at least three times.
  const std::string Body(10000, 'q');
  TScriptServer Server(Selected(
      {Expect("a2 UID FETCH 9 (BODY.PEEK[1]<0.10000>)"),
       Send("* 2 FETCH (UID 9 BODY[1]<0> " + Literal(Body) + ")\r\na2 OK\r\n"),
       Expect("a3 UID FETCH 9 (BODY.PEEK[1.2]<5000.100>)"), Send("* 2 FETCH (UID 9 BODY[1.2]<5000> NIL)\r\na3 OK\r\n"),
       Expect("a4 UID FETCH 9 (BODY.PEEK[2])"), Send("* 2 FETCH (UID 9 BODY[2] \"small\")\r\na4 OK\r\n")}));
  Use(Server);
  OpenSelected();
  std::string Got;
  std::size_t Largest = 0;
  Cli.OnPartData = [&](TObject *, std::string_view Bytes) {
    // Appends the bytes at once: the view is only lent for the call.
    Got += Bytes;
    Largest = std::max(Largest, Bytes.size());
  };
  ASSERT_EQ(Run([&] { Cli.UidFetchPart(9, "1", 0, 10000); }), (TDone{imapUidFetchPart, 0}));
  EXPECT_EQ(Got, Body);
  EXPECT_LE(Largest, 4096u);
  // With an event set, the part isn't gathered in memory as well. PartBytes still gives the total.
  EXPECT_EQ(Cli.PartData(), "");
  EXPECT_EQ(Cli.PartBytes(), 10000u);
  ASSERT_EQ(Run([&] { Cli.UidFetchPart(9, "1.2", 5000, 100); }), (TDone{imapUidFetchPart, 0}));
  // NIL for the part counts as success with no data, not as a malformed reply.
  EXPECT_EQ(Cli.PartBytes(), 0u);
  Cli.OnPartData = nullptr;
  // A length of 0 means the whole part, so the command has no <offset.length>. With the event
  // taken away the bytes go to PartData again, and a quoted string is read as well as a literal.
  ASSERT_EQ(Run([&] { Cli.UidFetchPart(9, "2", 0, 0); }), (TDone{imapUidFetchPart, 0}));
  EXPECT_EQ(Cli.PartData(), "small");
  Cli.Abort();
  EXPECT_EQ(Server.Finish(), "");
}

TEST_F(ImapCli, ALiteralPastItsBoundFailsBeforeItIsRead) {
  // The first row passes the general bound for a literal, the other two the window the request
  // asked for. In those the server answers BODY[1] without an offset and with 11 bytes instead of
  // 10, once as a literal and once quoted.
  const struct {
    const char *Name;
    std::function<void(TImapCli &)> Op;
    std::string Command, Announce, Error;
  } Cases[] = {
      {"a huge literal", [](TImapCli &C) { C.UidFetchHeaders("4"); }, "a2 UID FETCH 4 " + HeaderFetch,
       "* 1 FETCH (UID 4 " + HeaderItem + " {99999999999}\r\n",
       "literal of 99999999999 bytes passes the bound of 4194304 bytes"},
      {"a window the server ignores", [](TImapCli &C) { C.UidFetchPart(9, "1", 0, 10); },
       "a2 UID FETCH 9 (BODY.PEEK[1]<0.10>)", "* 2 FETCH (UID 9 BODY[1] {11}\r\n",
       "the server sent 11 bytes for a window of 10"},
      {"a window the server ignores, quoted", [](TImapCli &C) { C.UidFetchPart(9, "1", 0, 10); },
       "a2 UID FETCH 9 (BODY.PEEK[1]<0.10>)", "* 2 FETCH (UID 9 BODY[1] \"0123456789a\")\r\n",
       "the server sent 11 bytes for a window of 10"},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    // What follows would end the request well, were it read.
    TScriptServer Server(Selected({Expect(C.Command), Send(C.Announce + "0123456789a)\r\na2 OK\r\n")}));
    Use(Server);
    OpenSelected();
    const auto Code = C.Op;
    EXPECT_EQ(Run([&] { Code(Cli); }).Code, 10055);
    EXPECT_EQ(Cli.ErrorMessage(), C.Error);
    // The unread bytes of the literal would be taken for responses if the session went on, so the
    // client drops the connection.
    EXPECT_FALSE(Cli.Connected());
    EXPECT_EQ(Server.Finish(), "");
  }
}

TEST_F(ImapCli, AMalformedResponseFailsOnlyTheRequestThatReadsIt) {
  // The first reply lacks the closing parenthesis, the second has "x" among the numbers. In the
  // third both untagged lines are broken, but NOOP doesn't need them and succeeds.
  const struct {
    const char *Name;
    std::function<void(TImapCli &)> Op;
    std::string Command, Reply;
    int Code;
  } Cases[] = {
      {"a FETCH the request reads", [](TImapCli &C) { C.UidFetchHeaders("4"); }, "a2 UID FETCH 4 " + HeaderFetch,
       "* 1 FETCH (UID 4 FLAGS (\\Seen) " + HeaderItem + " {2}\r\nab\r\na2 OK\r\n", 500},
      {"a SEARCH the request reads", [](TImapCli &C) { C.UidSearch("ALL"); }, "a2 UID SEARCH ALL",
       "* SEARCH 1 x\r\na2 OK\r\n", 500},
      {"a FETCH beside a NOOP", [](TImapCli &C) { C.Noop(); }, "a2 NOOP",
       "* 1 FETCH (FLAGS (\\Seen)\r\n* LIST (\r\na2 OK\r\n", 0},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    TScriptServer Server(Selected({Expect(C.Command), Send(C.Reply)}));
    Use(Server);
    OpenSelected();
    const auto Op = C.Op;
    EXPECT_EQ(Run([&] { Op(Cli); }).Code, C.Code);
    if (C.Code != 0) {
      // 20 is the length of "malformed response: ". What follows it is left open here.
      EXPECT_EQ(Cli.ErrorMessage().substr(0, 20), "malformed response: ");
    }
    // Unlike a passed bound, a bad response leaves the line boundaries intact. The tagged OK can
    // still be found, so the connection stays usable.
    EXPECT_TRUE(Cli.Connected());
    Cli.Abort();
    EXPECT_EQ(Server.Finish(), "");
  }
}

// ---------------------------------------------------------------------------
// Every command: BYE, NO and BAD

struct TCommandCase {
  // Has to match the arguments Op passes, as it is compared with what the client really sends.
  const char *Command; // as sent, after the tag
  TImapRequest Kind;
  // Takes the client as a parameter because the table lives outside the fixture, where there is no
  // Cli to capture.
  std::function<void(TImapCli &)> Op;
};

// Shared by the BYE and the NO/BAD tests, so a new command added here is covered by both. LOGOUT
// is left out since BYE is its normal answer. The UID EXPUNGE row relies on the UIDPLUS that
// Selected announces by default.
const TCommandCase Commands[] = {
    {"CAPABILITY", imapCapability, [](TImapCli &C) { C.Capability(); }},
    {"LIST \"\" \"*\"", imapList, [](TImapCli &C) { C.List(); }},
    {"CREATE \"Caixa\"", imapCreate, [](TImapCli &C) { C.Create("Caixa"); }},
    {"SELECT \"INBOX\"", imapSelect, [](TImapCli &C) { C.Select("INBOX"); }},
    {"EXAMINE \"INBOX\"", imapExamine, [](TImapCli &C) { C.Examine("INBOX"); }},
    {"UID SEARCH ALL", imapUidSearch, [](TImapCli &C) { C.UidSearch("ALL"); }},
    {"UID FETCH 1:* (UID FLAGS RFC822.SIZE BODY.PEEK[HEADER.FIELDS (FROM TO CC SUBJECT DATE)])", imapUidFetchHeaders,
     [](TImapCli &C) { C.UidFetchHeaders("1:*"); }},
    {"UID FETCH 7 (UID FLAGS RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER])", imapUidFetchStructure,
     [](TImapCli &C) { C.UidFetchStructure(7); }},
    {"UID FETCH 7 (BODY.PEEK[1]<0.512>)", imapUidFetchPart, [](TImapCli &C) { C.UidFetchPart(7, "1", 0, 512); }},
    {"UID STORE 7 +FLAGS.SILENT (\\Deleted)", imapUidStore,
     [](TImapCli &C) { C.UidStore("7", "+FLAGS.SILENT", "(\\Deleted)"); }},
    {"UID EXPUNGE 7", imapUidExpunge, [](TImapCli &C) { C.UidExpunge("7"); }},
    {"EXPUNGE", imapExpunge, [](TImapCli &C) { C.Expunge(); }},
    {"NOOP", imapNoop, [](TImapCli &C) { C.Noop(); }},
};

TEST_F(ImapCli, ByeToAnyCommandEndsItWithClosed) {
  for (const TCommandCase &C : Commands) {
    SCOPED_TRACE(C.Command);
    // A server that says BYE and keeps the line open: the client goes.
    TScriptServer Server(Selected({Expect(std::string("a2 ") + C.Command), Send("* BYE server shutting down\r\n")}));
    Use(Server);
    OpenSelected();
    EXPECT_EQ(Run([&] { C.Op(Cli); }), (TDone{C.Kind, 10004}));
    // The BYE line is the only reason the caller gets, so it is kept whole, without its line end.
    EXPECT_EQ(Cli.ErrorMessage(), "* BYE server shutting down");
    EXPECT_FALSE(Cli.Connected());
    EXPECT_EQ(Server.Finish(), "");
  }
}

TEST_F(ImapCli, NoAndBadToAnyCommandEndItWithRefused) {
  for (const char *Word : {"NO", "BAD"}) {
    for (const TCommandCase &C : Commands) {
      SCOPED_TRACE(std::string(Word) + " to " + C.Command);
      const std::string Reply = std::string("a2 ") + Word + " [CANNOT] not that";
      // The script goes on after the refusal: a NOOP with tag a3 proves that the client counted
      // the refused command and can still talk to the server.
      TScriptServer Server(Selected(
          {Expect(std::string("a2 ") + C.Command), Send(Reply + "\r\n"), Expect("a3 NOOP"), Send("a3 OK\r\n")}));
      Use(Server);
      OpenSelected();
      EXPECT_EQ(Run([&] { C.Op(Cli); }), (TDone{C.Kind, 500}));
      EXPECT_EQ(Cli.ErrorMessage(), Reply);
      // The session goes on; a refused SELECT leaves no mailbox open.
      const bool Opening = C.Kind == imapSelect || C.Kind == imapExamine;
      // INBOX was open before. A SELECT or EXAMINE closes it even when refused, so the client
      // falls back to authenticated; for the other commands it stays selected.
      EXPECT_EQ(Cli.ProtocolState(), Opening ? imapAuthenticated : imapSelected);
      EXPECT_EQ(Run([&] { Cli.Noop(); }), (TDone{imapNoop, 0}));
      Cli.Abort();
      EXPECT_EQ(Server.Finish(), "");
    }
  }
}

// ---------------------------------------------------------------------------
// Bounds, silence, abort

TEST_F(ImapCli, RepliesThatNeverEndAreBounded) {
  std::string Flood;
  // 400 lines of 18 bytes make 7200 bytes. No single line comes near the 1024 limit, so only the
  // total of 4096 can stop them.
  for (int I = 0; I < 400; ++I)
    Flood += "* OK still going\r\n";
  // In the last row each literal has 900 bytes and is within bounds by itself. Five of them make
  // 4500, past the total for one reply.
  const struct {
    const char *Name;
    std::string Bytes;
    const char *Error;
  } Cases[] = {
      {"a line without an end", std::string(5000, 'x'), "line longer than 1024 bytes"},
      {"untagged lines without end", Flood, "reply longer than 4096 bytes"},
      {"literals without end",
       "* 1 FETCH (X " + Literal(std::string(900, 'l')) + " Y " + Literal(std::string(900, 'l')) + " Z " +
           Literal(std::string(900, 'l')) + " W " + Literal(std::string(900, 'l')) + " V " +
           Literal(std::string(900, 'l')) + ")\r\n",
       "reply longer than 4096 bytes"},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    TScriptServer Server(Selected({Expect("a2 NOOP"), Send(C.Bytes)}));
    Use(Server);
    // Small limits keep the scripts short. They are set before Open, so the greeting and the
    // SELECT reply have to fit in them too.
    Cli.SetReplyLimits(1024, 1024, 4096);
    OpenSelected();
    EXPECT_EQ(Run([&] { Cli.Noop(); }), (TDone{imapNoop, 10055}));
    EXPECT_EQ(Cli.ErrorMessage(), C.Error);
    EXPECT_FALSE(Cli.Connected());
    EXPECT_EQ(Server.Finish(), "");
  }
}

TEST_F(ImapCli, SilenceTimesOut) {
  // Short, so that the test doesn't wait long. It has to cover both the wait for a greeting and
  // the wait for a reply.
  Cli.SetResponseTimeout(100ms);
  {
    // An empty script: the server says nothing at all, so Open has to give up without ever seeing
    // a greeting.
    TScriptServer Server({});
    Use(Server);
    EXPECT_EQ(Run([&] { Cli.Open(); }), (TDone{imapOpen, 10060}));
    EXPECT_FALSE(Cli.Connected());
    EXPECT_EQ(Server.Finish(), "");
  }
  TScriptServer Server(Selected({Expect("a2 NOOP")}));
  Use(Server);
  OpenSelected();
  EXPECT_EQ(Run([&] { Cli.Noop(); }), (TDone{imapNoop, 10060}));
  // The connection goes with the timeout, so a late answer to a2 can't turn up in the middle of a
  // later command.
  EXPECT_FALSE(Cli.Connected());
  EXPECT_EQ(Server.Finish(), "");
}

TEST_F(ImapCli, AbortEndsTheRequestInFlight) {
  TScriptServer Server(Selected({Expect("a2 NOOP")}));
  Use(Server);
  OpenSelected();
  Done.clear();
  // Started by hand rather than through Run, which would wait for an end that comes only with the
  // Abort below.
  Cli.Noop();
  // The server must have read the command first. Otherwise the Abort could overtake it and the
  // script's Expect would go unmet.
  ASSERT_TRUE(test::PumpUntil([&] { return !Server.Received().empty() && Server.Received().back() == "a2 NOOP"; }));
  Cli.Abort();
  ASSERT_TRUE(test::PumpUntil([&] { return !Done.empty(); }));
  // Comparing the whole vector also shows that the aborted request is reported once, not a second
  // time for the closed connection.
  EXPECT_EQ(Done, (std::vector<TDone>{{imapNoop, 426}}));
  EXPECT_FALSE(Cli.Connected());
  EXPECT_EQ(Server.Finish(), "");
}

TEST_F(ImapCli, LogoutCompletesWhenTheServerClosesFirst) {
  // The server closes without the tagged OK. After a LOGOUT that still counts as success, since
  // being disconnected is what was asked for.
  TScriptServer Server(Selected({Expect("a2 LOGOUT"), Send("* BYE see you\r\n"), Close()}));
  Use(Server);
  OpenSelected();
  EXPECT_EQ(Run([&] { Cli.Logout(); }), (TDone{imapLogout, 0}));
  EXPECT_FALSE(Cli.Connected());
  EXPECT_EQ(Run([&] { Cli.Logout(); }), (TDone{imapLogout, 0})); // not connected: at once
  EXPECT_EQ(Server.Finish(), "");
}

TEST_F(ImapCli, MisuseThrows) {
  TScriptServer Server(Selected({}));
  Use(Server);
  EXPECT_THROW(Cli.Noop(), ImapException); // not connected
  // The explicit length 3 keeps the NUL in the string. A NUL separates the fields of a PLAIN
  // response, so a password can't contain one.
  Cli.SetPassWord(std::string("a\0b", 3));
  // Has to throw before connecting, as the script's one session is still needed by OpenSelected
  // below.
  EXPECT_THROW(Cli.Open(), ImapException);
  Cli.SetPassWord("tanstaaf");
  OpenSelected();
  // The session is open and ready here, so a throw comes from the argument, or from the second
  // Open, and not from a missing connection. Several of these strings would change the command if
  // they were sent as they are: CR LF would end the line and start a new one.
  const std::function<void()> Cases[] = {
      [&] { Cli.Open(); },                                  // already connected
      [&] { Cli.UidFetchHeaders("1 2"); },                  // not a UID set
      [&] { Cli.UidFetchHeaders("1,,2"); },                 //
      [&] { Cli.UidFetchHeaders("1", "FROM)] (X"); },       // not a field list
      [&] { Cli.UidSearch("ALL\r\na9 LOGOUT"); },           // a second command
      [&] { Cli.UidStore("1", "+FLAGS (\\Seen)", "x"); },   // not an action
      [&] { Cli.UidStore("1", "+FLAGS", "(\\Seen)\r\n"); }, //
      [&] { Cli.UidFetchPart(0, "1", 0, 1); },              // UID 0
      [&] { Cli.UidFetchPart(1, "1]<0.1> X", 0, 1); },      // not a section
      [&] { Cli.Select("\xC3"); },                          // not UTF-8
      [&] { Cli.Select(""); },                              //
  };
  for (const auto &Op : Cases)
    EXPECT_THROW(Op(), ImapException);
  // The checks run before a request begins, so after all these throws the client isn't stuck in
  // one, and the script, which has no step beyond SELECT, sees no further command.
  EXPECT_EQ(Cli.State(), imapReady);
  Cli.Abort();
  EXPECT_EQ(Server.Finish(), "");
}

} // namespace
} // namespace tarvo
