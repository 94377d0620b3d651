// The per-thread message loop. Socket events, posted notifications and
// timers of a thread all arrive through its loop; a thread that waits for a
// component to finish pumps it instead of blocking elsewhere.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <asio/io_context.hpp>

namespace tarvo {

class TMessageLoop {
public:
  TMessageLoop();
  ~TMessageLoop();
  TMessageLoop(const TMessageLoop &) = delete;
  TMessageLoop &operator=(const TMessageLoop &) = delete;

  /// The loop of the calling thread, created on first use.
  static TMessageLoop &Current();

  /// Everything asynchronous on this thread is bound to this context.
  asio::io_context &Context() { return FContext; }

  /// Queues Handler to run from this loop (never from inside Post).
  void Post(std::function<void()> Handler);

  /// Runs every handler that is ready now; never blocks. Returns how many ran.
  std::size_t ProcessMessages();

  /// Blocks until one handler has run, then runs it. Returns false at once
  /// when nothing is pending or outstanding (so a wait could never end).
  bool WaitMessage();

  /// Like WaitMessage, but gives up after Timeout; false when nothing ran.
  bool WaitMessageFor(std::chrono::milliseconds Timeout);

  /// Keeps the loop waitable while nothing is outstanding (a server loop
  /// waiting for posted work from other threads). Released by the returned
  /// handle's destruction.
  std::shared_ptr<void> KeepAlive();

private:
  bool Dispatch(std::size_t (asio::io_context::*Step)());
  asio::io_context FContext;
};

} // namespace tarvo
