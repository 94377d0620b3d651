// Standard CGI: the adapter that serves one request from the process's
// environment, standard input and standard output, the header writer that
// every CGI-style adapter shares, and the tests that choose an adapter.
#pragma once

#include <memory>
#include <string>

#include "engine/HttpEng.h"
#include "hosting/ServerFiles.h"
#include "platform/Classes.h"

namespace tarvo {

/// Base of the CGI-style adapters: writes header lines the way a CGI
/// program hands them to its web server, and ends the process after its
/// request.
class THttpCGIEngine : public THttpEngine {
public:
  explicit THttpCGIEngine(TComponent *AOwner);

  bool IsCGIEngine() const override { return true; }
  /// When true (the default), a CGI process ends once its request is done.
  bool CGIAutoTerminate() const override { return FCGIAutoTerminate; }
  void SetCGIAutoTerminate(bool Value) { FCGIAutoTerminate = Value; }

  /// Serves one request. Input, Output and Variables come from a host that
  /// passes its own; all three null means the process's standard input,
  /// standard output and environment.
  virtual void RunCGIRequest(std::unique_ptr<TStream> Input, std::unique_ptr<TStream> Output,
                             std::unique_ptr<TStringList> Variables) = 0;

  /// Writes one header line, CR LF ended, to the request's output. A
  /// status line ("HTTP/1.1 302 Found", empty Value) becomes
  /// "Status: 302 Found" for servers that take that header
  /// (ServerTakesStatusHeader of SERVER_SOFTWARE) and goes out unchanged
  /// to the others. An empty Value writes Name alone. Nothing is written
  /// without an output stream.
  void SendHeaderLine(const std::string &Name, const std::string &Value) override;
  /// Writes the empty line that ends the header block.
  void EndHeaders() override;
  /// Finishes the request; then, in a windowed program in NormalMode with
  /// CGIAutoTerminate, ends the process (EndRequest).
  void FinishRequest() override;

private:
  bool FCGIAutoTerminate = true;
};

/// The standard CGI adapter.
class TCGIStdEngine : public THttpCGIEngine {
public:
  explicit TCGIStdEngine(TComponent *AOwner);

  /// With Output given (a host's own streams): serves exactly those.
  /// Otherwise serves the process's request: StandardInput, StandardOutput
  /// and EnvironmentList(). Outside NormalMode, with no server alive, it
  /// starts the resident server and relays the request to it (served here
  /// when none comes up); a server process runs the server loop (in
  /// ServerMode when it was in NormalMode) and never returns.
  void RunCGIRequest(std::unique_ptr<TStream> Input, std::unique_ptr<TStream> Output,
                     std::unique_ptr<TStringList> Variables) override;
  /// Console program only: serves StandardInput, StandardOutput and
  /// StandardVariables.
  void RunConsoleRequest() override;
  /// An adapter placed directly on a data module starts the request from
  /// the module's creation event, after the module's own handler.
  void Loaded() override;

private:
  void OwnerCreated(TObject *Sender);
  TNotifyEvent FSavedOnCreate;
};

/// The standard CGI adapter's request streams until a request takes them,
/// per thread so that each request thread of a resident server keeps its
/// own. The start-up opens them over file descriptors 0 and 1; neither
/// stream closes its descriptor.
extern thread_local std::unique_ptr<TStream> StandardInput;
extern thread_local std::unique_ptr<TStream> StandardOutput;
/// The request's variables in a console program.
extern thread_local std::unique_ptr<TStringList> StandardVariables;

/// Start-up of the standard CGI adapter, once per process, by the program
/// entry before the application object: opens the standard streams when
/// this process is a standard CGI request; relays the request to a live
/// resident server and ends the process; in the console program prepares
/// the request (a console server's from its request files).
void StartStandardCgi();
/// End of the program: a console program that served a standard CGI
/// request sends what is pending (TerminateRequest).
void FinishStandardCgi();

/// The web server started this process as a standard CGI: SERVER_SOFTWARE
/// set (or a resident-server process) and CGI_VERSION without "WIN".
bool IsStandardCgi();
/// The first argument names an existing profile file and CGI_VERSION is
/// empty or names Windows; a resident-server process always counts.
/// Arguments that the web server made of a query string without "=" are
/// the client's and do not count, here and in IsServerProcess.
bool IsWindowsCgi();
/// No SERVER_SOFTWARE and no arguments, or exactly the two arguments
/// "$$START_SERVER" and anything: the process would be the resident server.
bool IsServerProcess();
/// A resident server of this program is alive: this process is it, or its
/// marker file ServerBaseName() + "S" (any letter case) was touched within
/// the last 30 s (6 s for the console program) and the process whose id it
/// records, if any, exists.
bool ServerIsRunning();
/// The process's environment as a new sorted list of NAME=value lines.
std::unique_ptr<TStringList> EnvironmentList();

} // namespace tarvo
