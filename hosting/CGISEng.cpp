#include "hosting/CGISEng.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include "engine/VelkorConst.h"
#include "hosting/HCgiDbg.h"
#include "platform/SysUtils.h"

namespace tarvo {

namespace {

constexpr char StartServerArg[] = "$$START_SERVER";
/// How recently a live resident server touches its marker file.
constexpr std::chrono::seconds ServerAliveWindowed{30}, ServerAliveConsole{6};
/// How long a process that started the server waits before relaying.
constexpr std::chrono::milliseconds LaunchWait{600};

/// Longest a single read of standard input waits for the client.
constexpr int InputWaitMilliseconds = 50;

/// Reads of standard input. A read waits a bounded time for bytes and
/// returns 0 when none came, so that the engine keeps its own count of the
/// client's silence even when the web server leaves the pipe open and sends
/// nothing. A read that finds the pipe closed means the web server ended
/// the body: it is reported as a failed read (-1), and the engine stops
/// waiting for bytes that cannot come.
class TStdInputStream : public THandleStream {
public:
  TStdInputStream() : THandleStream(STDIN_FILENO) {}
  std::int64_t Read(void *Buffer, std::int64_t Count) override {
    if (Count <= 0)
      return 0;
    pollfd Wait{FHandle, POLLIN, 0};
    const int Ready = ::poll(&Wait, 1, InputWaitMilliseconds);
    if (Ready == 0 || (Ready < 0 && errno == EINTR))
      return 0;
    std::int64_t N = THandleStream::Read(Buffer, Count);
    return N > 0 ? N : -1;
  }
};

/// The adapter made by a console program's start-up (no owner).
std::unique_ptr<TCGIStdEngine> &ConsoleAdapter() {
  static std::unique_ptr<TCGIStdEngine> Adapter;
  return Adapter;
}
bool ConsoleServedRequest = false;

bool OwnerTakesCreationHook(TComponent *Owner) {
  return dynamic_cast<TDataModule *>(Owner) != nullptr;
}

std::string WithoutBackslashes(std::string S) {
  std::erase(S, '\\');
  return S;
}

/// A web server hands the words of a query string without "=" to a CGI
/// program as its command-line arguments (shell-escaped by Apache). Such
/// arguments are the client's: they must not name a profile file or
/// select the resident server.
bool ArgumentsCameFromQuery() {
  std::string Query = GetEnvVar("QUERY_STRING");
  if (Query.empty() || Query.find('=') != std::string::npos)
    return false;
  std::vector<std::string> Words;
  for (std::size_t Start = 0;;) {
    std::size_t Plus = Query.find('+', Start);
    Words.push_back(UrlDecode(Query.substr(Start, Plus - Start)));
    if (Plus == std::string::npos)
      break;
    Start = Plus + 1;
  }
  if (static_cast<int>(Words.size()) != ParamCount())
    return false;
  // An argument is a C string: the server cut the word at its first NUL
  // ("%00"), so only that much of the word can be compared.
  for (int I = 0; I < ParamCount(); ++I)
    if (WithoutBackslashes(Words[I].substr(0, Words[I].find('\0'))) != WithoutBackslashes(ParamStr(I + 1)))
      return false;
  return true;
}

/// The arguments the process was really started with.
int OwnParamCount() {
  return ArgumentsCameFromQuery() ? 0 : ParamCount();
}

} // namespace

thread_local std::unique_ptr<TStream> StandardInput;
thread_local std::unique_ptr<TStream> StandardOutput;
thread_local std::unique_ptr<TStringList> StandardVariables;

// ---------------------------------------------------------------- THttpCGIEngine

THttpCGIEngine::THttpCGIEngine(TComponent *AOwner) : THttpEngine(AOwner) {}

void THttpCGIEngine::SendHeaderLine(const std::string &Name, const std::string &Value) {
  if (TStream *Out = Request().ClientOutput)
    Out->WriteString(CgiHeaderLine(Name, Value, ServerTakesStatusHeader(GetServerSoftware())));
}

void THttpCGIEngine::EndHeaders() {
  if (TStream *Out = Request().ClientOutput)
    Out->WriteString(CRLF);
}

void THttpCGIEngine::FinishRequest() {
  THttpEngine::FinishRequest();
  if (!IsConsoleProgram() && FCGIAutoTerminate && CGIMode() == NormalMode)
    EndRequest();
}

// ---------------------------------------------------------------- TCGIStdEngine

TCGIStdEngine::TCGIStdEngine(TComponent *AOwner) : THttpCGIEngine(AOwner) {}

void TCGIStdEngine::RunCGIRequest(std::unique_ptr<TStream> Input, std::unique_ptr<TStream> Output,
                                  std::unique_ptr<TStringList> Variables) {
  if (Output) {
    ExecuteRequest(std::move(Input), std::move(Output), std::move(Variables));
    return;
  }
  if (CGIMode() != NormalMode && !IsServerProcess() && !ServerIsRunning()) {
    // Without a server that answers, the request is served here after all.
    if (LaunchServer(LaunchWait))
      ForwardToServer(std::move(StandardInput), std::move(StandardOutput), EnvironmentList());
  } else if (IsServerProcess()) {
    if (CGIMode() == NormalMode)
      SetCGIMode(ServerMode);
    if (IsConsoleProgram())
      return RunConsoleRequest(); // the one request ServerSetupConsole took
    ServerLoop(*this);
  }
  ExecuteRequest(std::move(StandardInput), std::move(StandardOutput), EnvironmentList());
}

void TCGIStdEngine::RunConsoleRequest() {
  if (!IsConsoleProgram())
    return;
  ExecuteRequest(std::move(StandardInput), std::move(StandardOutput), std::move(StandardVariables));
}

void TCGIStdEngine::Loaded() {
  if (IsConsoleProgram() || Designing() || !IsStandardCgi())
    return;
  bool Hook = CGIMode() == NormalMode || IsServerProcess() || ServerIsRunning();
  if (Hook && !FSavedOnCreate && OwnerTakesCreationHook(Owner())) {
    auto *Module = static_cast<TDataModule *>(Owner());
    FSavedOnCreate = Module->OnCreate;
    Module->OnCreate = [this](TObject *Sender) { OwnerCreated(Sender); };
    return;
  }
  RunCGIRequest(nullptr, nullptr, nullptr);
}

void TCGIStdEngine::OwnerCreated(TObject *Sender) {
  bool Hooked = CGIMode() == NormalMode || IsServerProcess() || ServerIsRunning();
  if (Hooked && FSavedOnCreate)
    FSavedOnCreate(Sender);
  THttpCGIEngine::Loaded();
  RunCGIRequest(nullptr, nullptr, nullptr);
}

// ---------------------------------------------------------------- start-up

void StartStandardCgi() {
  StandardInput.reset();
  StandardOutput.reset();
  if (!IsStandardCgi() && !IsServerProcess())
    return;
  if (IsConsoleProgram() && IsServerProcess() && ServerIsRunning())
    return;
  StandardInput = std::make_unique<TStdInputStream>();
  StandardOutput = std::make_unique<THandleStream>(STDOUT_FILENO);
  if (!IsConsoleProgram()) {
    // A server process has no request of its own to relay.
    if (IsServerProcess())
      return;
    if (ServerIsRunning())
      ForwardToServer(std::move(StandardInput), std::move(StandardOutput), EnvironmentList());
    SweepAfterDeadServer();
    return;
  }
  ConsoleAdapter() = std::make_unique<TCGIStdEngine>(nullptr);
  ConsoleServedRequest = true;
  if (IsServerProcess())
    return ServerSetupConsole(StandardInput, StandardOutput, StandardVariables);
  if (ServerIsRunning())
    ForwardToServerConsole(std::move(StandardInput), std::move(StandardOutput), EnvironmentList());
  StandardVariables = EnvironmentList();
}

void FinishStandardCgi() {
  if (!IsConsoleProgram() || !ConsoleServedRequest)
    return;
  if (ServerStarted()) {
    // The console server's client takes the response once the marker goes.
    if (THttpEngine *E = CurrentEngine())
      E->FinishRequest();
    FinishServerMode();
  }
  TerminateRequest();
}

// ---------------------------------------------------------------- adapter tests

bool IsStandardCgi() {
  if (IsLibrary())
    return false;
  if (GetEnvVar("SERVER_SOFTWARE").empty() && !IsServerProcess())
    return false;
  return UpperCase(GetEnvVar("CGI_VERSION")).find("WIN") == std::string::npos;
}

bool IsWindowsCgi() {
  if (OwnParamCount() == 0)
    return IsServerProcess();
  if (!FileExists(AddSystemDrive(ParamStr(1))))
    return IsServerProcess();
  std::string Version = UpperCase(GetEnvVar("CGI_VERSION"));
  if (Version.empty() || Version.find("WIN") != std::string::npos)
    return true;
  return IsServerProcess();
}

bool IsServerProcess() {
  int Args = OwnParamCount();
  if (GetEnvVar("SERVER_SOFTWARE").empty() && Args == 0)
    return true;
  return Args == 2 && Trim(ParamStr(1)) == StartServerArg;
}

bool ServerIsRunning() {
  if (ServerStarted())
    return true;
  return ServerMarkerFresh(IsConsoleProgram() ? ServerAliveConsole : ServerAliveWindowed);
}

std::unique_ptr<TStringList> EnvironmentList() {
  auto List = std::make_unique<TStringList>();
  List->SetSorted(true);
  for (auto &Line : EnvironmentStrings())
    List->Add(std::move(Line));
  return List;
}

} // namespace tarvo
