// The socket's TLS layer against a TLS peer on 127.0.0.1 run on its own
// thread, with certificates that the calling script makes (see
// wsocket_tls.sh).
#include "platform/WSocket.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/ssl.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "platform/MessageLoop.h"
#include "tests/support/PumpUntil.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using test::PumpUntil;
using TTlsConn = asio::ssl::stream<tcp::socket>;

std::string TlsFile(const std::string &Name) {
  const char *Dir = std::getenv("TARVO_TLS");
  return (std::filesystem::path(Dir ? Dir : "") / Name).string();
}

/// What a peer offers: its certificate (NAME.pem and NAME.key of the script's
/// folder) and the newest TLS version it speaks.
struct TPeerSetup {
  std::string Cert = "mail";
  int MaxVersion = 0; // 0: whatever the library speaks
};

/// One-connection TLS server on 127.0.0.1 and an ephemeral port, run on its
/// own thread with blocking calls: Body gets the connection once the
/// handshake has succeeded, and is not called when it failed.
class TTlsPeer {
public:
  explicit TTlsPeer(std::function<void(TTlsConn &)> Body, const TPeerSetup &Setup = {})
      : FTls(asio::ssl::context::tls_server), FAcceptor(FContext, {asio::ip::address_v4::loopback(), 0}) {
    FTls.use_certificate_chain_file(TlsFile(Setup.Cert + ".pem"));
    FTls.use_private_key_file(TlsFile(Setup.Cert + ".key"), asio::ssl::context::pem);
    if (Setup.MaxVersion != 0) {
      SSL_CTX_set_security_level(FTls.native_handle(), 0);
      SSL_CTX_set_min_proto_version(FTls.native_handle(), 0);
      SSL_CTX_set_max_proto_version(FTls.native_handle(), Setup.MaxVersion);
      SSL_CTX_set_cipher_list(FTls.native_handle(), "DEFAULT:@SECLEVEL=0");
    }
    FPort = FAcceptor.local_endpoint().port();
    FThread = std::thread([this, Body = std::move(Body)] {
      TTlsConn Conn(FContext, FTls);
      std::error_code Ec;
      FAcceptor.accept(Conn.next_layer(), Ec);
      if (Ec)
        return;
      Conn.handshake(asio::ssl::stream_base::server, Ec);
      if (!Ec)
        Body(Conn);
      Finished = true;
    });
  }
  ~TTlsPeer() {
    std::error_code Ec;
    FAcceptor.close(Ec);
    FThread.join();
  }
  std::string Port() const { return std::to_string(FPort); }
  /// The connection has ended on the peer's side.
  std::atomic<bool> Finished{false};

private:
  asio::io_context FContext;
  asio::ssl::context FTls;
  tcp::acceptor FAcceptor;
  unsigned short FPort;
  std::thread FThread;
};

/// Reads until the client goes away; End tells how: eof for its TLS
/// farewell, stream_truncated for a bare closing, a system error for a
/// reset.
std::string ReadToEnd(TTlsConn &Conn, std::error_code *End = nullptr) {
  std::string Got;
  char Buffer[4096];
  std::error_code Ec;
  while (!Ec) {
    const std::size_t N = Conn.read_some(asio::buffer(Buffer), Ec);
    Got.append(Buffer, N);
  }
  if (End)
    *End = Ec;
  return Got;
}

struct TTlsRecorder {
  std::vector<std::string> Events;
  int TlsCode = -1;
  void Attach(TWSocket &S) {
    S.OnSessionConnected = [this](TObject *, std::uint16_t E) { Events.push_back("connected " + std::to_string(E)); };
    S.OnSessionClosed = [this](TObject *, std::uint16_t E) { Events.push_back("closed " + std::to_string(E)); };
    S.OnTlsDone = [this](TObject *, std::uint16_t E) {
      TlsCode = E;
      Events.push_back("tls " + std::to_string(E));
    };
  }
  bool Has(const std::string &E) const { return std::find(Events.begin(), Events.end(), E) != Events.end(); }
};

/// Connects S to 127.0.0.1:Port and starts TLS for Host with CaPath.
void ConnectAndStartTls(TWSocket &S, TTlsRecorder &R, const std::string &Port, const std::string &Host,
                        const std::string &CaPath) {
  R.Attach(S);
  S.SetAddr("127.0.0.1");
  S.SetPort(Port);
  S.Connect();
  ASSERT_TRUE(PumpUntil([&] { return R.Has("connected 0"); }));
  S.StartTls(Host, CaPath);
}

TEST(WSocketTls, TheServerMustProveItselfForTheNameOrAddressAskedFor) {
  const std::string Empty = TlsFile("empty");
  const std::string NoCerts = TlsFile("no-certs");
  std::filesystem::create_directories(Empty);
  std::filesystem::create_directories(NoCerts);
  std::filesystem::copy_file(TlsFile("mail.key"), NoCerts + "/mail.key",
                             std::filesystem::copy_options::overwrite_existing);
  struct {
    const char *Name;
    TPeerSetup Peer;
    std::string Host, CaPath;
    int Code;
  } Cases[] = {
      {"the address in the certificate", {}, "127.0.0.1", TlsFile("good-ca.pem"), 0},
      {"the name in the certificate", {}, "mail.tarvo.test", TlsFile("good-ca.pem"), 0},
      {"no name: the address connected to", {}, "", TlsFile("good-ca.pem"), 0},
      {"an address given only as a DNS name", {"dns-only"}, "127.0.0.1", TlsFile("good-ca.pem"), TLS_E_HOSTNAME},
      {"no name, and no address in the certificate", {"dns-only"}, "", TlsFile("good-ca.pem"), TLS_E_HOSTNAME},
      {"another name", {}, "other.tarvo.test", TlsFile("good-ca.pem"), TLS_E_HOSTNAME},
      {"a CA that did not sign it", {}, "127.0.0.1", TlsFile("rogue-ca.pem"), TLS_E_UNTRUSTED},
      {"a CA folder that is empty", {}, "127.0.0.1", Empty, TLS_E_CA_FILE},
      {"a CA folder without certificates", {}, "127.0.0.1", NoCerts, TLS_E_CA_FILE},
      {"a CA file without certificates", {}, "127.0.0.1", TlsFile("mail.key"), TLS_E_CA_FILE},
      {"a server that speaks only TLS 1.1",
       {"mail", TLS1_1_VERSION},
       "127.0.0.1",
       TlsFile("good-ca.pem"),
       TLS_E_HANDSHAKE},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    TTlsPeer Peer([](TTlsConn &Conn) { ReadToEnd(Conn); }, C.Peer);
    TWSocket S(nullptr);
    TTlsRecorder R;
    ConnectAndStartTls(S, R, Peer.Port(), C.Host, C.CaPath);
    ASSERT_TRUE(PumpUntil([&] { return R.TlsCode >= 0; }));
    EXPECT_EQ(R.TlsCode, C.Code) << S.TlsErrorDetail();
    EXPECT_EQ(S.TlsActive(), C.Code == 0);
    EXPECT_EQ(S.State(), C.Code == 0 ? wsConnected : wsClosed);
    if (C.Code != 0) {
      EXPECT_FALSE(S.TlsErrorDetail().empty());
      EXPECT_FALSE(R.Has("closed 0")); // a failed start is told by OnTlsDone alone
    }
    S.Close();
  }
}

// Decrypted bytes wait in the socket until Receive takes them: a handler
// that takes a few at a time, or none, still gets all of them, in order and
// before the closing.
TEST(WSocketTls, EveryDecryptedByteComesBeforeTheClosing) {
  std::string Sent;
  for (int I = 0; Sent.size() < 200000; ++I)
    Sent += "line " + std::to_string(I) + "\r\n";
  for (const int Take : {7, 4096, 0}) {
    SCOPED_TRACE(Take);
    TTlsPeer Peer([&](TTlsConn &Conn) {
      asio::write(Conn, asio::buffer(Sent));
      std::error_code Ec;
      Conn.shutdown(Ec);
    });
    TWSocket S(nullptr);
    TTlsRecorder R;
    std::string Got;
    int Idle = 0;
    S.OnDataAvailable = [&](TObject *, std::uint16_t) {
      EXPECT_TRUE(R.Events.empty() || R.Events.back() != "closed 0");
      if (Take == 0 && ++Idle == 1)
        return; // left unread: heard of again after the next Receive
      char Buffer[4096];
      const int N = S.Receive(Buffer, Take == 0 ? 100 : Take);
      if (N > 0)
        Got.append(Buffer, static_cast<std::size_t>(N));
    };
    ConnectAndStartTls(S, R, Peer.Port(), "127.0.0.1", TlsFile("good-ca.pem"));
    ASSERT_TRUE(PumpUntil([&] { return R.TlsCode == 0; }));
    if (Take == 0) {
      // The handler leaves the first event's bytes: only a Receive from
      // outside it starts the socket again.
      ASSERT_TRUE(PumpUntil([&] { return Idle == 1; }));
      char Buffer[100];
      ASSERT_EQ(S.Receive(Buffer, sizeof Buffer), 100);
      Got.append(Buffer, sizeof Buffer);
    }
    ASSERT_TRUE(PumpUntil([&] { return R.Has("closed 0"); }, 20s));
    EXPECT_EQ(Got.size(), Sent.size());
    EXPECT_TRUE(Got == Sent);
    EXPECT_EQ(std::count(R.Events.begin(), R.Events.end(), "closed 0"), 1);
  }
}

// What is queued while the handshake runs leaves inside TLS once it is
// done (a byte in the clear would end the peer's handshake).
TEST(WSocketTls, BytesSentDuringTheHandshakeLeaveInsideTls) {
  std::string Got;
  std::atomic<bool> Ended{false};
  TTlsPeer Peer([&](TTlsConn &Conn) {
    Got = ReadToEnd(Conn);
    Ended = true;
  });
  TWSocket S(nullptr);
  TTlsRecorder R;
  int SentEvents = 0;
  S.OnDataSent = [&](TObject *, std::uint16_t) { ++SentEvents; };
  ConnectAndStartTls(S, R, Peer.Port(), "127.0.0.1", TlsFile("good-ca.pem"));
  EXPECT_EQ(S.SendStr("USER reader\r\n", true), 13);
  EXPECT_EQ(S.SendStr("PASS secret\r\n"), 13);
  ASSERT_TRUE(PumpUntil([&] { return R.TlsCode >= 0 && SentEvents == 1; }));
  EXPECT_EQ(R.TlsCode, 0) << S.TlsErrorDetail();
  S.Close();
  ASSERT_TRUE(PumpUntil([&] { return Ended.load(); }));
  EXPECT_EQ(Got, "USER reader\r\nPASS secret\r\n");
}

// A socket closed, aborted or destroyed while the TLS layer has work in
// flight: the handshake, a read that waits for the server, a write larger
// than the kernel takes at once. Nothing is raised after a destruction,
// and a close is told once, with no OnTlsDone after it. A Close between
// records says goodbye in TLS; an Abort resets.
TEST(WSocketTls, CloseAbortOrDestroyWhileTlsIsBusy) {
  enum TMoment { Handshake, Reading, Writing };
  enum TEnd { ByClose, ByAbort, ByDestroy };
  const char *const MomentNames[] = {"in the handshake", "in a read", "in a write"};
  const char *const EndNames[] = {"Close", "Abort", "destruction"};
  const std::string Big(8 << 20, 'x');
  for (const TMoment Moment : {Handshake, Reading, Writing})
    for (const TEnd End : {ByClose, ByAbort, ByDestroy}) {
      SCOPED_TRACE(std::string(EndNames[End]) + " " + MomentNames[Moment]);
      std::error_code PeerEnd;
      TTlsPeer Peer([&](TTlsConn &Conn) {
        if (Moment == Writing)
          std::this_thread::sleep_for(200ms); // the client's buffers fill up
        ReadToEnd(Conn, &PeerEnd);
      });
      auto S = std::make_unique<TWSocket>(nullptr);
      TTlsRecorder R;
      ConnectAndStartTls(*S, R, Peer.Port(), "127.0.0.1", TlsFile("good-ca.pem"));
      if (Moment != Handshake) {
        ASSERT_TRUE(PumpUntil([&] { return R.TlsCode >= 0; }));
        ASSERT_EQ(R.TlsCode, 0) << S->TlsErrorDetail();
        if (Moment == Writing)
          S->SendStr(Big);
        PumpUntil([] { return false; }, 20ms);
      }
      const auto Before = R.Events.size();
      if (End == ByClose)
        S->Close();
      else if (End == ByAbort)
        S->Abort();
      else
        S.reset();
      PumpUntil([] { return false; }, 100ms); // what was pending runs against nothing
      const std::vector<std::string> After(R.Events.begin() + static_cast<std::ptrdiff_t>(Before), R.Events.end());
      EXPECT_EQ(After, End == ByDestroy ? std::vector<std::string>{} : std::vector<std::string>{"closed 0"});
      if (S) {
        EXPECT_FALSE(S->TlsActive());
      }
      ASSERT_TRUE(PumpUntil([&] { return Peer.Finished.load(); }));
      if (Moment == Reading && End == ByClose) {
        EXPECT_EQ(PeerEnd, asio::error::eof) << PeerEnd.message();
      }
      if (Moment == Reading && End == ByAbort) {
        EXPECT_EQ(PeerEnd, asio::error::connection_reset) << PeerEnd.message();
      }
    }
}

} // namespace
} // namespace tarvo
