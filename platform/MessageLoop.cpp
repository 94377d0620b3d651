#include "platform/MessageLoop.h"

#include <exception>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include "platform/Application.h"

namespace tarvo {

TMessageLoop::TMessageLoop() = default;
TMessageLoop::~TMessageLoop() = default;

TMessageLoop &TMessageLoop::Current() {
  thread_local TMessageLoop Loop;
  return Loop;
}

void TMessageLoop::Post(std::function<void()> Handler) {
  asio::post(FContext, [H = std::move(Handler)] {
    // A handler's exception must not unwind the loop: the application hears
    // of it and the loop goes on.
    try {
      H();
    } catch (...) {
      Application().HandleException(std::current_exception());
    }
  });
}

bool TMessageLoop::Dispatch(std::size_t (asio::io_context::*Step)()) {
  if (FContext.stopped())
    FContext.restart();
  for (;;) {
    try {
      return (FContext.*Step)() > 0;
    } catch (...) {
      // Completion handlers of sockets and timers are run by asio directly;
      // the same rule applies to them.
      Application().HandleException(std::current_exception());
      return true;
    }
  }
}

std::size_t TMessageLoop::ProcessMessages() {
  std::size_t Ran = 0;
  while (Dispatch(&asio::io_context::poll_one))
    ++Ran;
  return Ran;
}

bool TMessageLoop::WaitMessage() {
  return Dispatch(&asio::io_context::run_one);
}

bool TMessageLoop::WaitMessageFor(std::chrono::milliseconds Timeout) {
  if (FContext.stopped())
    FContext.restart();
  try {
    return FContext.run_one_for(Timeout) > 0;
  } catch (...) {
    Application().HandleException(std::current_exception());
    return true;
  }
}

std::shared_ptr<void> TMessageLoop::KeepAlive() {
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  return std::make_shared<Guard>(FContext.get_executor());
}

} // namespace tarvo
