#include "tests/support/ScriptServer.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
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
  Finish(std::chrono::seconds(2));
}

void TScriptServer::Fault(const std::string &Text) {
  std::lock_guard Guard(FLock);
  FErrors += Text + "\n";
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
      break;
    }
  }
  {
    std::lock_guard Guard(FLock);
    FConn = Conn;
  }
  if (Conn >= 0) {
    std::string Pending, Raw;
    bool Open = true;
    for (const auto &Step : FScript) {
      if (Step.Kind == TScriptStep::Close) {
        Open = false;
        break;
      }
      if (Step.Kind == TScriptStep::Pause) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(Step.Text)));
        continue;
      }
      if (Step.Kind == TScriptStep::Send) {
        if (!SendAll(Conn, Step.Text)) {
          Fault("could not send " + Step.Text.substr(0, 40));
          break;
        }
        continue;
      }
      if (!ReadLine(Conn, Pending, Raw)) {
        Fault("connection ended, expected \"" + Step.Text + "\"");
        Open = false;
        break;
      }
      std::string Line = Raw.substr(0, Raw.size() - 1);
      if (!Line.empty() && Line.back() == '\r')
        Line.pop_back();
      else
        Fault("line without CR LF: \"" + Line + "\"");
      {
        std::lock_guard Guard(FLock);
        FReceived.push_back(Line);
      }
      if (Line != Step.Text)
        Fault("expected \"" + Step.Text + "\", got \"" + Line + "\"");
    }
    // After the script the client may only close.
    while (Open && ReadLine(Conn, Pending, Raw)) {
      std::string Line = Raw.substr(0, Raw.find_last_not_of("\r\n") + 1);
      {
        std::lock_guard Guard(FLock);
        FReceived.push_back(Line);
      }
      Fault("unexpected line \"" + Line + "\"");
    }
    std::lock_guard Guard(FLock);
    ::close(Conn);
    FConn = -1;
  }
  std::lock_guard Guard(FLock);
  FEnded = true;
  FEndedSignal.notify_all();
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
  return FErrors;
}

std::vector<std::string> TScriptServer::Received() const {
  std::lock_guard Guard(FLock);
  return FReceived;
}

} // namespace tarvo::test
