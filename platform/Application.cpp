/*
 * Runs the calling thread's message loop until termination is requested, and passes uncaught
 * exceptions to a hook or else to standard error.
 */
#include "platform/Application.h"

#include <cstdio>
#include <unistd.h>

#include "platform/MessageLoop.h"

namespace tarvo {

TApplication &Application() {
  static TApplication App;
  return App;
}

void TApplication::HandleException(const std::exception_ptr &E) {
  if (OnException) {
    OnException(E);
    return;
  }
  try {
    std::rethrow_exception(E);
  } catch (const std::exception &Ex) {
    std::fprintf(stderr, "%s: %s\n", FTitle.c_str(), Ex.what());
  } catch (...) {
    std::fprintf(stderr, "%s: unknown exception\n", FTitle.c_str());
  }
}

void TApplication::Run() {
  auto &Loop = TMessageLoop::Current();
  auto Alive = Loop.KeepAlive();
  // The flag is tested only between WaitMessage calls, so Terminate takes effect once the current
  // call returns.
  while (!FTerminated)
    Loop.WaitMessage();
}

void TApplication::ProcessMessages() {
  TMessageLoop::Current().ProcessMessages();
}

void TApplication::EndProcess(int ExitCode) {
  if (OnEndProcess)
    OnEndProcess(ExitCode);
  // _exit does not flush stdio buffers, so they are flushed here.
  std::fflush(nullptr);
  ::_exit(ExitCode);
}

} // namespace tarvo
