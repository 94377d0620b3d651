// The POP3 client passing its client's address: XCLIENT only when the
// server offers it (in its greeting as Dovecot does, else in CAPA) and the
// address is one, and a login that goes on whatever the server makes of it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mail/Pop3Prot.h"
#include "platform/MessageLoop.h"
#include "tests/support/RequestDone.h"
#include "tests/support/ScriptServer.h"

namespace tarvo {
namespace {

using test::Close;
using test::Expect;
using test::Send;
using TDone = test::TDone<TPop3Request>;
using test::TScriptServer;
using test::TScriptStep;

using Steps = std::vector<TScriptStep>;

/// USER and PASS accepted, then QUIT.
Steps Login() {
  // Seven steps that run to the end of the session: QUIT is answered and the connection closed, so
  // a case built on this must call Quit after Open.
  return {Expect("USER ana"), Send("+OK\r\n"), Expect("PASS segredo"), Send("+OK maildrop ready\r\n"), Expect("QUIT"),
          Send("+OK\r\n"),    Close()};
}

// First is taken by value, so the shared pieces stay as they are and can be used in several cases.
// Then(Then(Greeting, Announces), Login()) gives 1 + 6 + 7 = 14 steps.
Steps Then(Steps First, const Steps &More) {
  First.insert(First.end(), More.begin(), More.end());
  return First;
}

TEST(Pop3XClient, TheAddressGoesOnlyToAServerThatAnnouncesXclient) {
  const Steps Greeting = {Send("+OK ready\r\n")};
  // The list arrives in separate sends with XCLIENT between other entries, so the client has to
  // look through the reply up to the "." line.
  const Steps Announces = {Expect("CAPA"),      Send("+OK\r\n"),  Send("TOP\r\n"),
                           Send("XCLIENT\r\n"), Send("USER\r\n"), Send(".\r\n")};
  struct {
    const char *What;
    std::string Address;
    Steps Script;
  } Cases[] = {
      {"no address: the login as it always was", "", Then(Greeting, Login())},
      {"announced: XCLIENT before USER", "192.0.2.7",
       Then(Then(Greeting, Announces), Then({Expect("XCLIENT ADDR=192.0.2.7"), Send("+OK Updated\r\n")}, Login()))},
      {"an IPv6 address", "2001:db8::5",
       Then(Then(Greeting, Announces), Then({Expect("XCLIENT ADDR=2001:db8::5"), Send("+OK\r\n")}, Login()))},
      {"announced in lower case", "192.0.2.7",
       Then(Then(Greeting, {Expect("CAPA"), Send("+OK\r\n"), Send("xclient\r\n"), Send(".\r\n"),
                            Expect("XCLIENT ADDR=192.0.2.7"), Send("+OK\r\n")}),
            Login())},
      {"not announced: nothing sent", "192.0.2.7",
       Then(Then(Greeting, {Expect("CAPA"), Send("+OK\r\n"), Send("TOP\r\n"), Send("XCLIENTS\r\n"), Send(".\r\n")}),
            Login())},
      {"offered in Dovecot's greeting: no CAPA needed", "192.0.2.7",
       Then({Send("+OK [XCLIENT] Dovecot ready.\r\n"), Expect("XCLIENT ADDR=192.0.2.7"), Send("+OK Updated\r\n")},
            Login())},
      {"no CAPA at all", "192.0.2.7",
       Then(Then(Greeting, {Expect("CAPA"), Send("-ERR unknown command\r\n")}), Login())},
      {"XCLIENT refused: the login goes on", "192.0.2.7",
       Then(Then(Greeting, Announces),
            Then({Expect("XCLIENT ADDR=192.0.2.7"), Send("-ERR not trusted\r\n")}, Login()))},
      {"not an address: never in the command line", "192.0.2.7 LOGIN=root", Then(Then(Greeting, Announces), Login())},
  };
  for (auto &C : Cases) {
    SCOPED_TRACE(C.What);
    // Each case has its own server and client, so an address or capability learnt in one cannot
    // reach the next.
    TScriptServer Server(C.Script);
    TPop3Cli Cli(nullptr);
    std::vector<TDone> Done;
    Cli.OnRequestDone = test::RecordInto(Done);
    Cli.SetHost("127.0.0.1");
    Cli.SetPort(Server.Port());
    Cli.SetUserName("ana");
    Cli.SetPassWord("segredo");
    Cli.SetClientAddress(C.Address);
    EXPECT_EQ(test::RunUntilDone(Done, [&] { Cli.Open(); }), (TDone{pop3Open, 0}));
    EXPECT_EQ(Cli.ProtocolState(), pop3Transaction);
    // The recorder appends, so the entry left by Open would still be in the list when the wait for
    // Quit looks at it.
    Done.clear();
    EXPECT_EQ(test::RunUntilDone(Done, [&] { Cli.Quit(); }), (TDone{pop3Quit, 0}));
    EXPECT_EQ(Server.Finish(), "");
  }
}

// A refused login after XCLIENT is still the server's refusal.
TEST(Pop3XClient, ARefusedLoginAfterXclientFailsTheOpen) {
  // Here the whole CAPA reply comes in one send, three lines at once. The script ends with the
  // refusal, so no QUIT is expected.
  TScriptServer Server({Send("+OK ready\r\n"), Expect("CAPA"), Send("+OK\r\nXCLIENT\r\n.\r\n"),
                        Expect("XCLIENT ADDR=192.0.2.7"), Send("+OK\r\n"), Expect("USER ana"), Send("+OK\r\n"),
                        Expect("PASS segredo"), Send("-ERR [AUTH] Authentication failed.\r\n")});
  TPop3Cli Cli(nullptr);
  std::vector<TDone> Done;
  Cli.OnRequestDone = test::RecordInto(Done);
  Cli.SetHost("127.0.0.1");
  Cli.SetPort(Server.Port());
  Cli.SetUserName("ana");
  Cli.SetPassWord("segredo");
  Cli.SetClientAddress("192.0.2.7");
  const TDone D = test::RunUntilDone(Done, [&] { Cli.Open(); });
  // Open covers CAPA, XCLIENT, USER and PASS as one request, so a refusal of PASS is reported as
  // the result of pop3Open.
  EXPECT_EQ(D.Kind, pop3Open);
  EXPECT_NE(D.Code, 0);
  EXPECT_EQ(Cli.ErrorMessage(), "-ERR [AUTH] Authentication failed.");
  Cli.Abort(); // as the gateway drops a refused login
  EXPECT_EQ(Server.Finish(), "");
}

} // namespace
} // namespace tarvo
