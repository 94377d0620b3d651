// The resident server: one copy of the program stays running and serves
// the requests of short-lived CGI processes, which relay them through files
// in a private work folder beside the program (the file protocol is
// ServerFiles). This unit holds the two sides' loops: the server's, which
// claims and serves each request, and the client's, which hands its request
// over and waits for the response; the console forms; the start of a
// server; and the server's threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <sys/types.h>

#include "hosting/CGISEng.h"
#include "hosting/ServerFiles.h"

namespace tarvo {

/// This process has become the resident server.
bool ServerStarted();
/// The server's first step: marks this process as the server, creates the
/// private work folder, publishes Settings for the clients, removes what
/// dead clients and a dead server left there (the requests of clients that
/// still wait stay, to be served), and writes the marker with this
/// process's id. Raises EServerBusy when another server of the program
/// holds the folder.
void ServerInit(const TClientSettings &Settings = {});
/// The server: ServerInit, then serves each request file that appears
/// (on this thread in ServerMode, on a thread of its own in
/// ServerThreadMode) until the marker disappears or SIGTERM, SIGINT or
/// SIGHUP arrives; then removes its files and ends the process.
[[noreturn]] void ServerLoop(THttpCGIEngine &Engine);
/// Serves the claimed request R + "_cnf" through Engine.RunCGIRequest into
/// R + "_rsp". A file without its empty line is left unserved. A failure
/// deletes the marker (the server stops) and is raised again.
void ServeFile(THttpCGIEngine &Engine, const std::string &R);

/// The client: writes this process's request for the live server, holding
/// its request file for as long as it lives, waits for the response,
/// copies it to Output, removes its files and ends the process. A body
/// over the server's AutoReadLimit is refused here, before anything is
/// written, with the engine's own refusal. When ServerMaxClients requests
/// wait already ("Server mode - Too many clients"), no response comes in
/// ServerLimits().Reply, the server is gone, or anything fails, the
/// reason is logged and the phone gets the engine's error card saying the
/// server is busy (in the gateway's Portuguese); the server and its
/// marker are left as they are.
[[noreturn]] void ForwardToServer(std::unique_ptr<TStream> Input, std::unique_ptr<TStream> Output,
                                  std::unique_ptr<TStringList> Variables);

/// A process that serves its own request because the server whose marker
/// it found is dead removes the requests that server's dead clients left
/// (their queries hold passwords): no later server start need come for
/// them to go. The marker stays for the next server to replace. Nothing
/// happens when there is no marker.
void SweepAfterDeadServer();

/// Console program started as the server: takes one waiting request and
/// returns its streams and variables, for RunConsoleRequest to serve.
void ServerSetupConsole(std::unique_ptr<TStream> &Input, std::unique_ptr<TStream> &Output,
                        std::unique_ptr<TStringList> &Variables);
/// Console program while a console server runs: hands it the request (its
/// prefix begins with "DEBUG_"), waits, copies the response, ends.
[[noreturn]] void ForwardToServerConsole(std::unique_ptr<TStream> Input, std::unique_ptr<TStream> Output,
                                         std::unique_ptr<TStringList> Variables);

/// Starts this program as the server ("$$START_SERVER X"), detached, with
/// the environment minus the request's own variables, then waits at least
/// Wait and at most ServerLimits().Launch for its marker. True when a
/// server is alive then.
bool LaunchServer(std::chrono::milliseconds Wait);

/// End of the program: a windowed server removes every file of the
/// program in the work folder and the files named as the program followed
/// by "_"; a console server removes its marker.
void FinishServerMode();

/// Server side: every 5 s refreshes the marker's date; ends the process
/// when the marker is gone, once the server loop has finished or, with
/// LetRequestsFinish (ServerThreadMode), after ServerLimits().Write at
/// most. Frees itself when it ends.
class TServerTickThread {
public:
  static void Start(bool LetRequestsFinish);

private:
  void Execute(bool LetRequestsFinish);
};

/// Server side, ServerThreadMode: serves one claimed request on a thread
/// of its own and frees itself. A server that stops waits for its request
/// threads, ServerLimits().Write at most, before it ends.
class TCGIRequestThread {
public:
  static void Start(THttpCGIEngine &Engine, std::string R);
  /// The request thread running on the calling thread, or null.
  static TCGIRequestThread *Current();
  const std::string &Prefix() const { return FPrefix; }

private:
  TCGIRequestThread(THttpCGIEngine &Engine, std::string R) : FEngine(Engine), FPrefix(std::move(R)) {}
  void Execute();
  THttpCGIEngine &FEngine;
  std::string FPrefix;
};

} // namespace tarvo
