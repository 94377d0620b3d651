// The application object: title, the handler of exceptions nobody caught,
// the main message loop, and the one way the process ends.
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace tarvo {

class TApplication {
public:
  void Initialize() { FTerminated = false; }
  const std::string &Title() const { return FTitle; }
  void SetTitle(std::string Value) { FTitle = std::move(Value); }

  /// Receives every exception that escaped an event handler run by a
  /// message loop. Unassigned: the message is written to standard error.
  std::function<void(std::exception_ptr)> OnException;
  void HandleException(const std::exception_ptr &E);

  /// Runs the calling thread's message loop until Terminate is called.
  void Run();
  void ProcessMessages();
  void Terminate() { FTerminated = true; }
  bool Terminated() const { return FTerminated; }

  /// Ends the process at once with ExitCode. Every path of the system that
  /// ends the process goes through here. Tests install a hook that records
  /// the call and throws, so that the request can run in-process; the hook
  /// must not return (if it does, the process ends anyway).
  [[noreturn]] void EndProcess(int ExitCode);
  std::function<void(int ExitCode)> OnEndProcess;

private:
  std::string FTitle;
  bool FTerminated = false;
};

/// The process's application object.
TApplication &Application();

} // namespace tarvo
