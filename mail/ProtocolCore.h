// What the POP3 and SMTP clients share besides their line channel: the
// codes they end requests with, the once-only request-done posted through
// the loop, the runner of their high-level series, and the traced state
// change. Private to mail/; each client keeps its own reply classifier and
// per-state handlers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/Classes.h"

namespace tarvo {

class TMessageLoop;

namespace mail {

/// Request-done codes of the clients' own, besides the server's reply codes
/// and the socket's error codes.
inline constexpr std::uint16_t CodeRefused = 500;  ///< a negative reply, or one without a code
inline constexpr std::uint16_t CodeAborted = 426;  ///< a series stopped by Abort
inline constexpr std::uint16_t CodeClosed = 10004; ///< the connection closed in the middle
/// The server did not answer within the response limit; the client dropped
/// the connection.
inline constexpr std::uint16_t CodeTimedOut = 10060;
/// A reply ran past the bound its request set; the client stopped reading
/// it and dropped the connection.
inline constexpr std::uint16_t CodeTooLong = 10055;

/// The reply a client makes up for a socket error: Prefix ("-ERR ", "500 "),
/// the platform's text for Code, and " (Winsock error #" Code ")".
std::string SocketErrorText(std::string_view Prefix, int Code);

/// The reply a client makes up for a TLS failure: Prefix, the platform's
/// text for Code, ": " Detail, and " (TLS error #" Code ")".
std::string TlsErrorText(std::string_view Prefix, int Code, std::string_view Detail);

/// The end of one request: reported once, and delivered later from the
/// thread's message loop, never to an owner that is gone by then.
class TRequestDone {
public:
  TRequestDone();
  ~TRequestDone();
  TRequestDone(const TRequestDone &) = delete;
  TRequestDone &operator=(const TRequestDone &) = delete;

  /// A new request (or step) starts: it may be reported again.
  void Begin() { FReported = false; }
  bool Reported() const { return FReported; }
  /// Marks the request reported; false when it already was.
  bool Claim() {
    if (FReported)
      return false;
    FReported = true;
    return true;
  }
  /// Queues Deliver on the loop of the thread that made this object; it is
  /// dropped when this object (and so its owner) is destroyed first.
  void Post(std::function<void()> Deliver);
  /// Expires with this object: a handler that may have destroyed the owner
  /// looks here before touching it again.
  std::weak_ptr<int> Watch() const { return FAlive; }

private:
  TMessageLoop &FLoop;
  std::shared_ptr<int> FAlive;
  bool FReported = false;
};

/// The limit on a server's silence. Armed when a command goes out (or a
/// connection starts), it runs until the request ends; should it pass
/// first, Expired runs from the thread's loop. A limit of zero never
/// expires. Nothing runs once this object (and so its owner) is gone.
class TResponseTimer {
public:
  explicit TResponseTimer(std::function<void()> Expired);
  ~TResponseTimer();
  TResponseTimer(const TResponseTimer &) = delete;
  TResponseTimer &operator=(const TResponseTimer &) = delete;

  void SetLimit(std::chrono::milliseconds Limit) { FLimit = Limit; }
  std::chrono::milliseconds Limit() const { return FLimit; }
  /// Starts the limit again from now.
  void Arm();
  void Stop();

private:
  struct TImpl;
  std::shared_ptr<TImpl> FImpl;
  std::function<void()> FExpired;
  std::chrono::milliseconds FLimit{0};
};

/// The steps of a high-level series: a set of step bits run in the fixed
/// order of a table. After a failure nothing more runs, except a Quit step
/// when the step that failed was not Quit.
template <class TOwner> class TSeriesRunner {
public:
  struct TStep {
    unsigned Bit;
    void (TOwner::*Run)();
  };

  void Start(unsigned Steps) {
    FSet = Steps;
    FLast = 0;
  }
  /// The step that ran last (0 before the first).
  unsigned Last() const { return FLast; }
  /// The step that ran last failed: drops what remains but a Quit step.
  void Failed(unsigned QuitBit) { FSet = FLast != QuitBit ? (FSet & QuitBit) : 0; }
  /// Replaces the remaining steps.
  void Replace(unsigned Steps) { FSet = Steps; }
  /// The next step in table order, taken out of the set; nullptr when none
  /// remains.
  const TStep *Next(std::span<const TStep> Table) {
    for (const TStep &S : Table)
      if (FSet & S.Bit) {
        FSet &= ~S.Bit;
        FLast = S.Bit;
        return &S;
      }
    return nullptr;
  }

private:
  unsigned FSet = 0;
  unsigned FLast = 0;
};

/// Raises the thread's state-trace hook, if one is installed.
void TraceStateChange(TObject *Client, std::string_view From, std::string_view To);

/// Stores To in State and, when it changed, traces the change by the names
/// of Names (indexed by the state's value) to the thread's state-trace hook
/// and returns true.
template <class TState, std::size_t N>
bool ChangeState(TObject *Client, TState &State, TState To, const std::string_view (&Names)[N]) {
  if (State == To)
    return false;
  const TState From = State;
  State = To;
  auto Name = [&](TState S) {
    const auto I = static_cast<std::size_t>(S);
    return I < N ? Names[I] : std::string_view("?");
  };
  TraceStateChange(Client, Name(From), Name(To));
  return true;
}

} // namespace mail
} // namespace tarvo
