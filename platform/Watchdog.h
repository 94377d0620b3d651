// A watchdog thread that ends the process once a deadline passes: the
// last word on a peer that stops sending (a phone's body, a stalled web
// server's pipe) where no read of our own can be given a time limit.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace tarvo {

/// Ends the process (Application().EndProcess(0)) when it is armed and its
/// deadline passes. Armed, disarmed and re-armed from any thread; it
/// checks every Poll. Destroying it stops the thread and ends nothing.
class TWatchdog {
public:
  /// BeforeEnd runs on the watchdog's thread just before the process ends
  /// (what must not outlive the process, such as temporary files); it must
  /// not throw.
  explicit TWatchdog(std::chrono::milliseconds Poll, std::function<void()> BeforeEnd = {});
  ~TWatchdog();
  TWatchdog(const TWatchdog &) = delete;
  TWatchdog &operator=(const TWatchdog &) = delete;

  /// The deadline: now plus Timeout.
  void Arm(std::chrono::milliseconds Timeout);
  /// No deadline until the next Arm.
  void Disarm();

private:
  using TClock = std::chrono::steady_clock;
  void Run();

  const std::chrono::milliseconds FPoll;
  const std::function<void()> FBeforeEnd;
  std::atomic<bool> FStop{false};
  std::atomic<TClock::rep> FDeadline{0}; ///< 0: disarmed
  std::thread FThread;                   // last: starts after the rest exists
};

} // namespace tarvo
