// The socket and the mail clients against a name with several addresses.
// Run by wsocket_addresses.sh in a mount namespace where "localhost" looks
// up as ::1 and then 127.0.0.1, as on a stock Debian system.
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "mail/Pop3Prot.h"
#include "mail/SmtpProt.h"
#include "platform/WSocket.h"
#include "tests/support/PumpUntil.h"
#include "tests/support/ScriptServer.h"

namespace tarvo {
namespace {

using asio::ip::tcp;
using test::PumpUntil;

/// Looks up "localhost" and connects to Port at what it found; the code of
/// the one session-connected event.
std::optional<int> ConnectToLocalhost(const std::string &Port) {
  TWSocket S(nullptr);
  std::vector<int> Codes;
  S.OnDnsLookupDone = [&](TObject *, std::uint16_t E) {
    EXPECT_EQ(E, 0);
    S.SetAddr(S.DnsResult());
    S.SetPort(Port);
    S.Connect();
  };
  S.OnSessionConnected = [&](TObject *, std::uint16_t E) { Codes.push_back(E); };
  S.DnsLookup("localhost");
  if (!PumpUntil([&] { return !Codes.empty(); }))
    return std::nullopt;
  EXPECT_EQ(Codes.size(), 1u);
  return Codes.front();
}

TEST(SeveralAddresses, LookupKeepsEveryAddressInOrder) {
  TWSocket S(nullptr);
  bool Done = false;
  S.OnDnsLookupDone = [&](TObject *, std::uint16_t) { Done = true; };
  S.DnsLookup("localhost");
  ASSERT_TRUE(PumpUntil([&] { return Done; }));
  ASSERT_EQ(S.DnsResults(), (std::vector<std::string>{"::1", "127.0.0.1"}))
      << "run through wsocket_addresses.sh, which gives localhost both addresses";
  EXPECT_EQ(S.DnsResult(), "::1");
}

/// One port held on both loopback addresses: bound on each (so that no
/// other program can take it meanwhile), listening on those named.
struct TBothAddresses {
  explicit TBothAddresses(bool ListenV6, bool ListenV4) {
    for (int Try = 0; Try < 20 && Port.empty(); ++Try) {
      V6 = tcp::socket(Context, tcp::endpoint(asio::ip::make_address("::1"), 0));
      const auto Number = V6.local_endpoint().port();
      std::error_code Ec;
      V4 = tcp::socket(Context, tcp::v4());
      V4.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), Number), Ec);
      if (!Ec)
        Port = std::to_string(Number);
    }
    if (ListenV6)
      ::listen(V6.native_handle(), 4);
    if (ListenV4)
      ::listen(V4.native_handle(), 4);
  }
  asio::io_context Context;
  tcp::socket V6{Context}, V4{Context};
  std::string Port;
};

TEST(SeveralAddresses, ConnectTriesEachAddressUntilOneListens) {
  // A server on only one of the two addresses is reached either way; with
  // none listening the last refusal is reported, once.
  struct {
    const char *Name;
    bool ListenV6, ListenV4;
    int Code;
  } Cases[] = {
      {"IPv4 only", false, true, 0},
      {"IPv6 only", true, false, 0},
      {"neither", false, false, WSAECONNREFUSED},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    TBothAddresses Held(C.ListenV6, C.ListenV4);
    ASSERT_FALSE(Held.Port.empty());
    EXPECT_EQ(ConnectToLocalhost(Held.Port), C.Code);
  }
}

TEST(SeveralAddresses, MailClientsReachAServerOnIPv4Only) {
  // The scripted server listens on 127.0.0.1 alone.
  test::TScriptServer Pop3Server({test::Send("+OK ready\r\n")});
  TPop3Cli Pop3(nullptr);
  std::vector<int> Pop3Codes;
  Pop3.OnRequestDone = [&](TObject *, TPop3Request, std::uint16_t E) { Pop3Codes.push_back(E); };
  Pop3.SetHost("localhost");
  Pop3.SetPort(Pop3Server.Port());
  Pop3.Connect();
  ASSERT_TRUE(PumpUntil([&] { return !Pop3Codes.empty(); }));
  EXPECT_EQ(Pop3Codes, std::vector<int>{0});
  Pop3.Abort();

  test::TScriptServer SmtpServer({test::Send("220 ready\r\n")});
  TSmtpCli Smtp(nullptr);
  std::vector<int> SmtpCodes;
  Smtp.OnRequestDone = [&](TObject *, TSmtpRequest, std::uint16_t E) { SmtpCodes.push_back(E); };
  Smtp.Host = "localhost";
  Smtp.Port = SmtpServer.Port();
  Smtp.Connect();
  ASSERT_TRUE(PumpUntil([&] { return !SmtpCodes.empty(); }));
  EXPECT_EQ(SmtpCodes, std::vector<int>{0});
  Smtp.Abort();
}

} // namespace
} // namespace tarvo
