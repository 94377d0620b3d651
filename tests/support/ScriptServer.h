// A scripted line server for protocol tests: it accepts one connection on
// 127.0.0.1 and an ephemeral port and plays a script of steps against it on
// its own thread: send these bytes, expect this exact line, close. It knows
// no protocol; a test writes the conversation it wants to see.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvo::test {

struct TScriptStep {
  enum TKind { Send, Expect, Close, Pause };
  TKind Kind;
  std::string Text; // bytes to send, or the line expected (without CR LF)
};

/// Sends Bytes as they are (write the CR LF into them).
inline TScriptStep Send(std::string Bytes) {
  return {TScriptStep::Send, std::move(Bytes)};
}
/// Reads one line ending in CR LF and requires it to equal Line.
inline TScriptStep Expect(std::string Line) {
  return {TScriptStep::Expect, std::move(Line)};
}
/// Closes the connection (the rest of the script is not played).
inline TScriptStep Close() {
  return {TScriptStep::Close, {}};
}
/// Does nothing for a while (a slow or silent server).
inline TScriptStep Pause(std::chrono::milliseconds Time) {
  return {TScriptStep::Pause, std::to_string(Time.count())};
}

class TScriptServer {
public:
  /// Starts listening at once; the script begins when a client connects.
  explicit TScriptServer(std::vector<TScriptStep> Script);
  /// Ends the conversation (see Finish) and stops the thread.
  ~TScriptServer();
  TScriptServer(const TScriptServer &) = delete;
  TScriptServer &operator=(const TScriptServer &) = delete;

  /// The port, as decimal text.
  std::string Port() const { return std::to_string(FPort); }

  /// Waits up to Limit for the script to end and the client to close (a
  /// script without Close keeps reading until then; every line read after
  /// the script is an error), then cuts the connection. Returns the
  /// mismatches found, one a line: empty when the client said exactly what
  /// the script expected.
  std::string Finish(std::chrono::milliseconds Limit = std::chrono::seconds(10));

  /// Every line the client sent so far.
  std::vector<std::string> Received() const;

private:
  void Run();
  void Fault(const std::string &Text);

  std::vector<TScriptStep> FScript;
  int FListen = -1;
  int FConn = -1;
  unsigned short FPort = 0;
  bool FEnded = false;
  mutable std::mutex FLock;
  std::condition_variable FEndedSignal;
  std::vector<std::string> FReceived;
  std::string FErrors;
  std::thread FThread;
};

} // namespace tarvo::test
