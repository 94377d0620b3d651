// The scripted server itself: a fault here would let every protocol test
// pass a conversation it should refuse, so its matching is checked against a
// plain socket client.
#include "tests/support/ScriptServer.h"

#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarvo::test {
namespace {

using ::testing::ElementsAre;

/// A blocking client on the server's port.
class TRawClient {
public:
  explicit TRawClient(const TScriptServer &Server) {
    FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in Addr{};
    Addr.sin_family = AF_INET;
    Addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Addr.sin_port = htons(static_cast<unsigned short>(std::stoi(Server.Port())));
    EXPECT_EQ(::connect(FFd, reinterpret_cast<sockaddr *>(&Addr), sizeof Addr), 0);
  }
  ~TRawClient() { ::close(FFd); }
  TRawClient(const TRawClient &) = delete;
  TRawClient &operator=(const TRawClient &) = delete;

  void Write(const std::string &Bytes) {
    EXPECT_EQ(::send(FFd, Bytes.data(), Bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(Bytes.size()));
  }
  /// Reads until Text has arrived; false when the stream ends first.
  bool ReadUntil(const std::string &Text) {
    while (FIn.find(Text) == std::string::npos) {
      char Buffer[512];
      const ssize_t N = ::recv(FFd, Buffer, sizeof Buffer, 0);
      if (N <= 0)
        return false;
      FIn.append(Buffer, static_cast<std::size_t>(N));
    }
    return true;
  }
  void EndOutput() { ::shutdown(FFd, SHUT_WR); }

private:
  int FFd = -1;
  std::string FIn;
};

TEST(ScriptServer, MatchesPrefixesAndCapturesMessages) {
  struct {
    const char *Name;
    std::vector<TScriptStep> Script;
    std::string Client; // everything the client sends before it closes
    std::string Mismatches;
    std::vector<std::vector<std::string>> Captured;
  } Cases[] = {
      {"prefix", {ExpectPrefix("EHLO "), ExpectPrefix("")}, "EHLO a b\r\nanything\r\n", "", {}},
      {"prefix refused", {ExpectPrefix("EHLO ")}, "HELO x\r\n", "expected \"EHLO ...\", got \"HELO x\"\n", {}},
      {"message and its end",
       {Expect("DATA"), Capture("."), Expect(".")},
       "DATA\r\nA\r\n..\r\n\r\n.\r\n",
       "",
       {{"A", "..", ""}}},
      {"empty message", {Capture("."), Expect(".")}, ".\r\n", "", {{}}},
      {"end line left for the next step",
       {Capture("."), Expect("QUIT")},
       "A\r\n.\r\n",
       "expected \"QUIT\", got \".\"\n",
       {{"A"}}},
      {"message cut off",
       {Capture("."), Expect(".")},
       "A\r\n",
       "connection ended inside a message, before \".\"\n",
       {{"A"}}},
      {"bare line feed in a message",
       {Capture("."), Expect(".")},
       "A\nB\r\n.\r\n",
       "line without CR LF: \"A\"\n",
       {{"A", "B"}}},
      {"line after the script", {Capture(".")}, "A\r\n.\r\n", "unexpected line \".\"\n", {{"A"}}},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TScriptServer Server(Case.Script);
    TRawClient Client(Server);
    Client.Write(Case.Client);
    Client.EndOutput();
    EXPECT_EQ(Server.Finish(), Case.Mismatches);
    EXPECT_EQ(Server.Captured(), Case.Captured);
  }
}

TEST(ScriptServer, ReceivedKeepsMessageLinesOnce) {
  TScriptServer Server({Expect("DATA"), Capture("."), Expect("."), Expect("QUIT")});
  TRawClient Client(Server);
  Client.Write("DATA\r\nline\r\n.\r\nQUIT\r\n");
  Client.EndOutput();
  EXPECT_EQ(Server.Finish(), "");
  EXPECT_THAT(Server.Received(), ElementsAre("DATA", "line", ".", "QUIT"));
}

TEST(ScriptServer, MismatchesNameTheStepStillToPlay) {
  TScriptServer Server({Send("hi\r\n"), Expect("X"), Send("bye\r\n")});
  TRawClient Client(Server);
  ASSERT_TRUE(Client.ReadUntil("hi\r\n"));
  EXPECT_EQ(Server.Mismatches(), "the script stopped at step 2 of 3: expect \"X\"\n");
  Client.Write("X\r\n");
  // A reply the client has seen is played: nothing is left to report.
  ASSERT_TRUE(Client.ReadUntil("bye\r\n"));
  EXPECT_EQ(Server.Mismatches(), "");
  Client.EndOutput();
  EXPECT_EQ(Server.Finish(), "");

  // Close ends the script; the client sees the end of the stream.
  TScriptServer Closing({Send("bye\r\n"), Close(), Expect("never")});
  TRawClient Other(Closing);
  EXPECT_FALSE(Other.ReadUntil("more"));
  EXPECT_EQ(Closing.Mismatches(), "");
  EXPECT_EQ(Closing.Finish(), "");
}

} // namespace
} // namespace tarvo::test
