// A scripted line server for protocol tests: it accepts one connection on
// 127.0.0.1 and an ephemeral port and plays a script of steps against it on
// its own thread: send these bytes, expect this line, keep the lines of a
// message, close. It knows no protocol; a test writes the conversation it
// wants to see.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvo::test {

struct TScriptStep {
  enum TKind { Send, Expect, ExpectPrefix, Capture, Close, Pause };
  TKind Kind;
  /// Bytes to send, the line (or its start) expected, or the line that ends
  /// a captured message.
  std::string Text;
  std::chrono::milliseconds Time{0}; // for Pause
};

/// Sends Bytes as they are (write the CR LF into them).
inline TScriptStep Send(std::string Bytes) {
  return {TScriptStep::Send, std::move(Bytes)};
}
/// Reads one line ending in CR LF and requires it to equal Line.
inline TScriptStep Expect(std::string Line) {
  return {TScriptStep::Expect, std::move(Line)};
}
/// Reads one line ending in CR LF and requires it to start with Prefix (an
/// empty Prefix takes any line).
inline TScriptStep ExpectPrefix(std::string Prefix) {
  return {TScriptStep::ExpectPrefix, std::move(Prefix)};
}
/// Reads lines ending in CR LF up to the line End and keeps them, as sent
/// and without End, as one message (see Captured). End itself stays unread,
/// for the next step to expect.
inline TScriptStep Capture(std::string End) {
  return {TScriptStep::Capture, std::move(End)};
}
/// Closes the connection (the rest of the script is not played).
inline TScriptStep Close() {
  return {TScriptStep::Close, {}};
}
/// Does nothing for a while (a slow or silent server).
inline TScriptStep Pause(std::chrono::milliseconds Time) {
  return {TScriptStep::Pause, {}, Time};
}

class TScriptServer {
public:
  /// Starts listening at once; the script begins when a client connects.
  explicit TScriptServer(std::vector<TScriptStep> Script);
  /// Ends the conversation (see Finish; at once when no client came) and
  /// stops the thread.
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

  /// The mismatches found so far, one a line, without waiting: empty when
  /// the script has been played to its end (or to its Close) and the client
  /// said exactly what it expected. A step that sends or closes counts as
  /// played as soon as it starts, so a client that has seen the last reply
  /// finds the script played.
  std::string Mismatches() const;

  /// Every line the client sent so far, captured message lines included.
  std::vector<std::string> Received() const;

  /// The messages kept by Capture steps, one line per element.
  std::vector<std::vector<std::string>> Captured() const;

private:
  void Run();
  void Play(int Conn);
  void Fault(const std::string &Text);
  void Played();
  void Stopped();
  std::string MismatchesLocked() const;

  std::vector<TScriptStep> FScript;
  int FListen = -1;
  int FConn = -1;
  unsigned short FPort = 0;
  bool FAccepted = false;
  bool FEnded = false;
  bool FStopped = false;   // the script broke off (Close or a fault)
  std::size_t FPlayed = 0; // steps played so far
  mutable std::mutex FLock;
  std::condition_variable FEndedSignal;
  std::vector<std::string> FReceived;
  std::vector<std::vector<std::string>> FCaptured;
  std::string FErrors;
  std::thread FThread;
};

} // namespace tarvo::test
