// A scripted SMTP server for exact conversations: it accepts one connection
// on 127.0.0.1 and an ephemeral port and plays a script of expected client
// lines and canned replies on its own thread. Unlike the protocol-neutral
// tests/support/ScriptServer, it knows the one SMTP fact the tests need: a
// 354 reply is followed by a message up to ".", which it keeps whole, so a
// test can check composed messages whose Date and Message-ID vary.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

#include "platform/MessageLoop.h"

namespace tarvo::test {

/// One step: read a line and compare it with Expect (a trailing "*" matches
/// any rest; an empty Expect reads nothing, for the greeting), then send
/// Reply (CR LF added after each "\n"-separated line; empty sends nothing),
/// then close the connection when Close is set. After a reply that starts
/// with "354" the server reads the message up to the line "." and keeps it;
/// the next step then expects ".".
struct TStep {
  std::string Expect;
  std::string Reply;
  bool Close = false;
};

class TSmtpScriptServer {
public:
  explicit TSmtpScriptServer(std::vector<TStep> Script)
      : FAcceptor(FContext, {asio::ip::address_v4::loopback(), 0}), FScript(std::move(Script)) {
    FPort = FAcceptor.local_endpoint().port();
    FThread = std::thread([this] { Run(); });
  }
  ~TSmtpScriptServer() {
    // A shutdown (unlike a close) wakes a thread blocked in accept or recv.
    ::shutdown(FAcceptor.native_handle(), SHUT_RDWR);
    {
      std::lock_guard Lock(FMutex);
      FStopping = true;
      if (FConn)
        ::shutdown(FConn->native_handle(), SHUT_RDWR);
    }
    FThread.join();
  }

  std::string Port() const { return std::to_string(FPort); }

  /// Every line the client sent, in order (message lines included).
  std::vector<std::string> Received() const {
    std::lock_guard Lock(FMutex);
    return FReceived;
  }
  /// The messages received after 354, one line per element, dots as sent.
  std::vector<std::vector<std::string>> Messages() const {
    std::lock_guard Lock(FMutex);
    return FMessages;
  }
  /// Differences between the script and what the client sent; empty when it
  /// followed the script to its end.
  std::vector<std::string> Mismatches() const {
    std::lock_guard Lock(FMutex);
    auto M = FMismatches;
    if (FStepsDone < FScript.size())
      M.push_back("script stopped at step " + std::to_string(FStepsDone));
    return M;
  }
  /// Whether the client closed its side after the script ended.
  bool ClientClosed() const {
    std::lock_guard Lock(FMutex);
    return FClientClosed;
  }

private:
  static bool Matches(const std::string &Expect, const std::string &Line) {
    if (!Expect.empty() && Expect.back() == '*')
      return Line.compare(0, Expect.size() - 1, Expect, 0, Expect.size() - 1) == 0;
    return Expect == Line;
  }

  bool ReadLine(asio::ip::tcp::socket &Conn, asio::streambuf &Buf, std::string &Line) {
    if (FHeldDot) { // the end of a message, for the step that expects it
      FHeldDot = false;
      Line = ".";
      std::lock_guard Lock(FMutex);
      FReceived.push_back(Line);
      return true;
    }
    std::error_code Ec;
    asio::read_until(Conn, Buf, "\r\n", Ec);
    if (Ec)
      return false;
    std::istream In(&Buf);
    std::getline(In, Line, '\n');
    if (!Line.empty() && Line.back() == '\r')
      Line.pop_back();
    std::lock_guard Lock(FMutex);
    FReceived.push_back(Line);
    return true;
  }

  void Run() {
    std::error_code Ec;
    asio::ip::tcp::socket Conn(FContext);
    FAcceptor.accept(Conn, Ec);
    if (Ec)
      return;
    {
      std::lock_guard Lock(FMutex);
      if (FStopping)
        return;
      FConn = &Conn;
    }
    asio::streambuf Buf;
    std::string Line;
    for (const auto &Step : FScript) {
      if (!Step.Expect.empty()) {
        if (!ReadLine(Conn, Buf, Line)) {
          Note("connection ended before \"" + Step.Expect + "\"");
          break;
        }
        if (!Matches(Step.Expect, Line))
          Note("expected \"" + Step.Expect + "\", got \"" + Line + "\"");
      }
      {
        // Counted before the reply goes out: the client may act on it at once.
        std::lock_guard Lock(FMutex);
        ++FStepsDone;
      }
      if (!Step.Reply.empty()) {
        std::string Out;
        std::size_t Pos = 0;
        while (Pos <= Step.Reply.size()) {
          const auto End = std::min(Step.Reply.find('\n', Pos), Step.Reply.size());
          Out += Step.Reply.substr(Pos, End - Pos) + "\r\n";
          Pos = End + 1;
        }
        asio::write(Conn, asio::buffer(Out), Ec);
      }
      if (Step.Close) {
        Conn.shutdown(asio::ip::tcp::socket::shutdown_both, Ec);
        Conn.close(Ec);
        break;
      }
      if (Step.Reply.rfind("354", 0) == 0) {
        std::vector<std::string> Message;
        while (ReadLine(Conn, Buf, Line) && Line != ".")
          Message.push_back(Line);
        std::lock_guard Lock(FMutex);
        FMessages.push_back(std::move(Message));
        if (Line == ".") {
          FReceived.pop_back(); // the next step checks it
          FHeldDot = true;
        }
      }
    }
    if (Conn.is_open()) {
      // Wait for the client to close (bounded by the test's own deadline).
      while (ReadLine(Conn, Buf, Line)) {
        Note("unexpected line after the script: \"" + Line + "\"");
      }
      std::lock_guard Lock(FMutex);
      FClientClosed = true;
    }
    std::lock_guard Lock(FMutex);
    FConn = nullptr;
  }

  void Note(std::string Text) {
    std::lock_guard Lock(FMutex);
    FMismatches.push_back(std::move(Text));
  }

  asio::io_context FContext;
  asio::ip::tcp::acceptor FAcceptor;
  unsigned short FPort;
  const std::vector<TStep> FScript;
  mutable std::mutex FMutex;
  asio::ip::tcp::socket *FConn = nullptr;
  std::vector<std::string> FReceived;
  std::vector<std::vector<std::string>> FMessages;
  std::vector<std::string> FMismatches;
  std::size_t FStepsDone = 0;
  bool FClientClosed = false;
  bool FHeldDot = false;
  bool FStopping = false;
  std::thread FThread;
};

/// Pumps the calling thread's message loop until Done holds or Limit passes.
inline bool PumpUntil(const std::function<bool()> &Done, std::chrono::milliseconds Limit = std::chrono::seconds(10)) {
  const auto Deadline = std::chrono::steady_clock::now() + Limit;
  auto &Loop = TMessageLoop::Current();
  while (!Done()) {
    const auto Left =
        std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now());
    if (Left <= std::chrono::milliseconds(0))
      return false;
    Loop.WaitMessageFor(std::min(Left, std::chrono::milliseconds(100)));
  }
  Loop.ProcessMessages();
  return true;
}

} // namespace tarvo::test
