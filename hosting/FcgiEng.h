// FastCGI: the adapter that serves the requests a web server (nginx,
// lighttpd's mod_fastcgi, Apache's mod_proxy_fcgi) sends over a FastCGI
// socket, through libfcgi's FCGX_ interface. A long-lived process runs one
// adapter on each of its request threads, all accepting on the same
// socket; each request runs the engine's usual cycle with the request's own
// streams and variables.
#pragma once

#include <string>

#include "engine/HttpEng.h"
#include "platform/Classes.h"

namespace tarvo {

/// The FastCGI adapter of one request thread.
class TFcgiEngine : public THttpEngine {
public:
  explicit TFcgiEngine(TComponent *AOwner);
  ~TFcgiEngine() override;

  /// Serves requests from the listening socket ListenFd (FastCGI's own
  /// standard input, as spawn-fcgi and systemd pass it, or one opened by
  /// OpenListenSocket) on the calling thread, one after another, until
  /// StopAll; returns once the request in hand is answered. Any number of
  /// threads may serve the same socket, each with its own adapter.
  void Serve(int ListenFd);
  /// Stops every Serve on ListenFd: no request is accepted after this, the
  /// ones being served finish. Safe from any thread.
  static void StopAll(int ListenFd);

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
};

} // namespace tarvo
