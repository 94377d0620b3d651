// The IMAP client against a real Dovecot, which the calling script starts
// (see imap_dovecot.sh): a whole session in the clear, then STARTTLS and
// TLS from the first byte with the server's certificate verified.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mail/ImapProt.h"
#include "mail/MimeUtil.h"
#include "platform/WSocket.h"
#include "tests/mail/TlsPeers.h"
#include "tests/support/RequestDone.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using TDone = test::TDone<TImapRequest>;
using test::Env;
using test::TlsFile;

/// The attachment's bytes, and the message that carries them in base64.
std::string Attachment() {
  std::string Bytes;
  // Seven is odd, so each run of 256 bytes holds every byte value once, and I / 256 shifts the
  // next run by one: byte 0 is 0, byte 256 is 1. A window read at the wrong offset is therefore
  // unlikely to match.
  for (int I = 0; I < 30000; ++I)
    Bytes += static_cast<char>((I * 7 + I / 256) & 0xFF);
  return Bytes;
}

// Cuts the base64 text into lines of 76 characters, each ended by CRLF, the last one included. The
// 30000 attachment bytes become 40000 characters: 526 full lines and one of 24, 41054 bytes with
// the line ends.
std::string Base64Lines(const std::string &Bytes) {
  const std::string Flat = EncodeBase64(Bytes);
  std::string Out;
  for (std::size_t I = 0; I < Flat.size(); I += 76)
    Out += Flat.substr(I, 76) + "\r\n";
  return Out;
}

// Ends with the empty line that closes a header, because the session test compares the fetched
// header with this whole string.
const std::string Header = "From: Ana <ana@example.org>\r\n"
                           "To: reader@example.org\r\n"
                           "Subject: =?utf-8?q?Relat=C3=B3rio?=\r\n"
                           "Date: Sat, 26 Dec 2026 10:00:00 +0000\r\n"
                           "MIME-Version: 1.0\r\n"
                           "Content-Type: multipart/mixed; boundary=\"sep\"\r\n"
                           "\r\n";
const std::string TextPart = "Segue o relat\xC3\xB3rio.\r\n";

// Builds the same bytes on every call, so the test can take the expected message size from a
// second call.
std::string MultipartMessage() {
  return Header + "--sep\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" +
         TextPart +
         "--sep\r\nContent-Type: application/octet-stream; name=\"dados.bin\"\r\n"
         "Content-Disposition: attachment; filename=\"dados.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         Base64Lines(Attachment()) + "--sep--\r\n";
}

// The temporary stream is destroyed at the end of its statement, which closes the file before the
// rename. The server, which looks for new mail in "new", thus never finds a half-written message
// there.
void Deliver(const std::filesystem::path &Maildir, const std::string &Name, const std::string &Message) {
  std::ofstream(Maildir / "tmp" / Name, std::ios::binary) << Message;
  std::filesystem::rename(Maildir / "tmp" / Name, Maildir / "new" / Name);
}

// The mail is seeded once for the suite and the tests share it, so what one test stores or
// expunges stays changed for the next. The client, in contrast, is replaced by each Renew.
class ImapDovecot : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    ASSERT_FALSE(Env("TARVO_IMAPS_PORT").empty()) << "run through imap_dovecot.sh";
    const auto Box = std::filesystem::path(Env("TARVO_IMAP_MAIL")) / "reader";
    Deliver(Box, "1.M1.tarvo", MultipartMessage());
    Deliver(Box, "2.M2.tarvo", "From: Bob <bob@example.org>\r\nSubject: short\r\n\r\nHi.\r\n");
    // A subfolder is a directory with a leading dot, named in modified UTF-7: "&APw-" is U+00FC,
    // the u with diaeresis.
    Deliver(Box / ".Entw&APw-rfe", "3.M3.tarvo", "Subject: draft\r\n\r\nNot yet.\r\n");
  }

  /// A client for Port in Mode, connecting from 127.0.0.1 to the server's
  /// address.
  void Renew(TTlsMode Mode, const std::string &Port, const std::string &CaPath = TlsFile("good-ca.pem")) {
    // The assignment destroys the previous client, and the trace is cleared after it, so Trace
    // holds only what the new client displays. Nothing connects until Open, which leaves a test
    // free to change a setting first.
    Cli = std::make_unique<TImapCli>(nullptr);
    Trace.clear();
    Cli->SetHost(Env("TARVO_IMAP_ADDR"));
    Cli->SetPort(Port);
    Cli->SetLocalAddr("127.0.0.1");
    Cli->SetTlsMode(Mode);
    Cli->SetCaPath(CaPath);
    Cli->SetUserName("reader");
    Cli->SetPassWord("secret");
    Cli->SetResponseTimeout(20s);
    Cli->OnRequestDone = test::RecordInto(Done);
    Cli->OnDisplay = [this](TObject *, const std::string &Msg) { Trace.push_back(Msg); };
  }

  // Starts Op and waits up to 20 seconds for its completion, returned as the request and its error
  // code, 0 for success. Done is emptied first, so the size check proves that this operation
  // reported exactly once.
  TDone Run(const std::function<void()> &Op) {
    Done.clear();
    const TDone D = test::RunUntilDone(Done, Op, 20s);
    EXPECT_EQ(Done.size(), 1u);
    return D;
  }

  /// The UID of the message whose Subject header holds Subject.
  std::uint32_t UidOf(const std::string &Subject) {
    // Searches the headers of the last fetch as they came, so an encoded Subject must be given in
    // its encoded form. IMAP never assigns UID 0, so 0 can stand for "not found".
    for (const TImapMessage &M : Cli->Messages())
      if (M.Header.find(Subject) != std::string::npos)
        return M.Uid;
    ADD_FAILURE() << "no message " << Subject;
    return 0;
  }

  std::unique_ptr<TImapCli> Cli;
  std::vector<TDone> Done;
  std::vector<std::string> Trace;
};

TEST_F(ImapDovecot, ASessionInTheClear) {
  Renew(tlsNone, Env("TARVO_IMAP_PORT"));
  ASSERT_EQ(Run([&] { Cli->Open(); }), (TDone{imapOpen, 0}));
  EXPECT_EQ(Cli->ProtocolState(), imapAuthenticated);
  EXPECT_TRUE(Cli->HasCapability("IMAP4rev1"));
  // The credentials of AUTHENTICATE PLAIN are NUL, user, NUL, password in base64. The first NUL is
  // built by count because a literal starting with one would convert to an empty string. None of
  // the displayed lines may contain the result.
  for (const std::string &T : Trace)
    EXPECT_EQ(T.find(EncodeBase64(std::string(1, '\0') + "reader" + '\0' + "secret")), std::string::npos) << T;

  // A folder made through the client, and one seeded under its wire name.
  ASSERT_EQ(Run([&] { Cli->Create("Relat\xC3\xB3rios"); }), (TDone{imapCreate, 0}));
  ASSERT_EQ(Run([&] { Cli->List(); }), (TDone{imapList, 0}));
  std::vector<std::string> Names, Raw;
  for (const TImapFolder &F : Cli->Folders()) {
    Names.push_back(F.Name);
    Raw.push_back(F.RawName);
  }
  // The server may list folders in any order, so both lists are sorted before the comparison.
  std::sort(Names.begin(), Names.end());
  std::sort(Raw.begin(), Raw.end());
  EXPECT_EQ(Names, (std::vector<std::string>{"Entw\xC3\xBCrfe", "INBOX", "Relat\xC3\xB3rios"}));
  // "&APM-" is U+00F3: its 16 bits, padded with two zeros, split into 0, 15 and 12, which are A, P
  // and M.
  EXPECT_EQ(Raw, (std::vector<std::string>{"Entw&APw-rfe", "INBOX", "Relat&APM-rios"}));
  EXPECT_TRUE(
      std::filesystem::is_directory(std::filesystem::path(Env("TARVO_IMAP_MAIL")) / "reader" / ".Relat&APM-rios"));

  ASSERT_EQ(Run([&] { Cli->Select("Entw\xC3\xBCrfe"); }), (TDone{imapSelect, 0}));
  EXPECT_EQ(Cli->Exists(), 1u);
  ASSERT_EQ(Run([&] { Cli->Examine("Relat\xC3\xB3rios"); }), (TDone{imapExamine, 0}));
  EXPECT_EQ(Cli->Exists(), 0u);
  EXPECT_TRUE(Cli->Mailbox().ReadOnly);

  ASSERT_EQ(Run([&] { Cli->Select("INBOX"); }), (TDone{imapSelect, 0}));
  EXPECT_EQ(Cli->Exists(), 2u);
  EXPECT_NE(Cli->Mailbox().UidValidity, 0u);
  ASSERT_EQ(Run([&] { Cli->UidSearch("ALL"); }), (TDone{imapUidSearch, 0}));
  ASSERT_EQ(Cli->SearchUids().size(), 2u);

  ASSERT_EQ(Run([&] { Cli->UidFetchHeaders("1:*"); }), (TDone{imapUidFetchHeaders, 0}));
  ASSERT_EQ(Cli->Messages().size(), 2u);
  // The Subject is matched in its encoded-word form, since the header is kept undecoded.
  const std::uint32_t Report = UidOf("Relat=C3=B3rio");
  const std::uint32_t Short = UidOf("short");
  for (const TImapMessage &M : Cli->Messages()) {
    EXPECT_EQ(M.Header.find("MIME-Version"), std::string::npos); // only the fields asked for
    EXPECT_TRUE(M.Header.ends_with("\r\n\r\n"));
    EXPECT_TRUE(M.Flags.empty() || M.HasFlag("\\Recent"));
  }

  ASSERT_EQ(Run([&] { Cli->UidFetchStructure(Report); }), (TDone{imapUidFetchStructure, 0}));
  ASSERT_EQ(Cli->Messages().size(), 1u);
  // M, Text and Data refer into the client's own message list, so all checks on them come before
  // the next command runs.
  const TImapMessage &M = Cli->Messages()[0];
  EXPECT_EQ(M.Header, Header);
  EXPECT_EQ(M.Size, MultipartMessage().size());
  ASSERT_TRUE(M.HasBody);
  ASSERT_TRUE(M.Body.IsMultipart());
  ASSERT_EQ(M.Body.Children.size(), 2u);
  const TImapBodyPart &Text = M.Body.Children[0];
  const TImapBodyPart &Data = M.Body.Children[1];
  EXPECT_EQ(Text.Section, "1");
  EXPECT_EQ(Text.Type + "/" + Text.SubType, "text/plain");
  EXPECT_EQ(Text.Param("charset"), "utf-8");
  // A part's body ends before the line end that starts the boundary.
  const std::string Body = TextPart.substr(0, TextPart.size() - 2);
  EXPECT_EQ(Text.Size, Body.size());
  EXPECT_EQ(Data.Section, "2");
  EXPECT_EQ(Data.Encoding, "base64");
  EXPECT_EQ(Data.Disposition, "attachment");
  EXPECT_EQ(Data.FileName(), "dados.bin");
  std::string Encoded = Base64Lines(Attachment());
  // Drops the final CRLF, which belongs to the boundary, leaving 41052 bytes.
  Encoded.resize(Encoded.size() - 2);
  EXPECT_EQ(Data.Size, Encoded.size());

  // A window of the attachment, as it is encoded, and one past its end.
  ASSERT_EQ(Run([&] { Cli->UidFetchPart(Report, "2", 1000, 300); }), (TDone{imapUidFetchPart, 0}));
  // Offsets count the line ends of the encoded text: each line takes 78 bytes, so offset 1000 is
  // 64 characters into the thirteenth line and the window spans several CRLFs.
  EXPECT_EQ(Cli->PartData(), Encoded.substr(1000, 300));
  ASSERT_EQ(Run([&] { Cli->UidFetchPart(Report, "2", Encoded.size() - 10, 300); }), (TDone{imapUidFetchPart, 0}));
  // The window starts ten bytes before the end, so only ten of the 300 come back, without an
  // error.
  EXPECT_EQ(Cli->PartData(), Encoded.substr(Encoded.size() - 10));
  // Offset 0 with length 0 fetches the whole part, here 19 bytes.
  ASSERT_EQ(Run([&] { Cli->UidFetchPart(Report, "1", 0, 0); }), (TDone{imapUidFetchPart, 0}));
  EXPECT_EQ(Cli->PartData(), Body);

  // Seen, then deleted and expunged.
  ASSERT_EQ(Run([&] { Cli->UidStore(std::to_string(Report), "+FLAGS.SILENT", "(\\Seen)"); }), (TDone{imapUidStore, 0}));
  ASSERT_EQ(Run([&] { Cli->UidSearch("UNSEEN"); }), (TDone{imapUidSearch, 0}));
  // Short is still unseen although its header was fetched, so that fetch set no \Seen flag.
  EXPECT_EQ(Cli->SearchUids(), (std::vector<std::uint32_t>{Short}));
  ASSERT_EQ(Run([&] { Cli->UidStore(std::to_string(Short), "+FLAGS.SILENT", "(\\Deleted)"); }),
            (TDone{imapUidStore, 0}));
  ASSERT_EQ(Run([&] { Cli->UidExpunge(std::to_string(Short)); }), (TDone{imapUidExpunge, 0}));
  EXPECT_EQ(Cli->Expunged().size(), 1u);
  EXPECT_EQ(Cli->Exists(), 1u);

  // A command the server refuses.
  EXPECT_EQ(Run([&] { Cli->Select("Nenhuma"); }), (TDone{imapSelect, 500}));
  EXPECT_NE(Cli->ErrorMessage().find(" NO "), std::string::npos) << Cli->ErrorMessage();
  EXPECT_EQ(Cli->ProtocolState(), imapAuthenticated);

  ASSERT_EQ(Run([&] { Cli->Logout(); }), (TDone{imapLogout, 0}));
  EXPECT_FALSE(Cli->Connected());
}

TEST_F(ImapDovecot, AWrongPasswordIsRefused) {
  Renew(tlsNone, Env("TARVO_IMAP_PORT"));
  Cli->SetPassWord("wrong");
  // The failed login ends the Open request itself, and the connection is closed with it.
  EXPECT_EQ(Run([&] { Cli->Open(); }), (TDone{imapOpen, 500}));
  EXPECT_NE(Cli->ErrorMessage().find(" NO "), std::string::npos) << Cli->ErrorMessage();
  EXPECT_FALSE(Cli->Connected());
}

TEST_F(ImapDovecot, TlsVerifiesTheServer) {
  const struct {
    const char *Name;
    TTlsMode Mode;
    const char *PortVariable;
  } Cases[] = {{"STARTTLS", tlsStartTls, "TARVO_IMAP_PORT"},
               {"TLS from the first byte", tlsImplicit, "TARVO_IMAPS_PORT"}};
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    Renew(C.Mode, Env(C.PortVariable));
    ASSERT_EQ(Run([&] { Cli->Open(); }), (TDone{imapOpen, 0}));
    EXPECT_TRUE(Cli->HasCapability("IMAP4rev1"));
    EXPECT_FALSE(Cli->HasCapability("STARTTLS")); // the capabilities told over TLS, after login
    // Tags start again at a1 for each new client, so the exact lines also prove that CAPABILITY is
    // the command right after STARTTLS.
    if (C.Mode == tlsStartTls) {
      // What the server said in the clear is asked again inside TLS.
      EXPECT_NE(std::find(Trace.begin(), Trace.end(), "> a1 STARTTLS"), Trace.end());
      EXPECT_NE(std::find(Trace.begin(), Trace.end(), "> a2 CAPABILITY"), Trace.end());
    }
    ASSERT_EQ(Run([&] { Cli->Examine("INBOX"); }), (TDone{imapExamine, 0}));
    // Only a lower bound, because the session in the clear removes one of the two INBOX messages
    // when it runs first.
    EXPECT_GE(Cli->Exists(), 1u);
    ASSERT_EQ(Run([&] { Cli->Logout(); }), (TDone{imapLogout, 0}));

    // A CA that did not sign the server's certificate: nothing is sent.
    Renew(C.Mode, Env(C.PortVariable), TlsFile("rogue-ca.pem"));
    EXPECT_EQ(Run([&] { Cli->Open(); }), (TDone{imapOpen, TLS_E_UNTRUSTED}));
    EXPECT_FALSE(Cli->Connected());
    // Renew emptied the trace, so these lines come from the refused attempt alone and show that no
    // login was tried.
    for (const std::string &T : Trace)
      EXPECT_EQ(T.find("AUTHENTICATE"), std::string::npos) << T;
  }
}

} // namespace
} // namespace tarvo
