#include "tests/support/ScriptServer.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarvo::test {

namespace {

bool SendAll(int Fd, const std::string &Bytes) {
  std::size_t Done = 0;
  while (Done < Bytes.size()) {
    ssize_t N = ::send(Fd, Bytes.data() + Done, Bytes.size() - Done, MSG_NOSIGNAL);
    if (N < 0 && errno == EINTR)
      continue;
    if (N <= 0)
      return false;
    Done += static_cast<std::size_t>(N);
  }
  return true;
}

/// Reads one line ending in LF; false at the end of the stream. Raw keeps
/// the line end so that the caller can check it was CR LF.
bool ReadLine(int Fd, std::string &Pending, std::string &Raw) {
  for (;;) {
    auto Lf = Pending.find('\n');
    if (Lf != std::string::npos) {
      Raw = Pending.substr(0, Lf + 1);
      Pending.erase(0, Lf + 1);
      return true;
    }
    char Buffer[4096];
    ssize_t N = ::recv(Fd, Buffer, sizeof Buffer, 0);
    if (N < 0 && errno == EINTR)
      continue;
    if (N <= 0)
      return false;
    Pending.append(Buffer, static_cast<std::size_t>(N));
  }
}

/// The line in Raw without its line end; false when that was not CR LF.
bool Content(const std::string &Raw, std::string &Line) {
  Line = Raw.substr(0, Raw.size() - 1);
  if (Line.empty() || Line.back() != '\r')
    return false;
  Line.pop_back();
  return true;
}

bool Matches(const TScriptStep &Step, const std::string &Line) {
  if (Step.Kind == TScriptStep::ExpectPrefix)
    return Line.compare(0, Step.Text.size(), Step.Text) == 0;
  return Line == Step.Text;
}

/// A step as a mismatch report names it.
std::string Describe(const TScriptStep &Step) {
  switch (Step.Kind) {
  case TScriptStep::Send:
    return "send \"" + Step.Text.substr(0, 40) + "\"";
  case TScriptStep::Expect:
    return "expect \"" + Step.Text + "\"";
  case TScriptStep::ExpectPrefix:
    return "expect \"" + Step.Text + "...\"";
  case TScriptStep::Capture:
    return "capture up to \"" + Step.Text + "\"";
  case TScriptStep::Close:
    return "close";
  case TScriptStep::Pause:
    return "pause";
  }
  return "?";
}

} // namespace

TScriptServer::TScriptServer(std::vector<TScriptStep> Script) : FScript(std::move(Script)) {
  FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in Addr{};
  Addr.sin_family = AF_INET;
  Addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t Len = sizeof Addr;
  if (FListen < 0 || ::bind(FListen, reinterpret_cast<sockaddr *>(&Addr), sizeof Addr) != 0 ||
      ::listen(FListen, 1) != 0 || ::getsockname(FListen, reinterpret_cast<sockaddr *>(&Addr), &Len) != 0)
    throw std::runtime_error(std::string("script server: ") + std::strerror(errno));
  FPort = ntohs(Addr.sin_port);
  FThread = std::thread([this] { Run(); });
}

TScriptServer::~TScriptServer() {
  {
    // Without a client there is no conversation to wait for.
    std::lock_guard Guard(FLock);
    if (!FAccepted) {
      FEnded = true;
      ::shutdown(FListen, SHUT_RDWR); // wakes the poll at once
    }
  }
  Finish(std::chrono::seconds(2));
}

void TScriptServer::Fault(const std::string &Text) {
  std::lock_guard Guard(FLock);
  FErrors += Text + "\n";
}

void TScriptServer::Played() {
  std::lock_guard Guard(FLock);
  ++FPlayed;
}

void TScriptServer::Stopped() {
  std::lock_guard Guard(FLock);
  FStopped = true;
}

void TScriptServer::Run() {
  int Conn = -1;
  for (;;) {
    pollfd P{FListen, POLLIN, 0};
    int R = ::poll(&P, 1, 100);
    {
      std::lock_guard Guard(FLock);
      if (FEnded)
        break;
    }
    if (R > 0) {
      Conn = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
      // Each Send goes out as it is written: a script that splits a reply
      // into two writes does not wait for the client's delayed ACK.
      const int On = 1;
      if (Conn >= 0)
        ::setsockopt(Conn, IPPROTO_TCP, TCP_NODELAY, &On, sizeof On);
      break;
    }
  }
  {
    // Finish may have given up while accept ran: then nothing is played.
    std::lock_guard Guard(FLock);
    if (Conn >= 0 && FEnded) {
      ::close(Conn);
      Conn = -1;
    }
    FConn = Conn;
    FAccepted = Conn >= 0;
  }
  if (Conn >= 0) {
    Play(Conn);
    std::lock_guard Guard(FLock);
    ::close(Conn);
    FConn = -1;
  }
  std::lock_guard Guard(FLock);
  FEnded = true;
  FEndedSignal.notify_all();
}

void TScriptServer::Play(int Conn) {
  std::string Pending, Raw, Line;
  auto Keep = [&] {
    std::lock_guard Guard(FLock);
    FReceived.push_back(Line);
  };
  bool Open = true;
  for (const auto &Step : FScript) {
    if (Step.Kind == TScriptStep::Close) {
      Played();
      Stopped();
      return;
    }
    if (Step.Kind == TScriptStep::Pause) {
      std::this_thread::sleep_for(Step.Time);
      Played();
      continue;
    }
    if (Step.Kind == TScriptStep::Send) {
      // Counted first: the client may act on the bytes at once.
      Played();
      if (!SendAll(Conn, Step.Text)) {
        Fault("could not send " + Step.Text.substr(0, 40));
        Stopped();
        break;
      }
      continue;
    }
    if (Step.Kind == TScriptStep::Capture) {
      std::vector<std::string> Message;
      bool Ended = false;
      while (!Ended && ReadLine(Conn, Pending, Raw)) {
        const bool CrLf = Content(Raw, Line);
        if (Line == Step.Text) {
          Pending.insert(0, Raw); // the next step reads the end line
          Ended = true;
          continue;
        }
        if (!CrLf)
          Fault("line without CR LF: \"" + Line + "\"");
        Keep();
        Message.push_back(Line);
      }
      {
        std::lock_guard Guard(FLock);
        FCaptured.push_back(std::move(Message));
      }
      if (!Ended) {
        Fault("connection ended inside a message, before \"" + Step.Text + "\"");
        Stopped();
        Open = false;
        break;
      }
      Played();
      continue;
    }
    if (!ReadLine(Conn, Pending, Raw)) {
      Fault("connection ended, expected \"" + Step.Text + "\"");
      Stopped();
      Open = false;
      break;
    }
    if (!Content(Raw, Line))
      Fault("line without CR LF: \"" + Line + "\"");
    Keep();
    if (!Matches(Step, Line))
      Fault("expected \"" + Step.Text + (Step.Kind == TScriptStep::ExpectPrefix ? "..." : "") + "\", got \"" + Line +
            "\"");
    Played();
  }
  // After the script the client may only close.
  while (Open && ReadLine(Conn, Pending, Raw)) {
    Line = Raw.substr(0, Raw.find_last_not_of("\r\n") + 1);
    Keep();
    Fault("unexpected line \"" + Line + "\"");
  }
}

std::string TScriptServer::Finish(std::chrono::milliseconds Limit) {
  std::unique_lock Guard(FLock);
  if (!FEndedSignal.wait_for(Guard, Limit, [this] { return FEnded; })) {
    FErrors += "the conversation did not end in time\n";
    FEnded = true; // stops a server that still waits for its client
    if (FConn >= 0)
      ::shutdown(FConn, SHUT_RDWR);
  }
  Guard.unlock();
  if (FThread.joinable())
    FThread.join();
  if (FListen >= 0) {
    ::close(FListen);
    FListen = -1;
  }
  Guard.lock();
  return MismatchesLocked();
}

std::string TScriptServer::Mismatches() const {
  std::lock_guard Guard(FLock);
  return MismatchesLocked();
}

std::string TScriptServer::MismatchesLocked() const {
  if (FStopped || FPlayed >= FScript.size())
    return FErrors;
  return FErrors + "the script stopped at step " + std::to_string(FPlayed + 1) + " of " +
         std::to_string(FScript.size()) + ": " + Describe(FScript[FPlayed]) + "\n";
}

std::vector<std::string> TScriptServer::Received() const {
  std::lock_guard Guard(FLock);
  return FReceived;
}

std::vector<std::vector<std::string>> TScriptServer::Captured() const {
  std::lock_guard Guard(FLock);
  return FCaptured;
}

} // namespace tarvo::test
