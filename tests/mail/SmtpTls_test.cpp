// The SMTP client over TLS, against aiosmtpd with STARTTLS and with TLS from
// the first byte, and against trap servers, which the calling script starts
// (see smtp_tls.sh).
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mail/SmtpProt.h"
#include "platform/WSocket.h"
#include "tests/mail/TlsPeers.h"
#include "tests/support/RequestDone.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using test::Env;
using test::TlsFile;
using test::TrapReceived;

/// The messages delivered to Spool, oldest first, as their bytes.
std::vector<std::string> Spooled(const std::string &Spool) {
  std::vector<std::string> Names, Texts;
  for (const auto &E : std::filesystem::directory_iterator(Spool))
    if (E.path().extension() == ".eml")
      Names.push_back(E.path().string());
  std::sort(Names.begin(), Names.end());
  for (const auto &N : Names) {
    std::ifstream In(N, std::ios::binary);
    std::ostringstream S;
    S << In.rdbuf();
    Texts.push_back(S.str());
  }
  return Texts;
}

class SmtpTls : public ::testing::Test {
protected:
  /// A client for Host:Port in Mode, connecting from 127.0.0.1.
  void Renew(TTlsMode Mode, const std::string &Host, const std::string &Port, const std::string &CaPath) {
    C = std::make_unique<TSmtpCli>(nullptr);
    C->Host = Host;
    C->Port = Port;
    C->LocalAddr = "127.0.0.1";
    C->TlsMode = Mode;
    C->CaPath = CaPath;
    C->SignOn = "tarvo.test";
    C->Username = Env("SMTP_TEST_USER");
    C->Password = Env("SMTP_TEST_PASS");
    C->FromName = "ana@tarvo.test";
    C->HdrFrom = "ana@tarvo.test";
    C->HdrTo = "bob@example.test";
    C->HdrSubject = "Sent over TLS";
    C->RcptName().Add("bob@example.test");
    C->OnRequestDone = test::RecordInto(Done);
  }

  int Run(void (TCustomSmtpClient::*Op)()) {
    Done.clear();
    const int Code = test::RunUntilDone(
                         Done, [&] { (C.get()->*Op)(); }, 20s)
                         .Code;
    EXPECT_EQ(Done.size(), 1u);
    return Code;
  }

  std::unique_ptr<TSmtpCli> C;
  std::vector<test::TDone<TSmtpRequest>> Done;
};

TEST_F(SmtpTls, EveryModeSendsTheWholeMessage) {
  // Enough lines that many records leave while the socket is corked.
  TStringList Body;
  std::string Expected;
  for (int I = 0; I < 5000; ++I) {
    const std::string Line = (I % 100 == 0 ? "." : "") + std::string("line ") + std::to_string(I) + " of the body";
    Body.Add(Line);
    Expected += Line + "\r\n";
  }
  struct {
    const char *Name;
    TTlsMode Mode;
    const char *Server; // STARTTLS or TLS
    TSmtpAuthType Auth;
  } Cases[] = {
      {"STARTTLS, AUTH PLAIN", tlsStartTls, "STARTTLS", smtpAuthPlain},
      {"STARTTLS, AUTH LOGIN", tlsStartTls, "STARTTLS", smtpAuthLogin},
      {"STARTTLS, HELO", tlsStartTls, "STARTTLS", smtpAuthNone},
      {"TLS from the first byte, AUTH LOGIN", tlsImplicit, "TLS", smtpAuthLogin},
      {"TLS from the first byte, CA folder", tlsImplicit, "TLS", smtpAuthPlain},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const std::string Suffix = Case.Server;
    const std::string Spool = Env(("SMTP_TEST_SPOOL_" + Suffix).c_str());
    Renew(Case.Mode, Env("SMTP_TEST_ADDR"), Env(("SMTP_TEST_PORT_" + Suffix).c_str()),
          TlsFile(std::string(Case.Name).find("folder") != std::string::npos ? "folder" : "good-ca.pem"));
    C->AuthType = Case.Auth;
    C->SetMailMessage(Body);
    const auto Before = Spooled(Spool).size();
    ASSERT_EQ(Run(&TCustomSmtpClient::Open), 0) << C->ErrorMessage();
    if (Case.Auth != smtpAuthNone) { // learnt from the EHLO inside TLS
      EXPECT_GE(C->AuthTypesSupported().IndexOf("PLAIN"), 0);
    }
    EXPECT_EQ(Run(&TCustomSmtpClient::Mail), 0) << C->ErrorMessage();
    EXPECT_EQ(Run(&TCustomSmtpClient::Quit), 0);
    const auto After = Spooled(Spool);
    ASSERT_EQ(After.size(), Before + 1);
    EXPECT_NE(After.back().find("Subject: Sent over TLS\r\n"), std::string::npos);
    EXPECT_NE(After.back().find("\r\n\r\n" + Expected), std::string::npos);
  }
}

// What a client that ignored the setting would meet: this server takes no
// AUTH before STARTTLS, so the cases above authenticated inside TLS.
TEST_F(SmtpTls, TheServerRefusesAuthInTheClear) {
  Renew(tlsNone, Env("SMTP_TEST_ADDR"), Env("SMTP_TEST_PORT_STARTTLS"), "");
  C->AuthType = smtpAuthPlain;
  EXPECT_EQ(Run(&TCustomSmtpClient::Open), 530) << C->ErrorMessage();
}

TEST_F(SmtpTls, AServerThatCannotProveItselfGetsNoPasswordAndNoMessage) {
  const std::string Ehlo = "EHLO tarvo.test\r\n";
  struct {
    const char *Name;
    TTlsMode Mode;
    std::string Host, Port;
    int Code;
    std::string Received; // everything the server may have seen
  } Cases[] = {
      {"certificate of another CA", tlsImplicit, "127.0.0.5", Env("TRAP_ROGUE_TLS"), TLS_E_UNTRUSTED, ""},
      {"certificate of another CA after STARTTLS", tlsStartTls, "127.0.0.5", Env("TRAP_ROGUE_STARTTLS"),
       TLS_E_UNTRUSTED, Ehlo + "STARTTLS\r\n"},
      {"certificate for another address", tlsImplicit, "127.0.0.6", Env("TRAP_OTHER_HOST_TLS"), TLS_E_HOSTNAME, ""},
      {"certificate for another address after STARTTLS", tlsStartTls, "127.0.0.6", Env("TRAP_OTHER_HOST_STARTTLS"),
       TLS_E_HOSTNAME, Ehlo + "STARTTLS\r\n"},
      {"no STARTTLS", tlsStartTls, "127.0.0.5", Env("TRAP_NO_STARTTLS"), TLS_E_NOT_OFFERED, Ehlo},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Renew(Case.Mode, Case.Host, Case.Port, TlsFile("good-ca.pem"));
    C->AuthType = smtpAuthPlain;
    EXPECT_EQ(Run(&TCustomSmtpClient::Open), Case.Code);
    EXPECT_FALSE(C->Connected());
    EXPECT_EQ(C->ErrorMessage().rfind("500 " + WSocketErrorDesc(Case.Code), 0), 0u) << C->ErrorMessage();
    EXPECT_THROW(C->Mail(), SmtpException);
    EXPECT_EQ(TrapReceived(Case.Port), Case.Received);
  }
}

// A reply slipped in after the server's "220" to STARTTLS came in the
// clear: it is dropped, not taken as the answer to the EHLO inside TLS.
TEST_F(SmtpTls, BytesBeforeTheHandshakeAreNotReadAsReplies) {
  Renew(tlsStartTls, "127.0.0.5", Env("TRAP_INJECT"), TlsFile("good-ca.pem"));
  C->AuthType = smtpAuthPlain;
  C->Username = "u";
  C->Password = "p";
  EXPECT_EQ(Run(&TCustomSmtpClient::Open), 0) << C->ErrorMessage();
  EXPECT_EQ(Run(&TCustomSmtpClient::Quit), 0);
  EXPECT_EQ(TrapReceived(Env("TRAP_INJECT")),
            "EHLO tarvo.test\r\nSTARTTLS\r\nEHLO tarvo.test\r\nAUTH PLAIN dQB1AHA=\r\nQUIT\r\n");
}

} // namespace
} // namespace tarvo
