// The POP3 client against a real Dovecot instance, which the calling script
// starts on a loopback port (TARVO_POP3_PORT) with Maildirs under
// TARVO_POP3_MAIL for the users "reader" and "deleter", password "secret".
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mail/Pop3Prot.h"
#include "platform/MessageLoop.h"
#include "tests/support/RequestDone.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using TDone = test::TDone<TPop3Request>;

std::string Env(const char *Name) {
  const char *Value = std::getenv(Name);
  return Value ? Value : "";
}

/// Drops a message into USER's Maildir; Dovecot numbers new messages in
/// the order of their file names.
void Deliver(const std::string &User, int Order, const std::string &Text) {
  auto Dir = std::filesystem::path(Env("TARVO_POP3_MAIL")) / User;
  auto Name = std::to_string(1000000000 + Order) + ".M" + std::to_string(Order) + ".tarvo";
  std::ofstream(Dir / "tmp" / Name, std::ios::binary) << Text;
  std::filesystem::rename(Dir / "tmp" / Name, Dir / "new" / Name);
}

const std::string SmallMessage = "From: Bob <bob@example.org>\r\n"
                                 "Subject: Small\r\n"
                                 "\r\n"
                                 "Hello.\r\n";

/// A multi-megabyte message whose body has lines that need dot-stuffing
/// and lines longer than the client's receive buffer, some of them with a
/// piece that begins with a dot.
std::string BigMessage() {
  std::string M = "From: Alice <alice@example.org>\r\n"
                  "Subject: Big\r\n"
                  " one\r\n"
                  "\r\n";
  for (int I = 0; M.size() < 3'000'000; ++I) {
    switch (I % 50) {
    case 0:
      M += ".\r\n";
      break;
    case 1:
      M += "..\r\n";
      break;
    case 2:
      M += ".leading dot " + std::to_string(I) + "\r\n";
      break;
    case 3:
      M += std::string(5000, 'L') + "\r\n";
      break;
    case 5: // just fills the receive buffer twice
      M += std::string(2 * TCustomPop3Cli::MaxLinePiece, 'F') + "\r\n";
      break;
    case 4:
      M += "\r\n";
      break;
    case 6: // the second piece would be a terminator if it were a line
      M += std::string(TCustomPop3Cli::MaxLinePiece, 'P') + ".\r\n";
      break;
    case 7: // and this one would lose a dot
      M += std::string(TCustomPop3Cli::MaxLinePiece, 'P') + "..tail\r\n";
      break;
    default:
      M += "line " + std::to_string(I) + " of the big message, with some text to fill it\r\n";
    }
  }
  return M;
}

/// The lines the client delivers for Text: cut at CR LF, and a line longer
/// than the receive buffer allows in pieces.
std::vector<std::string> LinesOf(const std::string &Text) {
  std::vector<std::string> Lines;
  for (std::size_t Pos = 0; Pos < Text.size();) {
    auto End = Text.find("\r\n", Pos);
    std::string Line = Text.substr(Pos, End - Pos);
    std::size_t P = 0;
    for (; Line.size() - P > TCustomPop3Cli::MaxLinePiece; P += TCustomPop3Cli::MaxLinePiece)
      Lines.push_back(Line.substr(P, TCustomPop3Cli::MaxLinePiece));
    Lines.push_back(Line.substr(P));
    Pos = End + 2;
  }
  return Lines;
}

class Dovecot : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    ASSERT_FALSE(Env("TARVO_POP3_PORT").empty()) << "run through the script that starts Dovecot";
    Deliver("reader", 1, SmallMessage);
    Deliver("reader", 2, BigMessage());
    Deliver("deleter", 1, SmallMessage);
    Deliver("deleter", 2, SmallMessage);
  }

  void SetUp() override { Renew("reader", "secret"); }

  void Renew(const std::string &User, const std::string &Password) {
    Cli = std::make_unique<TPop3Cli>(nullptr);
    Cli->SetHost("127.0.0.1");
    Cli->SetPort(Env("TARVO_POP3_PORT"));
    Cli->SetUserName(User);
    Cli->SetPassWord(Password);
    Cli->OnRequestDone = test::RecordInto(Done);
    Cli->OnMessageLine = [this](TObject *) { Lines.push_back(Cli->LastResponse()); };
  }

  TDone Run(const std::function<void()> &Op) {
    Done.clear();
    Lines.clear();
    const TDone D = test::RunUntilDone(Done, Op, 30s);
    EXPECT_EQ(Done.size(), 1u);
    return D;
  }

  std::unique_ptr<TPop3Cli> Cli;
  std::vector<TDone> Done;
  std::vector<std::string> Lines;
};

TEST_F(Dovecot, OpenStatListTopRetrQuit) {
  ASSERT_EQ(Run([&] { Cli->Open(); }), (TDone{pop3Open, 0}));
  EXPECT_EQ(Cli->ProtocolState(), pop3Transaction);

  const std::string Big = BigMessage();
  EXPECT_EQ(Run([&] { Cli->Stat(); }), (TDone{pop3Stat, 0}));
  EXPECT_EQ(Cli->MsgCount(), 2);
  EXPECT_EQ(Cli->MsgSize(), static_cast<int>(SmallMessage.size() + Big.size()));

  std::vector<std::string> Sizes;
  Cli->OnListLine = [&](TObject *) {
    Sizes.push_back(std::to_string(Cli->MsgNum()) + " " + std::to_string(Cli->MsgSize()));
  };
  Cli->SetMsgNum(0);
  EXPECT_EQ(Run([&] { Cli->List(); }), (TDone{pop3List, 0}));
  EXPECT_EQ(Sizes,
            (std::vector<std::string>{"1 " + std::to_string(SmallMessage.size()), "2 " + std::to_string(Big.size())}));

  Cli->SetMsgNum(2);
  Cli->SetMsgLines(0);
  EXPECT_EQ(Run([&] { Cli->Top(); }), (TDone{pop3Top, 0}));
  EXPECT_EQ(Lines, (std::vector<std::string>{"From: Alice <alice@example.org>", "Subject: Big", " one", ""}));
  EXPECT_EQ(Cli->HeaderSubject(), "Bigone");

  EXPECT_EQ(Run([&] { Cli->Retr(); }), (TDone{pop3Retr, 0}));
  auto Expected = LinesOf(Big);
  ASSERT_EQ(Lines.size(), Expected.size());
  for (std::size_t I = 0; I < Lines.size(); ++I)
    ASSERT_EQ(Lines[I], Expected[I]) << "line " << I;
  EXPECT_EQ(Cli->HeaderFrom(), "Alice <alice@example.org>");

  EXPECT_EQ(Run([&] { Cli->Quit(); }), (TDone{pop3Quit, 0}));
  EXPECT_EQ(Cli->ProtocolState(), pop3Disconnected);
}

TEST_F(Dovecot, DeletionIsFinalOnlyAfterQuit) {
  auto Count = [&] {
    Renew("deleter", "secret");
    EXPECT_EQ(Run([&] { Cli->Open(); }), (TDone{pop3Open, 0}));
    Run([&] { Cli->Stat(); });
    return Cli->MsgCount();
  };
  ASSERT_EQ(Count(), 2);
  Cli->SetMsgNum(1);
  EXPECT_EQ(Run([&] { Cli->Dele(); }), (TDone{pop3Dele, 0}));
  Cli->Abort(); // no QUIT: the server keeps the message
  ASSERT_EQ(Count(), 2);
  Cli->SetMsgNum(1);
  EXPECT_EQ(Run([&] { Cli->Dele(); }), (TDone{pop3Dele, 0}));
  EXPECT_EQ(Run([&] { Cli->Quit(); }), (TDone{pop3Quit, 0}));
  EXPECT_EQ(Count(), 1);
  Run([&] { Cli->Quit(); });
}

TEST_F(Dovecot, EveryLoginMechanism) {
  struct {
    const char *Name;
    std::function<void(TPop3Cli &)> Login;
    TPop3Request Kind;
  } Cases[] = {
      {"AUTH LOGIN", [](TPop3Cli &C) { C.SetAuthType(popAuthLogin), C.Auth(); }, pop3Pass},
      {"AUTH CRAM-MD5", [](TPop3Cli &C) { C.SetAuthType(popAuthCramMD5), C.Auth(); }, pop3Pass},
      {"APOP", [](TPop3Cli &C) { C.APop(); }, pop3APop},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    Renew("reader", "secret");
    ASSERT_EQ(Run([&] { Cli->Connect(); }), (TDone{pop3Connect, 0}));
    EXPECT_EQ(Run([&] { C.Login(*Cli); }), (TDone{C.Kind, 0}));
    EXPECT_EQ(Cli->ProtocolState(), pop3Transaction);
    EXPECT_EQ(Run([&] { Cli->Quit(); }), (TDone{pop3Quit, 0}));
  }
}

// Last: Dovecot slows down later logins from an address that failed one.
TEST_F(Dovecot, WrongPasswordFailsOpenWithTheServersReply) {
  Renew("reader", "wrong");
  EXPECT_EQ(Run([&] { Cli->Open(); }), (TDone{pop3Open, 500}));
  EXPECT_EQ(Cli->ErrorMessage().rfind("-ERR", 0), 0u) << Cli->ErrorMessage();
  EXPECT_EQ(Cli->ProtocolState(), pop3WaitingPass);
  Run([&] { Cli->Quit(); });
}

} // namespace
} // namespace tarvo
