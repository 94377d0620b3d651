// The resident server: one copy of the program stays running and serves
// the requests of short-lived CGI processes, which relay them through files
// in a private work folder beside the program.
//
// Files, all named ServerBaseName() (B) followed by a suffix; R is one
// request's prefix, B + the client's address + "_" + a hexadecimal number:
//   B + "s"        marker: exists while the server runs, holds its process
//                  id, its date is refreshed every 5 s; deleting it stops
//                  the server
//   R + "_TMP"     request being written by the client
//   R + "_REQ"     complete request: variable lines (CR LF each), an empty
//                  line, then CONTENT_LENGTH bytes of body
//   R + "_cnf"     request claimed by the server (renamed, so that a
//                  request is claimed once)
//   R + "_ind"     response being written by the server
//   R + "_rsp"     complete response: the bytes of the request cycle's output
// The two sides name the files in different letter cases ("s" and "S",
// "_REQ" and "_req"); every name is matched ignoring case.
//
// The work folder is created owner-only (0700) and every file in it 0600:
// the files hold passwords and mail.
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

namespace tarvo {

/// The time limits of the file protocol. The defaults are the engine's
/// constants; the environment of the process may change each (whole
/// seconds): TARVO_SERVER_STALE_SECONDS, TARVO_SERVER_REPLY_SECONDS,
/// TARVO_SERVER_LEFTOVER_SECONDS, TARVO_SERVER_WRITE_SECONDS.
struct TServerLimits {
  /// A client removes this program's request and response files older
  /// than this before it writes its own.
  std::chrono::milliseconds Stale;
  /// How long a client waits for its response.
  std::chrono::milliseconds Reply;
  /// Files of any program in the work folder older than this are removed.
  std::chrono::milliseconds Leftover;
  /// Writing one piece of a request (the variables, a block of the body)
  /// may take this long; then the client ends at once.
  std::chrono::milliseconds Write;
  /// How long a client that started the server waits for its marker
  /// before it serves its request itself.
  std::chrono::milliseconds Launch;
  /// Requests that may wait at once; the next client is refused.
  int MaxClients;
};
/// The limits of this process (read from the environment on first use).
TServerLimits &ServerLimits();

/// This process has become the resident server.
bool ServerStarted();
/// The server's marker file as it exists (its name in the case found), or
/// nothing.
std::optional<std::string> ServerMarker();
/// Process id recorded in the marker, when there is one.
std::optional<pid_t> ServerProcessId();
/// A process with this id exists.
bool ProcessAlive(pid_t Pid);

/// Path of the existing file whose name equals Path's ignoring case (Path
/// itself when it exists as given), or nothing.
std::optional<std::string> FindFileNoCase(const std::string &Path);

/// Deletes every file matching Pattern (a folder and a mask with "*" and
/// "?", case ignored) dated before Limit, each tried up to 11 times 50 ms
/// apart. A Limit of now plus a day deletes every match. A file that a
/// server holds open while it serves its request stays, whatever its date.
void DeleteOldFiles(const std::string &Pattern, TFileTime Limit);
/// Opens Name with Mode (fmOpenRead, fmOpenWrite, fmOpenReadWrite or
/// fmCreate; a created file is 0600); on failure waits 500 ms and tries
/// again, Tries attempts in all, then raises the last failure. Reads at
/// the end of the file return -1, so that an engine reading a body that is
/// shorter than announced stops there instead of waiting.
std::unique_ptr<THandleStream> OpenFileRetry(const std::string &Name, unsigned Mode, int Tries);

/// What a client needs to answer a request by itself the way its server
/// would: the server's engine settings that shape a refusal or a busy
/// card. The server publishes them when it starts; a client reads them
/// before it relays.
struct TClientSettings {
  /// AutoReadLimit: a body above it (when above 0) is refused by the
  /// client, which then writes no request file.
  std::int64_t BodyLimit = 0;
  /// ResponseCharset and AutoContentType of the responses.
  std::string Charset;
  std::string ContentType = "text/html";
};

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

/// Another server of this program already holds the work folder.
class EServerBusy : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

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
