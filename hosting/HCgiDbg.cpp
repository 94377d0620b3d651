#include "hosting/HCgiDbg.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include "platform/Application.h"
#include "platform/FolderWatch.h"
#include "platform/SysUtils.h"

extern char **environ;

namespace tarvo {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds PollRequests = 50ms, PollReply = 50ms, PollConsoleReply = 100ms;
constexpr std::chrono::milliseconds AfterServing = 20ms, TickPeriod = 5s, TickerPoll = 50ms;
/// The server looks for requests whose clients are gone at most this often.
constexpr std::chrono::milliseconds SweepPeriod = 1s;
constexpr std::chrono::hours OneDay{24};
constexpr char StartServerArg[] = "$$START_SERVER";
/// What a phone gets, on the engine's error card, when its request cannot
/// be served now: too many wait, the server does not answer in time, or it
/// is gone.
constexpr char BusyText[] = "Servidor ocupado. Tente novamente em alguns instantes.";

std::atomic<bool> GServerStarted{false};
volatile std::sig_atomic_t GStopSignal = 0;
thread_local TCGIRequestThread *GRequestThread = nullptr;

void OnStopSignal(int Signal) {
  GStopSignal = Signal;
}

/// Close, quit and system-command requests of this platform.
void CatchStopSignals() {
  struct sigaction Action {};
  Action.sa_handler = OnStopSignal;
  Action.sa_flags = SA_RESTART; // file and pipe transfers go on; the loops look at the flag
  sigemptyset(&Action.sa_mask);
  for (int Signal : {SIGTERM, SIGINT, SIGHUP})
    ::sigaction(Signal, &Action, nullptr);
}

bool StopRequested() {
  return GStopSignal != 0;
}

/// Checks Done until it holds or Limit has passed (false then): again
/// whenever a name in Watch's folder appears or leaves, and at least every
/// Pause.
template <class TDone>
bool WaitUntil(TDone Done, std::chrono::milliseconds Limit, std::chrono::milliseconds Pause, TFolderWatch &Watch) {
  auto End = std::chrono::steady_clock::now() + Limit;
  while (!Done()) {
    auto Left = End - std::chrono::steady_clock::now();
    if (Left <= Left.zero())
      return false;
    Watch.Wait(std::min(Pause, std::chrono::ceil<std::chrono::milliseconds>(Left)));
  }
  return true;
}

/// The body of a refused request is not read: the client answers it
/// itself, as plain CGI and the server would (the engine's refusal).
bool OverBodyLimit(const TStringList &Variables, const TClientSettings &Settings) {
  return Settings.BodyLimit > 0 && ContentLength(Variables) > Settings.BodyLimit;
}

/// Client side: answers the request in this process through the engine,
/// with the server's settings, and ends the process. Refused: the engine
/// reads the request as it would have been read there (a body over the
/// limit is refused before it is read). Otherwise the phone gets the
/// engine's error card saying the server is busy.
[[noreturn]] void AnswerHere(bool Refused, std::unique_ptr<TStream> Input, std::unique_ptr<TStream> Output,
                             std::unique_ptr<TStringList> Variables, const TClientSettings &Settings) {
  {
    TCGIStdEngine Engine(nullptr);
    Engine.SetAutoReadLimit(static_cast<int>(std::min<std::int64_t>(Settings.BodyLimit, INT32_MAX)));
    Engine.SetResponseCharset(Settings.Charset);
    Engine.SetAutoContentType(Settings.ContentType);
    Engine.SetAutoReadInput(Refused);
    Engine.SetOnExecRequest([](TObject *) { throw EServerBusy(BusyText); });
    Engine.ExecuteRequest(std::move(Input), std::move(Output), std::move(Variables));
  }
  Application().EndProcess(0);
}

/// How a client's wait for its response ended.
enum class TWaitEnd { Answered, ServerGone, TimedOut, Stopped };

/// Waits for R's response. A request that a server has claimed is served
/// by that server or by none: when it is gone, so is the answer. One that
/// waits unclaimed is taken by whichever server runs, a new one too.
TWaitEnd AwaitResponse(const std::string &R, TFolderWatch &Watch) {
  std::optional<pid_t> ClaimedBy;
  bool Claimed = false;
  TWaitEnd End = TWaitEnd::TimedOut;
  auto Ended = [&] {
    Application().ProcessMessages();
    if (ExistsNoCase(R + "_rsp")) {
      End = TWaitEnd::Answered;
    } else if (StopRequested()) {
      End = TWaitEnd::Stopped;
    } else if (!ServerAlive() || (ClaimedBy && !ProcessAlive(*ClaimedBy))) {
      End = TWaitEnd::ServerGone;
    } else if (!Claimed && !ExistsNoCase(R + "_REQ")) {
      Claimed = true;
      ClaimedBy = ServerProcessId();
    }
    return End != TWaitEnd::TimedOut;
  };
  WaitUntil(Ended, ServerLimits().Reply, PollReply, Watch);
  return End;
}

/// The request threads of a server in ServerThreadMode, so that a server
/// that stops lets the responses being written finish.
class TRequestThreads {
public:
  void Start(std::function<void()> Serve) {
    std::lock_guard Lock(FGuard);
    JoinFinished();
    auto Done = std::make_shared<std::atomic<bool>>(false);
    FThreads.push_back({std::thread([this, Serve = std::move(Serve), Done] {
                          Serve();
                          // Done under the lock: a joiner holding it sees
                          // Done only once the thread needs it no more.
                          std::lock_guard Lock(FGuard);
                          *Done = true;
                          FChanged.notify_all();
                        }),
                        Done});
  }
  /// Waits until every request thread has ended, at most Limit; the ones
  /// still running then are left to the end of the process.
  void Finish(std::chrono::milliseconds Limit) {
    std::unique_lock Lock(FGuard);
    FChanged.wait_for(Lock, Limit, [this] {
      return std::all_of(FThreads.begin(), FThreads.end(), [](const TEntry &E) { return E.Done->load(); });
    });
    JoinFinished();
    for (TEntry &E : FThreads)
      E.Thread.detach();
    FThreads.clear();
  }

private:
  struct TEntry {
    std::thread Thread;
    std::shared_ptr<std::atomic<bool>> Done;
  };
  void JoinFinished() {
    std::erase_if(FThreads, [](TEntry &E) {
      if (!E.Done->load())
        return false;
      E.Thread.join();
      return true;
    });
  }
  std::mutex FGuard;
  std::condition_variable FChanged;
  std::vector<TEntry> FThreads;
};

TRequestThreads &RequestThreads() {
  static auto *Threads = new TRequestThreads; // lives until the process ends, under its threads
  return *Threads;
}

/// Set once the server has stopped serving and let its request threads
/// finish: the tick thread waits for it before it ends the process.
std::atomic<bool> GServerFinished{false};

/// The environment a started server keeps: the process's, without the
/// variables that belong to the request of the client that starts it
/// (its query, its body's description, the client's headers and address).
std::vector<std::string> ServerEnvironment() {
  static constexpr std::string_view RequestOnly[] = {"HTTP_", "QUERY_STRING=", "CONTENT_",   "REMOTE_",
                                                     "AUTH_", "REQUEST_",      "PATH_INFO=", "PATH_TRANSLATED="};
  std::vector<std::string> Kept;
  for (const std::string &Line : EnvironmentStrings()) {
    bool Drop = false;
    for (std::string_view Prefix : RequestOnly)
      Drop = Drop || std::string_view(Line).starts_with(Prefix);
    if (!Drop)
      Kept.push_back(Line);
  }
  return Kept;
}

} // namespace

// ---------------------------------------------------------------- state

bool ServerStarted() {
  return GServerStarted;
}

// ---------------------------------------------------------------- server

void ServerInit(const TClientSettings &Settings) {
  GServerStarted = true;
  MakeFolderPrivate(WorkFolder());
  LockWorkFolder();
  PublishClientSettings(Settings);
  bool Previous = ServerMarker().has_value();
  // What dead clients and a dead server left; the requests of clients that
  // still wait stay, to be served here.
  DeleteAllServerFiles();
  if (Previous)
    Sleep(500ms);
  auto Marker = OpenFileRetry(MarkerName(), fmCreate, 3);
  Marker->WriteString(std::to_string(::getpid()));
  Marker.reset();
  FileSetDate(MarkerName(), TClock::now());
}

void ServerLoop(THttpCGIEngine &Engine) {
  try {
    ServerInit({Engine.AutoReadLimit(), Engine.ResponseCharset(), Engine.AutoContentType()});
    Application().SetTitle(ProgramFileName() + "_S");
    CatchStopSignals();
    TServerTickThread::Start(Engine.CGIMode() == ServerThreadMode);
    TFolderWatch Watch(WorkFolder());
    auto NextSweep = std::chrono::steady_clock::now();
    while (ExistsNoCase(MarkerName()) && !StopRequested()) {
      Application().ProcessMessages();
      // A client that dies changes no name in the folder: its request is
      // looked for, not waited for.
      if (std::chrono::steady_clock::now() >= NextSweep) {
        SweepDeadRequests();
        NextSweep = std::chrono::steady_clock::now() + SweepPeriod;
      }
      std::optional<std::string> Claimed = ClaimNextRequest();
      if (!Claimed) {
        Watch.Wait(PollRequests);
        continue;
      }
      const std::string &R = *Claimed;
      if (!RequestAlive(R)) {
        DeleteRequest(R); // its client is gone: nobody takes the answer
        continue;
      }
      if (Engine.CGIMode() == ServerThreadMode)
        TCGIRequestThread::Start(Engine, R);
      else
        ServeFile(Engine, R);
      // The pause ends with the next change after this request's own ones:
      // its client taking the response, or a new request.
      Watch.Forget();
      Watch.Wait(AfterServing);
      DeleteLeftovers();
    }
  } catch (const EServerBusy &E) {
    // The folder and its files belong to the server that runs.
    WriteLog(E.what());
    Application().EndProcess(0);
  } catch (const std::exception &E) {
    WriteLog(std::string("Server loop: ") + E.what());
  }
  // Responses being written finish first, as long as one piece of a
  // request may take to write.
  RequestThreads().Finish(ServerLimits().Write);
  GServerFinished = true;
  DeleteAllServerFiles();
  FinishServerMode();
  TerminateRequest();
  Application().EndProcess(0);
}

void ServeFile(THttpCGIEngine &Engine, const std::string &R) {
  bool Responding = false;
  try {
    auto Input = OpenFileRetry(R + "_cnf", fmOpenRead | fmShareDenyNone, 3);
    HoldWhileServing(*Input);
    auto Variables = ReadRequestHead(*Input);
    if (!Variables)
      return; // not a request: left to its client, or to the sweep once it is gone
    auto Output = OpenFileRetry(R + "_ind", fmCreate, 3);
    HoldWhileServing(*Output);
    Responding = true;
    Engine.RunCGIRequest(std::move(Input), std::move(Output), std::move(Variables));
    CompleteResponse(R);
  } catch (const std::exception &) {
    if (Responding)
      CompleteResponse(R);
    DeleteOldFiles(ServerBaseName() + "s", TClock::now() + OneDay);
    throw;
  }
}

// ---------------------------------------------------------------- client

void ForwardToServer(std::unique_ptr<TStream> Input, std::unique_ptr<TStream> Output,
                     std::unique_ptr<TStringList> Variables) {
  const TClientSettings Settings = ReadClientSettings();
  if (OverBodyLimit(*Variables, Settings))
    AnswerHere(true, std::move(Input), std::move(Output), std::move(Variables), Settings);
  std::string R;
  std::unique_ptr<THandleStream> Held; // the request file, held until the process ends
  try {
    CatchStopSignals();
    const std::string Prefix = ServerBaseName() + AddressPart(*Variables) + "_";
    // Requests whose clients were killed while they waited neither count
    // nor stay.
    if (SweepDeadRequests() >= ServerLimits().MaxClients)
      throw EServerBusy("Server mode - Too many clients");
    CheckFolderPrivate(WorkFolder());

    TFolderWatch Watch(WorkFolder()); // set before the request can be answered
    std::tie(R, Held) = WriteRequestFile(Prefix, *Variables, Input.get());
    Input.reset();
    const TWaitEnd End = AwaitResponse(R, Watch);
    if (End == TWaitEnd::Answered) {
      auto Out = std::move(Output);
      CopyResponse(R, Out.get());
    } else if (End == TWaitEnd::TimedOut) {
      WriteLog("Server mode - no response within " + std::to_string(ServerLimits().Reply.count() / 1000) + " s");
    } else if (End == TWaitEnd::ServerGone) {
      WriteLog("Server mode - the server is gone");
    } else {
      Output.reset(); // stopped: nobody reads the answer
    }
  } catch (const std::exception &E) {
    WriteLog(E.what());
  }
  // The request's files are this client's to remove, answered or not: the
  // response first, so that no sweep finds the rest of the request unheld.
  if (!R.empty())
    for (std::string_view State : {"_rsp", "_ind", "_cnf", "_REQ", "_TMP"})
      if (auto Found = FindFileNoCase(R + std::string(State)))
        DeleteFile(*Found);
  DeleteLeftovers();
  if (Output)
    AnswerHere(false, nullptr, std::move(Output), std::move(Variables), Settings);
  Application().EndProcess(0);
}

void SweepAfterDeadServer() {
  if (ServerMarker() && !ServerAlive())
    SweepDeadRequests();
}

void ServerSetupConsole(std::unique_ptr<TStream> &Input, std::unique_ptr<TStream> &Output,
                        std::unique_ptr<TStringList> &Variables) {
  ServerInit();
  TFolderWatch Watch(WorkFolder());
  std::optional<std::string> Claimed;
  while (!(Claimed = ClaimNextRequest())) {
    if (!ExistsNoCase(MarkerName()))
      Application().EndProcess(0);
    Watch.Wait(PollRequests);
  }
  const std::string &R = *Claimed;
  auto File = OpenFileRetry(R + "_cnf", fmOpenRead | fmShareDenyNone, 3);
  HoldWhileServing(*File);
  Variables = ReadRequestHead(*File);
  if (!Variables)
    throw std::runtime_error("Server mode - " + R + "_cnf holds no request");
  Input = std::move(File);
  auto Response = OpenFileRetry(R + "_rsp", fmCreate, 3);
  HoldWhileServing(*Response);
  Output = std::move(Response);
}

void ForwardToServerConsole(std::unique_ptr<TStream> Input, std::unique_ptr<TStream> Output,
                            std::unique_ptr<TStringList> Variables) {
  try {
    auto [R, Held] = WriteRequestFile(ServerBaseName() + "DEBUG_", *Variables, Input.get());
    Input.reset();
    TFolderWatch Watch(WorkFolder());
    WaitUntil([] { return !ExistsNoCase(MarkerName()); }, ServerLimits().Reply, PollConsoleReply, Watch);
    CopyResponse(R, Output.get());
    Output.reset();
    Held.reset(); // this client's files go with the rest
    DeleteAllServerFiles();
  } catch (const std::exception &E) {
    WriteLog(E.what());
  }
  Application().EndProcess(0);
}

bool LaunchServer(std::chrono::milliseconds Wait) {
  std::string Program = ProgramPath();
  std::vector<std::string> Env = ServerEnvironment();
  std::vector<char *> EnvP, Argv{Program.data(), const_cast<char *>(StartServerArg), const_cast<char *>("X"), nullptr};
  for (std::string &E : Env)
    EnvP.push_back(E.data());
  EnvP.push_back(nullptr);

  posix_spawn_file_actions_t Files;
  posix_spawn_file_actions_init(&Files);
  for (int Fd = 0; Fd <= 2; ++Fd)
    posix_spawn_file_actions_addopen(&Files, Fd, "/dev/null", Fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // The web server waits for the end of its pipes: the server holds none.
  posix_spawn_file_actions_addclosefrom_np(&Files, 3);
  posix_spawnattr_t Attr;
  posix_spawnattr_init(&Attr);
  sigset_t Signals;
  sigemptyset(&Signals);
  posix_spawnattr_setsigmask(&Attr, &Signals);
  for (int Signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE})
    sigaddset(&Signals, Signal);
  posix_spawnattr_setsigdefault(&Attr, &Signals);
  // A session of its own: the web server's signals to its CGI's group do
  // not reach it.
  posix_spawnattr_setflags(&Attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t Pid = 0;
  int Failed = posix_spawn(&Pid, Program.c_str(), &Files, &Attr, Argv.data(), EnvP.data());
  posix_spawn_file_actions_destroy(&Files);
  posix_spawnattr_destroy(&Attr);
  if (Failed != 0) {
    WriteLog("Server mode - cannot start " + Program + ": " + std::strerror(Failed));
    return false;
  }
  Sleep(std::min(Wait, ServerLimits().Launch));
  // The server has made its folder by now, unless it is slow to start;
  // without the folder the watch only sleeps.
  TFolderWatch Watch(WorkFolder());
  return WaitUntil([] { return ServerIsRunning(); }, ServerLimits().Launch, 20ms, Watch);
}

void FinishServerMode() {
  if (!GServerStarted)
    return;
  if (IsConsoleProgram()) {
    if (auto Marker = FindFileNoCase(ServerBaseName() + "S"))
      DeleteFile(*Marker);
    return;
  }
  DeleteAllServerFiles();
  DeleteOldFiles(ProgramPath() + "_*", TClock::now() + OneDay);
}

// ---------------------------------------------------------------- threads

void TServerTickThread::Start(bool LetRequestsFinish) {
  std::thread([LetRequestsFinish] { TServerTickThread().Execute(LetRequestsFinish); }).detach();
}

void TServerTickThread::Execute(bool LetRequestsFinish) {
  for (;;) {
    Sleep(TickPeriod);
    auto Marker = ServerMarker();
    if (!Marker)
      break;
    FileSetDate(*Marker, TClock::now());
    // The lock holds only while its file does: it must never look like a
    // leftover.
    FileSetDate(LockName(), TClock::now());
  }
  // The loop sees the marker gone too and lets the request threads finish;
  // this is the end for a loop that does not come to it.
  const auto Limit = std::chrono::steady_clock::now() + ServerLimits().Write;
  while (LetRequestsFinish && !GServerFinished && std::chrono::steady_clock::now() < Limit)
    Sleep(TickerPoll);
  Application().EndProcess(0);
}

void TCGIRequestThread::Start(THttpCGIEngine &Engine, std::string R) {
  std::shared_ptr<TCGIRequestThread> Thread(new TCGIRequestThread(Engine, std::move(R)));
  RequestThreads().Start([Thread] { Thread->Execute(); });
}

TCGIRequestThread *TCGIRequestThread::Current() {
  return GRequestThread;
}

void TCGIRequestThread::Execute() {
  GRequestThread = this;
  try {
    ServeFile(FEngine, FPrefix);
  } catch (const std::exception &E) {
    WriteLog(std::string("Server loop (thread): ") + E.what());
  }
  GRequestThread = nullptr;
}

} // namespace tarvo
