/*
 * Drives the calling thread's message loop by hand and checks what runs, when and in which order,
 * then checks the application's hooks for exceptions and process end. Handlers run inside
 * ProcessMessages or WaitMessage, not inside Post. Application() is shared by the tests, so each
 * one that sets a hook clears it again.
 */
#include "platform/MessageLoop.h"

#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>

#include "platform/Application.h"

namespace tarvo {
namespace {

TEST(MessageLoop, PostedHandlersRunOnlyWhenProcessedInOrder) {
  auto &Loop = TMessageLoop::Current();
  std::vector<int> Ran;
  Loop.Post([&] { Ran.push_back(1); });
  Loop.Post([&] { Ran.push_back(2); });
  EXPECT_TRUE(Ran.empty());
  EXPECT_EQ(Loop.ProcessMessages(), 2u);
  EXPECT_EQ(Ran, (std::vector<int>{1, 2}));
  EXPECT_EQ(Loop.ProcessMessages(), 0u);
}

TEST(MessageLoop, WaitMessageSleepsUntilATimerFiresAndReturnsAtOnceWhenIdle) {
  auto &Loop = TMessageLoop::Current();
  // With no work outstanding there is nothing to wait for, so the call returns false instead of
  // blocking; the pending timer below makes it block.
  EXPECT_FALSE(Loop.WaitMessage());
  bool Fired = false;
  asio::steady_timer T(Loop.Context(), std::chrono::milliseconds(20));
  T.async_wait([&](std::error_code) { Fired = true; });
  EXPECT_TRUE(Loop.WaitMessage());
  EXPECT_TRUE(Fired);
}

TEST(MessageLoop, EachThreadHasItsOwnLoop) {
  TMessageLoop *Main = &TMessageLoop::Current();
  TMessageLoop *Other = nullptr;
  std::thread([&] { Other = &TMessageLoop::Current(); }).join();
  EXPECT_NE(Main, Other);
}

TEST(MessageLoop, AHandlersExceptionReachesTheApplicationAndTheLoopGoesOn) {
  std::string Seen;
  Application().OnException = [&](std::exception_ptr E) {
    try {
      std::rethrow_exception(E);
    } catch (const std::exception &Ex) {
      Seen = Ex.what();
    }
  };
  auto &Loop = TMessageLoop::Current();
  bool After = false;
  Loop.Post([] { throw std::runtime_error("boom"); });
  Loop.Post([&] { After = true; });
  Loop.ProcessMessages();
  // The hook refers to the local Seen, so it must not outlive this test.
  Application().OnException = nullptr;
  EXPECT_EQ(Seen, "boom");
  EXPECT_TRUE(After);
}

TEST(Application, EndProcessGoesThroughTheObservableHook) {
  struct Ended {
    int Code;
  };
  // Throwing from the hook leaves EndProcess by the exception, so the test program itself keeps
  // running.
  Application().OnEndProcess = [](int Code) { throw Ended{Code}; };
  try {
    Application().EndProcess(3);
  } catch (const Ended &E) {
    EXPECT_EQ(E.Code, 3);
  }
  Application().OnEndProcess = nullptr;
}

} // namespace
} // namespace tarvo
