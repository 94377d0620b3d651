/*
 * Exercises the asynchronous socket against real peers on the loopback address. A peer runs
 * blocking calls on its own thread, while the socket under test raises its events on the test's
 * thread whenever PumpUntil or the message loop runs. Tests attach handlers first, then set
 * address and port, connect, and pump until a condition holds. Expected codes are Winsock numbers,
 * whatever the system's own error values are.
 */
#include "platform/WSocket.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "platform/MessageLoop.h"
#include "tests/support/PumpUntil.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using test::PumpUntil;

/// One-connection peer on 127.0.0.1 and an ephemeral port, run on its own
/// thread with blocking calls: Body gets the accepted connection.
class TPeer {
public:
  // The acceptor is bound and listening before the thread starts, so a client may connect as soon
  // as the constructor returns, even if accept has not been reached yet. Port 0 lets the system
  // pick a free port, which is read back into FPort.
  explicit TPeer(std::function<void(tcp::socket &)> Body) : FAcceptor(FContext, {asio::ip::address_v4::loopback(), 0}) {
    FPort = FAcceptor.local_endpoint().port();
    FThread = std::thread([this, Body = std::move(Body)] {
      std::error_code Ec;
      tcp::socket Conn(FContext);
      FAcceptor.accept(Conn, Ec);
      if (!Ec)
        Body(Conn);
    });
  }
  // The join waits for Body to return, and Body often blocks in a read until the client goes away.
  // Tests therefore declare the peer before the socket, so that the socket is destroyed first.
  // Locals that Body refers to must be declared before the peer.
  ~TPeer() {
    std::error_code Ec;
    FAcceptor.close(Ec);
    FThread.join();
  }
  std::string Port() const { return std::to_string(FPort); }

private:
  asio::io_context FContext;
  tcp::acceptor FAcceptor;
  unsigned short FPort;
  std::thread FThread;
};

/// A port that nothing listens on (bound, then released).
std::string DeadPort() {
  asio::io_context Context;
  tcp::acceptor Probe(Context, {asio::ip::address_v4::loopback(), 0});
  return std::to_string(Probe.local_endpoint().port());
}

// Keeps the events as text such as "connected 0", in order of arrival, so a test can compare the
// whole sequence. Arriving data goes to Received and leaves no entry, because the number of data
// events depends on how the bytes are split. The handlers point at both the recorder and the
// socket, so pumping must stop before either is gone.
struct TRecorder {
  std::vector<std::string> Events;
  std::string Received;
  void Attach(TWSocket &S) {
    S.OnDnsLookupDone = [this](TObject *, std::uint16_t E) { Events.push_back("dns " + std::to_string(E)); };
    S.OnSessionConnected = [this](TObject *, std::uint16_t E) { Events.push_back("connected " + std::to_string(E)); };
    S.OnSessionClosed = [this](TObject *, std::uint16_t E) { Events.push_back("closed " + std::to_string(E)); };
    S.OnDataSent = [this](TObject *, std::uint16_t E) { Events.push_back("sent " + std::to_string(E)); };
    S.OnDataAvailable = [this, &S](TObject *, std::uint16_t) {
      char Buffer[7]; // small on purpose: data arrives over several events
      int N = S.Receive(Buffer, sizeof Buffer);
      if (N > 0)
        Received.append(Buffer, static_cast<std::size_t>(N));
    };
  }
  bool Has(const std::string &E) const { return std::find(Events.begin(), Events.end(), E) != Events.end(); }
};

TEST(WSocket, ExchangesDataAndDeliversAllOfItBeforeThePeersClose) {
  std::string FromClient;
  TPeer Peer([&](tcp::socket &Conn) {
    asio::write(Conn, asio::buffer(std::string("+OK hello\r\nsecond line\r\n")));
    char Line[6];
    asio::read(Conn, asio::buffer(Line));
    FromClient.assign(Line, sizeof Line);
    asio::write(Conn, asio::buffer(std::string("bye\r\n")));
  }); // the peer closes when Body returns

  TWSocket S(nullptr);
  TRecorder R;
  R.Attach(S);
  S.SetAddr("127.0.0.1");
  S.SetPort(Peer.Port());
  S.Connect();
  EXPECT_EQ(S.State(), wsConnecting);
  // The two greeting lines are 11 and 13 bytes, 24 in all; waiting for the total copes with their
  // arriving in pieces of up to 7 bytes.
  ASSERT_TRUE(PumpUntil([&] { return R.Received.size() >= 24; }));
  EXPECT_EQ(S.State(), wsConnected);
  EXPECT_EQ(S.SendStr("QUIT\r\n"), 6);
  ASSERT_TRUE(PumpUntil([&] { return R.Has("closed 0"); }));
  EXPECT_EQ(R.Received, "+OK hello\r\nsecond line\r\nbye\r\n");
  // Reading this from the test's thread is in order here: the peer closes only after Body has
  // filled it, and the closing has been seen.
  EXPECT_EQ(FromClient, "QUIT\r\n");
  EXPECT_EQ(R.Events, (std::vector<std::string>{"connected 0", "sent 0", "closed 0"}));
  EXPECT_EQ(S.State(), wsClosed);
  // On a closed socket Receive reports -1 and sets LastError, rather than returning 0 as if no
  // data had come.
  EXPECT_EQ(S.Receive(nullptr, 0), -1);
  EXPECT_EQ(S.LastError(), WSAENOTCONN);
}

TEST(WSocket, LargeSendRaisesDataSentOnceWhenAllHasLeft) {
  const std::size_t Size = 8 << 20; // far beyond the kernel's buffers
  // Atomic because the peer's thread adds to it while the test's thread polls it.
  std::atomic<std::size_t> Got{0};
  TPeer Peer([&](tcp::socket &Conn) {
    std::this_thread::sleep_for(100ms); // let the client's buffers fill up first
    std::vector<char> Buffer(1 << 16);
    std::error_code Ec;
    while (!Ec)
      Got += Conn.read_some(asio::buffer(Buffer), Ec);
  });
  TWSocket S(nullptr);
  TRecorder R;
  R.Attach(S);
  S.SetAddr("127.0.0.1");
  S.SetLocalAddr("127.0.0.1");
  S.SetPort(Peer.Port());
  S.Connect();
  // Queued while still connecting: goes out once connected.
  EXPECT_EQ(S.SendStr(std::string(Size / 2, 'a')), static_cast<int>(Size / 2));
  ASSERT_TRUE(PumpUntil([&] { return R.Has("connected 0"); }));
  S.SendStr(std::string(Size / 2, 'b'));
  ASSERT_TRUE(PumpUntil([&] { return R.Has("sent 0"); }));
  // Closing straight after the data-sent event must not lose bytes the kernel still holds: the
  // peer has yet to count all 8 MiB.
  S.Close();
  ASSERT_TRUE(PumpUntil([&] { return Got == Size; }));
  // The second half is queued while the peer is still asleep and the first half has not drained,
  // so both count as one stretch of sending with a single event at its end.
  EXPECT_EQ(std::count(R.Events.begin(), R.Events.end(), "sent 0"), 1);
}

TEST(WSocket, SendsMarkedMoreFollowsStillRaiseOneDataSentEach) {
  // The way the SMTP client sends a message: one line per data-sent, every
  // line but the last marked as followed by more.
  constexpr int Lines = 200;
  std::string Expected;
  for (int I = 0; I < Lines; ++I)
    Expected += "line " + std::to_string(I) + "\r\n";
  Expected += ".\r\n";
  std::string Got;
  TPeer Peer([&](tcp::socket &Conn) {
    std::error_code Ec;
    asio::read_until(Conn, asio::dynamic_buffer(Got), "\r\n.\r\n", Ec);
    asio::write(Conn, asio::buffer(std::string("250 ok\r\n")), Ec);
  });
  TWSocket S(nullptr);
  TRecorder R;
  R.Attach(S);
  // Counts the handler's sends. Values 0 to 199 send a line, 200 sends the final dot, and the
  // event for that dot finds 201 and sends nothing, which ends the chain.
  int Next = 0;
  // Set after Attach, which would otherwise overwrite it with the recorder's own handler.
  S.OnDataSent = [&](TObject *, std::uint16_t) {
    R.Events.push_back("sent");
    if (Next < Lines)
      S.SendStr("line " + std::to_string(Next++) + "\r\n", true);
    else if (Next++ == Lines)
      S.SendStr(".\r\n");
  };
  S.SetAddr("127.0.0.1");
  S.SetPort(Peer.Port());
  S.Connect();
  ASSERT_TRUE(PumpUntil([&] { return R.Has("connected 0"); }));
  // Nothing has been sent before this, so its data-sent event is what sets the chain of lines
  // going.
  S.SendStr("DATA\r\n");
  ASSERT_TRUE(PumpUntil([&] { return R.Received == "250 ok\r\n"; }));
  EXPECT_EQ(Got, "DATA\r\n" + Expected);
  // One event for "DATA", one for each of the 200 lines and one for the dot: 202.
  EXPECT_EQ(std::count(R.Events.begin(), R.Events.end(), "sent"), Lines + 2);
  S.Close();
}

TEST(WSocket, HandlerThatLeavesDataUnreadHearsOfItAfterItsNextReceive) {
  TPeer Peer([&](tcp::socket &Conn) {
    asio::write(Conn, asio::buffer(std::string("abcdef")));
    char X;
    std::error_code Ec;
    // Holding the connection open keeps a closing event from mixing with the data events being
    // counted.
    Conn.read_some(asio::buffer(&X, 1), Ec); // until the client closes
  });
  TWSocket S(nullptr);
  int Events = 0;
  S.OnDataAvailable = [&](TObject *, std::uint16_t) { ++Events; };
  S.SetAddr("127.0.0.1");
  S.SetPort(Peer.Port());
  S.Connect();
  ASSERT_TRUE(PumpUntil([&] { return Events == 1; }));
  // Nothing read: the socket waits instead of repeating the event.
  TMessageLoop::Current().WaitMessageFor(200ms);
  TMessageLoop::Current().ProcessMessages();
  EXPECT_EQ(Events, 1);
  char Buffer[3];
  // Takes "abc" and thereby lets the socket announce data again. The loop does not run between
  // here and the new handler below, so "def" is announced to that handler and not to the old one.
  ASSERT_EQ(S.Receive(Buffer, sizeof Buffer), 3);
  std::string Rest;
  S.OnDataAvailable = [&](TObject *, std::uint16_t) {
    ++Events;
    char B[8];
    int N = S.Receive(B, sizeof B);
    if (N > 0)
      Rest.append(B, static_cast<std::size_t>(N));
  };
  ASSERT_TRUE(PumpUntil([&] { return Rest == "def"; }));
  S.Close();
}

TEST(WSocket, CloseAndAbortRaiseSessionClosedAtOnceAndOnlyWhenOpen) {
  for (bool UseAbort : {false, true}) {
    SCOPED_TRACE(UseAbort ? "Abort" : "Close");
    TPeer Peer([&](tcp::socket &Conn) {
      char X;
      std::error_code Ec;
      Conn.read_some(asio::buffer(&X, 1), Ec);
    });
    TWSocket S(nullptr);
    TRecorder R;
    R.Attach(S);
    S.SetAddr("127.0.0.1");
    S.SetPort(Peer.Port());
    S.Connect();
    ASSERT_TRUE(PumpUntil([&] { return S.State() == wsConnected; }));
    UseAbort ? S.Abort() : S.Close();
    // Checked without pumping the loop, which shows that the event is raised inside the call
    // itself.
    EXPECT_EQ(R.Events.back(), "closed 0");
    EXPECT_EQ(S.State(), wsClosed);
    std::size_t Count = R.Events.size();
    // A second call on a closed socket must add nothing, and neither may any handler still queued
    // in the loop.
    UseAbort ? S.Abort() : S.Close();
    TMessageLoop::Current().ProcessMessages();
    EXPECT_EQ(R.Events.size(), Count);
  }
}

TEST(WSocket, PeerResetClosesWithConnectionReset) {
  TPeer Peer([&](tcp::socket &Conn) {
    char X;
    // Waiting for a byte ensures that the client has seen its connection succeed before the reset
    // arrives; otherwise the failure could show up in the connect instead.
    Conn.read_some(asio::buffer(&X, 1)); // the client's go-ahead
    Conn.set_option(asio::socket_base::linger(true, 0));
    Conn.close(); // sends RST instead of FIN
  });
  TWSocket S(nullptr);
  TRecorder R;
  R.Attach(S);
  S.SetAddr("127.0.0.1");
  S.SetPort(Peer.Port());
  S.Connect();
  ASSERT_TRUE(PumpUntil([&] { return S.State() == wsConnected; }));
  S.SendStr("x");
  ASSERT_TRUE(PumpUntil([&] { return S.State() == wsClosed; }));
  EXPECT_EQ(R.Events.back(), "closed 10054");
  EXPECT_EQ(S.LastError(), 10054);
}

TEST(WSocket, ConnectFailuresArriveAsWinsockCodes) {
  TWSocket S(nullptr);
  TRecorder R;
  R.Attach(S);
  S.SetAddr("127.0.0.1");
  S.SetPort(DeadPort());
  S.Connect();
  ASSERT_TRUE(PumpUntil([&] { return !R.Events.empty(); }));
  // A failed connect is told by the session-connected event with a nonzero code, and no
  // session-closed event follows, since no session was opened.
  EXPECT_EQ(R.Events, std::vector<std::string>{"connected 10061"});
  EXPECT_EQ(S.State(), wsClosed);
  EXPECT_EQ(S.LastError(), WSAECONNREFUSED);
  EXPECT_EQ(WSocketErrorDesc(10061), "Connection refused");
}

// Each step puts the previous bad setting right before breaking another, so every throw has one
// cause. These errors come out of Connect itself, not as events, and leave the socket closed.
TEST(WSocket, ConnectMisuseThrows) {
  TWSocket S(nullptr);
  S.SetAddr("127.0.0.1");
  S.SetPort("no-such-service");
  EXPECT_THROW(S.Connect(), ESocketException);
  S.SetPort("110");
  S.SetProto("udp");
  EXPECT_THROW(S.Connect(), ESocketException);
  S.SetProto("tcp");
  S.SetLocalAddr("192.0.2.1"); // not an address of this machine
  EXPECT_THROW(S.Connect(), ESocketException);
  S.SetLocalAddr("0.0.0.0");
  S.SetAddr("");
  EXPECT_THROW(S.Connect(), ESocketException);
  EXPECT_EQ(S.State(), wsClosed);
}

// Service names ignore case and numbers may have blanks around them, but the whole text must be
// valid: "12x" is refused rather than read as 12, and 65535 is the highest port accepted.
TEST(WSocket, PortsByServiceNameOrNumber) {
  struct {
    const char *Text;
    int Port; // -1: refused
  } Cases[] = {{"pop3", 110}, {"smtp", 25}, {"POP3", 110}, {" 8110 ", 8110},       {"65535", 65535},
               {"65536", -1}, {"", -1},     {"12x", -1},   {"no-such-service", -1}};
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Text);
    if (C.Port < 0)
      EXPECT_THROW(WSocketResolvePort(C.Text), ESocketException);
    else
      EXPECT_EQ(WSocketResolvePort(C.Text), C.Port);
  }
}

TEST(WSocket, DnsLookupCompletesFromTheLoop) {
  struct {
    const char *Host;
    int Error;
    const char *Result;
  } Cases[] = {
      {"127.0.0.1", 0, "127.0.0.1"}, {"localhost", 0, "127.0.0.1"}, {"no-such-host.invalid", WSAHOST_NOT_FOUND, ""}};
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Host);
    TWSocket S(nullptr);
    TRecorder R;
    R.Attach(S);
    S.DnsLookup(C.Host);
    EXPECT_TRUE(R.Events.empty()); // never from inside the call
    ASSERT_TRUE(PumpUntil([&] { return !R.Events.empty(); }));
    EXPECT_EQ(R.Events, std::vector<std::string>{"dns " + std::to_string(C.Error)});
    EXPECT_EQ(S.DnsResult(), C.Result);
  }
  TWSocket S(nullptr);
  // A blank name is the caller's mistake and throws at once, whereas a name that can't be found
  // arrives as an event with its code.
  EXPECT_THROW(S.DnsLookup("  "), ESocketException);
}

TEST(WSocket, CancelledLookupReportsInterruptedOnce) {
  TWSocket S(nullptr);
  TRecorder R;
  R.Attach(S);
  S.DnsLookup("localhost");
  S.CancelDnsLookup();
  // The event is raised inside CancelDnsLookup, before the loop has run.
  EXPECT_EQ(R.Events, std::vector<std::string>{"dns 10004"});
  // Gives the abandoned lookup time to finish; its late result must not raise a second event.
  TMessageLoop::Current().WaitMessageFor(200ms);
  TMessageLoop::Current().ProcessMessages();
  EXPECT_EQ(R.Events.size(), 1u);
  S.CancelDnsLookup(); // nothing pending: nothing raised
  EXPECT_EQ(R.Events.size(), 1u);
}

TEST(WSocket, SocketDestroyedInItsOwnEventStopsCleanly) {
  TPeer Peer([&](tcp::socket &Conn) { asio::write(Conn, asio::buffer(std::string("x\r\n"))); });
  auto S = std::make_unique<TWSocket>(nullptr);
  S->SetAddr("127.0.0.1");
  S->SetPort(Peer.Port());
  // The handler touches nothing after the reset, and the socket must not use its own members once
  // the event returns.
  S->OnDataAvailable = [&](TObject *, std::uint16_t) { S.reset(); };
  S->Connect();
  ASSERT_TRUE(PumpUntil([&] { return S == nullptr; }));
  // Runs whatever the destroyed socket left in the loop, where a handler still using it would do
  // its damage.
  TMessageLoop::Current().WaitMessageFor(100ms);
  TMessageLoop::Current().ProcessMessages();
}

TEST(WSocket, ErrorCodesAndTexts) {
  // The system errors are mapped by errno, while the two host errors belong to asio's resolver
  // category and need a mapping of their own. Code 0 must have a text too, as the loop checks
  // every case for one.
  struct {
    std::error_code Ec;
    int Code;
  } Cases[] = {{{}, 0},
               {std::error_code(ECONNREFUSED, std::system_category()), 10061},
               {std::error_code(ETIMEDOUT, std::system_category()), 10060},
               {std::error_code(ECONNRESET, std::system_category()), 10054},
               {std::error_code(EHOSTUNREACH, std::system_category()), 10065},
               {asio::error::host_not_found, 11001},
               {asio::error::host_not_found_try_again, 11002}};
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Ec.message());
    EXPECT_EQ(WSocketErrorCode(C.Ec), C.Code);
    EXPECT_NE(WSocketErrorDesc(C.Code), "Unknown Error");
  }
  EXPECT_EQ(WSocketErrorDesc(10004), "Interrupted system call");
  EXPECT_EQ(WSocketErrorDesc(11001), "Name or service not known");
  EXPECT_EQ(WSocketErrorDesc(12345), "Unknown Error");
  EXPECT_FALSE(LocalHostName().empty());
}

} // namespace
} // namespace tarvo
