// FastCGI: the adapter that serves the requests a web server (nginx,
// lighttpd's mod_fastcgi, Apache's mod_proxy_fcgi) sends over a FastCGI
// socket, through libfcgi's FCGX_ interface, on several request threads of
// one long-lived process. Each request runs the engine's usual cycle with
// the request's own streams and variables.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/HttpEng.h"
#include "platform/Classes.h"

namespace tarvo {

/// The FastCGI adapter: one engine, any number of request threads.
class TFcgiEngine : public THttpEngine {
public:
  explicit TFcgiEngine(TComponent *AOwner);
  ~TFcgiEngine() override;

  /// Serves requests from the listening socket ListenFd (FastCGI's own
  /// standard input, as spawn-fcgi and systemd pass it, or one opened by
  /// OpenListenSocket) on Threads threads, until Stop; then returns once
  /// every request in hand is answered.
  void Serve(int ListenFd, int Threads);
  /// Asks Serve to stop: no request is accepted after this, the ones being
  /// served finish. Safe from any thread.
  void Stop();

  /// A status line becomes the "Status:" header FastCGI responders send;
  /// any other line is Name: Value (Name alone when Value is empty).
  void SendHeaderLine(const std::string &Name, const std::string &Value) override;
  void EndHeaders() override;

  /// The listening socket for Address: "host:port", ":port" or a socket
  /// path; throws EHttpEngineError naming the address when it cannot be
  /// opened.
  static int OpenListenSocket(const std::string &Address, int Backlog);
  /// Whether the process's standard input is a listening socket (the
  /// web server or a socket activator started it).
  static bool StandardInputListens();

private:
  void RequestThread(int ListenFd);
  std::atomic<bool> FStopping{false};
  int FListenFd = -1;
};

} // namespace tarvo
