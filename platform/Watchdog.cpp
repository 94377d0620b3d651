/*
 * Polls an atomic deadline on its own thread and, once the steady clock passes it, runs the hook
 * and ends the process; destruction raises the stop flag and joins.
 */
#include "platform/Watchdog.h"

#include "platform/Application.h"
#include "platform/SysUtils.h"

namespace tarvo {

TWatchdog::TWatchdog(std::chrono::milliseconds Poll, std::function<void()> BeforeEnd)
    : FPoll(Poll), FBeforeEnd(std::move(BeforeEnd)), FThread([this] { Run(); }) {}

TWatchdog::~TWatchdog() {
  FStop = true;
  if (FThread.joinable())
    FThread.join();
}

void TWatchdog::Arm(std::chrono::milliseconds Timeout) {
  FDeadline = (TClock::now() + Timeout).time_since_epoch().count();
}

void TWatchdog::Disarm() {
  FDeadline = 0;
}

void TWatchdog::Run() {
  while (!FStop) {
    // Both tests use one load: a Disarm between two loads would leave 0, which the clock exceeds
    // at once.
    const auto Deadline = FDeadline.load();
    if (Deadline > 0 && TClock::now().time_since_epoch().count() > Deadline)
      break;
    Sleep(FPoll);
  }
  if (FStop)
    return;
  if (FBeforeEnd)
    FBeforeEnd();
  try {
    Application().EndProcess(0);
  } catch (...) {
    // Only a test's hook returns here; the thread ends as the process would.
  }
}

} // namespace tarvo
