// The POP3 client over TLS, against a Dovecot that requires it and against
// trap servers, which the calling script starts (see pop3_tls.sh).
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mail/Pop3Prot.h"
#include "platform/WSocket.h"
#include "tests/mail/TlsPeers.h"
#include "tests/support/PumpUntil.h"
#include "tests/support/RequestDone.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using TDone = test::TDone<TPop3Request>;
using test::Env;
using test::TlsFile;
using test::TrapReceived;

const std::string Message = "From: Bob <bob@example.org>\r\n"
                            "Subject: Over TLS\r\n"
                            "\r\n"
                            "First line.\r\n"
                            ".dotted\r\n";

class Pop3Tls : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    ASSERT_FALSE(Env("TARVO_POP3S_PORT").empty()) << "run through pop3_tls.sh";
    auto Dir = std::filesystem::path(Env("TARVO_POP3_MAIL")) / "reader";
    std::ofstream(Dir / "tmp" / "1.M1.tarvo", std::ios::binary) << Message;
    std::filesystem::rename(Dir / "tmp" / "1.M1.tarvo", Dir / "new" / "1.M1.tarvo");
  }

  /// A client for Host:Port in Mode, connecting from 127.0.0.1 (never from
  /// the server's own address, which Dovecot would take for a secure line).
  void Renew(TTlsMode Mode, const std::string &Host, const std::string &Port, const std::string &CaPath) {
    Cli = std::make_unique<TPop3Cli>(nullptr);
    Cli->SetHost(Host);
    Cli->SetPort(Port);
    Cli->SetLocalAddr("127.0.0.1");
    Cli->SetTlsMode(Mode);
    Cli->SetCaPath(CaPath);
    Cli->SetUserName("reader");
    Cli->SetPassWord("secret");
    Cli->OnRequestDone = test::RecordInto(Done);
    Cli->OnMessageLine = [this](TObject *) { Lines.push_back(Cli->LastResponse()); };
  }

  TDone Run(const std::function<void()> &Op) {
    Done.clear();
    Lines.clear();
    const TDone D = test::RunUntilDone(Done, Op, 20s);
    EXPECT_EQ(Done.size(), 1u);
    return D;
  }

  std::unique_ptr<TPop3Cli> Cli;
  std::vector<TDone> Done;
  std::vector<std::string> Lines;
};

TEST_F(Pop3Tls, EveryModeAndCaSourceReadsTheMailbox) {
  const std::string Addr = Env("TARVO_POP3_ADDR");
  struct {
    const char *Name;
    TTlsMode Mode;
    std::string Port, CaPath;
  } Cases[] = {
      {"TLS from the first byte, CA file", tlsImplicit, Env("TARVO_POP3S_PORT"), TlsFile("good-ca.pem")},
      {"STLS, CA file", tlsStartTls, Env("TARVO_POP3_PORT"), TlsFile("good-ca.pem")},
      {"TLS from the first byte, CA folder", tlsImplicit, Env("TARVO_POP3S_PORT"), TlsFile("folder")},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    Renew(C.Mode, Addr, C.Port, C.CaPath);
    ASSERT_EQ(Run([&] { Cli->Open(); }), (TDone{pop3Open, 0})) << Cli->ErrorMessage();
    EXPECT_EQ(Cli->ProtocolState(), pop3Transaction);
    std::vector<int> Sizes;
    Cli->OnListLine = [&](TObject *) { Sizes.push_back(Cli->MsgSize()); };
    Cli->SetMsgNum(0);
    EXPECT_EQ(Run([&] { Cli->List(); }), (TDone{pop3List, 0}));
    EXPECT_EQ(Sizes, std::vector<int>{static_cast<int>(Message.size())});
    Cli->SetMsgNum(1);
    EXPECT_EQ(Run([&] { Cli->Retr(); }), (TDone{pop3Retr, 0}));
    EXPECT_EQ(Lines, (std::vector<std::string>{"From: Bob <bob@example.org>", "Subject: Over TLS", "", "First line.",
                                               ".dotted"}));
    EXPECT_EQ(Cli->HeaderSubject(), "Over TLS");
    EXPECT_EQ(Run([&] { Cli->Quit(); }), (TDone{pop3Quit, 0}));
  }
}

// What a client that ignored the setting would meet: the server itself
// refuses a password in the clear here, so the cases above passed through
// TLS for real.
TEST_F(Pop3Tls, TheServerRefusesAPasswordInTheClear) {
  Renew(tlsNone, Env("TARVO_POP3_ADDR"), Env("TARVO_POP3_PORT"), "");
  EXPECT_EQ(Run([&] { Cli->Open(); }), (TDone{pop3Open, 500}));
  EXPECT_NE(Cli->ErrorMessage().find("disallowed"), std::string::npos) << Cli->ErrorMessage();
}

TEST_F(Pop3Tls, AServerThatCannotProveItselfGetsNoPassword) {
  struct {
    const char *Name;
    TTlsMode Mode;
    std::string Host, Port, CaPath;
    int Code;
    const char *Received; // everything the server may have seen
  } Cases[] = {
      {"certificate of another CA", tlsImplicit, "127.0.0.5", Env("TRAP_ROGUE_TLS"), TlsFile("good-ca.pem"),
       TLS_E_UNTRUSTED, ""},
      {"certificate of another CA after STLS", tlsStartTls, "127.0.0.5", Env("TRAP_ROGUE_STLS"), TlsFile("good-ca.pem"),
       TLS_E_UNTRUSTED, "STLS\r\n"},
      {"certificate for another address", tlsImplicit, "127.0.0.6", Env("TRAP_OTHER_HOST_TLS"), TlsFile("good-ca.pem"),
       TLS_E_HOSTNAME, ""},
      {"certificate for another address after STLS", tlsStartTls, "127.0.0.6", Env("TRAP_OTHER_HOST_STLS"),
       TlsFile("good-ca.pem"), TLS_E_HOSTNAME, "STLS\r\n"},
      {"no STLS", tlsStartTls, "127.0.0.5", Env("TRAP_NO_STLS"), TlsFile("good-ca.pem"), TLS_E_NOT_OFFERED, "STLS\r\n"},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    Renew(C.Mode, C.Host, C.Port, C.CaPath);
    EXPECT_EQ(Run([&] { Cli->Open(); }), (TDone{pop3Open, C.Code}));
    EXPECT_FALSE(Cli->Connected());
    EXPECT_EQ(Cli->ProtocolState(), pop3Disconnected);
    EXPECT_EQ(Cli->ErrorMessage().rfind("-ERR " + WSocketErrorDesc(C.Code), 0), 0u) << Cli->ErrorMessage();
    EXPECT_EQ(TrapReceived(C.Port), C.Received);
  }
}

TEST_F(Pop3Tls, ARealServerNotInTheCaFileOrWithTheCaFileMissingFails) {
  struct {
    const char *Name;
    TTlsMode Mode;
    std::string Port, CaPath;
    int Code;
  } Cases[] = {
      {"system store", tlsImplicit, Env("TARVO_POP3S_PORT"), "", TLS_E_UNTRUSTED},
      {"system store after STLS", tlsStartTls, Env("TARVO_POP3_PORT"), "", TLS_E_UNTRUSTED},
      {"another CA", tlsImplicit, Env("TARVO_POP3S_PORT"), TlsFile("rogue-ca.pem"), TLS_E_UNTRUSTED},
      {"missing CA file", tlsImplicit, Env("TARVO_POP3S_PORT"), TlsFile("missing.pem"), TLS_E_CA_FILE},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    Renew(C.Mode, Env("TARVO_POP3_ADDR"), C.Port, C.CaPath);
    EXPECT_EQ(Run([&] { Cli->Open(); }), (TDone{pop3Open, C.Code})) << Cli->ErrorMessage();
    EXPECT_FALSE(Cli->Connected());
  }
}

// The TLS session outlives neither an Abort in the middle of the handshake
// nor a client destroyed by its own handler in the middle of a reply.
TEST_F(Pop3Tls, AbortAndDestructionWhileTlsIsBusy) {
  Renew(tlsImplicit, Env("TARVO_POP3_ADDR"), Env("TARVO_POP3S_PORT"), TlsFile("good-ca.pem"));
  bool Shaking = false;
  Cli->OnStateChange = [&](TObject *) { Shaking = Shaking || Cli->State() == pop3Connecting; };
  Done.clear();
  Cli->Connect();
  ASSERT_TRUE(test::PumpUntil([&] { return Shaking; }));
  test::PumpUntil([] { return false; }, 2ms); // the TCP connection is up: the handshake runs
  Cli->Abort();
  test::PumpUntil([] { return false; }, 100ms);
  EXPECT_EQ(Done.size(), 1u); // a failure, or success when the handshake won the race
  EXPECT_FALSE(Cli->Connected());

  Renew(tlsImplicit, Env("TARVO_POP3_ADDR"), Env("TARVO_POP3S_PORT"), TlsFile("good-ca.pem"));
  ASSERT_EQ(Run([&] { Cli->Open(); }), (TDone{pop3Open, 0})) << Cli->ErrorMessage();
  int Seen = 0;
  Cli->OnMessageLine = [&](TObject *) {
    ++Seen;
    Cli.reset();
  };
  Cli->SetMsgNum(1);
  Cli->Retr();
  EXPECT_TRUE(test::PumpUntil([&] { return !Cli; }));
  test::PumpUntil([] { return false; }, 200ms); // what was pending runs against nothing
  EXPECT_EQ(Seen, 1);
}

// A reply slipped in after the server's "+OK" to STLS came in the clear:
// it is dropped, not taken as the answer to the first command under TLS.
TEST_F(Pop3Tls, BytesBeforeTheHandshakeAreNotReadAsReplies) {
  Renew(tlsStartTls, "127.0.0.5", Env("TRAP_INJECT"), TlsFile("good-ca.pem"));
  EXPECT_EQ(Run([&] { Cli->Open(); }), (TDone{pop3Open, 0})) << Cli->ErrorMessage();
  EXPECT_EQ(Run([&] { Cli->Quit(); }), (TDone{pop3Quit, 0}));
  EXPECT_EQ(TrapReceived(Env("TRAP_INJECT")), "STLS\r\nUSER reader\r\nPASS secret\r\nQUIT\r\n");
}

} // namespace
} // namespace tarvo
