#include "hosting/HCgiDbg.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/VelkorConst.h"
#include "platform/Application.h"
#include "platform/FolderWatch.h"
#include "platform/SysUtils.h"

extern char **environ;

namespace tarvo {

namespace {

using namespace std::chrono_literals;

constexpr std::int64_t CopyBlock = 1032;
constexpr std::int64_t HeadBlock = 512;
constexpr std::string_view HeadEnd = "\r\n\r\n";
constexpr std::chrono::milliseconds PollRequests = 50ms, PollReply = 50ms, PollConsoleReply = 100ms;
constexpr std::chrono::milliseconds AfterServing = 20ms, TickPeriod = 5s, WatchDogPoll = 50ms;
constexpr std::chrono::hours OneDay{24};
/// Defaults of the limits that are this unit's own.
constexpr std::chrono::seconds WriteSeconds{30}, LaunchSeconds{5};
/// The random part of a request prefix stays below this.
constexpr unsigned RequestNumberLimit = 268435455;
/// Longest client address that goes into a file name.
constexpr std::size_t MaxAddressChars = 64;
constexpr char StartServerArg[] = "$$START_SERVER";
/// The name states of a request file, as the client writes them.
constexpr std::string_view RequestStates[] = {"_TMP", "_REQ", "_cnf", "_ind", "_rsp"};

std::atomic<bool> GServerStarted{false};
/// Client side: 0, or the steady-clock moment after which the watchdog
/// ends the process.
std::atomic<std::chrono::steady_clock::rep> GWatchDogDeadline{0};
volatile std::sig_atomic_t GStopSignal = 0;
thread_local TCGIRequestThread *GRequestThread = nullptr;

std::chrono::milliseconds LimitFromEnvironment(const char *Name, std::chrono::milliseconds Default) {
  std::string Value = GetEnvironmentVariable(Name);
  if (Value.empty())
    return Default;
  char *End = nullptr;
  double Seconds = std::strtod(Value.c_str(), &End);
  if (*End != '\0' || Seconds < 0)
    return Default;
  return std::chrono::milliseconds(static_cast<long long>(Seconds * 1000));
}

std::string WorkFolder() {
  return ExtractFilePath(ServerBaseName());
}
std::string MarkerName() {
  return ServerBaseName() + "s";
}

/// The "*" pattern of a folder and a mask split apart.
std::vector<std::string> Matches(const std::string &Pattern) {
  std::string Folder = ExtractFilePath(Pattern);
  std::vector<std::string> Paths;
  for (const std::string &Name : FindFiles(Folder, ExtractFileName(Pattern)))
    if (FileExists(Folder + Name))
      Paths.push_back(Folder + Name);
  return Paths;
}

bool Exists(const std::string &Path) {
  return FindFileNoCase(Path).has_value();
}

/// Renames From (found ignoring case) to To, Tries times Pause apart.
bool RenameRetry(const std::string &From, const std::string &To, int Tries, std::chrono::milliseconds Pause) {
  for (int I = 0; I < Tries; ++I) {
    if (auto Found = FindFileNoCase(From); Found && RenameFile(*Found, To))
      return true;
    Sleep(Pause);
  }
  return false;
}

/// A descriptor stream that closes its descriptor; reads at the end of
/// the file fail (-1) instead of returning nothing.
class TOwnedFileStream : public THandleStream {
public:
  TOwnedFileStream(int Fd, std::string Name) : THandleStream(Fd), FName(std::move(Name)) {}
  ~TOwnedFileStream() override { ::close(FHandle); }
  std::int64_t Read(void *Buffer, std::int64_t Count) override {
    if (Count <= 0)
      return 0;
    std::int64_t N = THandleStream::Read(Buffer, Count);
    return N > 0 ? N : -1;
  }

private:
  std::string FName;
};

int OpenFlags(unsigned Mode) {
  if ((Mode & 0xFF00) == fmCreate)
    return O_RDWR | O_CREAT | O_TRUNC;
  switch (Mode & 0x3) {
  case fmOpenWrite:
    return O_WRONLY;
  case fmOpenReadWrite:
    return O_RDWR;
  default:
    return O_RDONLY;
  }
}

/// Creates Name owner-only; false when it exists already or cannot be made.
std::unique_ptr<THandleStream> CreateExclusive(const std::string &Name) {
  int Fd = ::open(Name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (Fd < 0)
    return nullptr;
  return std::make_unique<TOwnedFileStream>(Fd, Name);
}

/// The work folder exists, belongs to this user and only this user may use
/// it; made so when it is ours.
void MakeFolderPrivate(const std::string &Folder) {
  std::string Path = ExcludeTrailingPathDelimiter(Folder);
  if (!DirectoryExists(Path) && ::mkdir(Path.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::runtime_error("Server mode - cannot create the work folder " + Path + ": " + std::strerror(errno));
  struct stat St {};
  if (::lstat(Path.c_str(), &St) != 0 || !S_ISDIR(St.st_mode))
    throw std::runtime_error("Server mode - the work folder " + Path + " is not a folder");
  if (St.st_uid != ::geteuid())
    throw std::runtime_error("Server mode - the work folder " + Path + " belongs to another user");
  if ((St.st_mode & 077) != 0 && ::chmod(Path.c_str(), 0700) != 0)
    throw std::runtime_error("Server mode - cannot make the work folder " + Path + " private");
}

/// What a client checks before it writes a request there.
void CheckFolderPrivate(const std::string &Folder) {
  struct stat St {};
  std::string Path = ExcludeTrailingPathDelimiter(Folder);
  if (::lstat(Path.c_str(), &St) != 0 || !S_ISDIR(St.st_mode) || St.st_uid != ::geteuid() || (St.st_mode & 077))
    throw std::runtime_error("Server mode - the work folder " + Path + " is not private");
}

/// The file a server holds locked while it runs.
std::string LockName() {
  return WorkFolder() + "." + ProgramFileName() + ".lock";
}

/// Holds the work folder for this server for the rest of the process, so
/// that a second server, started by hand or by clients that found none at
/// once, does not remove the files of the first.
void LockWorkFolder() {
  std::string Lock = LockName();
  int Fd = ::open(Lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (Fd < 0)
    throw std::runtime_error("Server mode - cannot open " + Lock + ": " + std::strerror(errno));
  if (::flock(Fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(Fd);
    throw EServerBusy("Server mode - another server of this program is running");
  }
  // A lock file an earlier server left keeps that server's date, and the
  // first sweep of old files would take it before the tick refreshes it.
  ::futimens(Fd, nullptr);
  // Kept open (and locked) until the process ends.
}

// The sweeps of old files go by date, and a request that takes long to
// serve keeps the date its client gave it (the response is written only at
// the end). Unlinking the claim or the response while the server works on
// them would lose the response, so the server holds each file it serves
// with a shared lock, and the sweeps pass over locked files.
void HoldWhileServing(const THandleStream &File) {
  ::flock(File.Handle(), LOCK_SH);
}

/// Path is a file that a server holds open for the request it serves (or
/// for the work folder).
bool HeldBySomeone(const std::string &Path) {
  int Fd = ::open(Path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (Fd < 0)
    return false;
  bool Held = ::flock(Fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(Fd);
  return Held;
}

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

/// A number below RequestNumberLimit in upper-case hexadecimal, at least 5
/// digits.
std::string RandomHex() {
  static std::mutex Guard;
  static std::mt19937 Generator{std::random_device{}()};
  std::lock_guard Lock(Guard);
  unsigned N = std::uniform_int_distribution<unsigned>(0, RequestNumberLimit - 1)(Generator);
  char Text[16];
  std::snprintf(Text, sizeof Text, "%05X", N);
  return Text;
}

/// The client's address as it goes into a file name: "." becomes "-", and
/// so does anything but letters and digits, so that no address can reach
/// outside the work folder or into another request's name.
std::string AddressPart(const TStringList &Variables) {
  std::string Address = Variables.Values("REMOTE_ADDR");
  if (Address.empty())
    Address = Variables.Values("REMOTE_ADDRESS");
  Address = Address.substr(0, MaxAddressChars);
  for (char &C : Address)
    if (!std::isalnum(static_cast<unsigned char>(C)))
      C = '-';
  return Address;
}

/// The request prefix a file name stands for, or "" for names that are not
/// request files.
std::string RequestOf(const std::string &Name) {
  for (std::string_view State : RequestStates)
    if (Name.size() > State.size() && SameText(std::string_view(Name).substr(Name.size() - State.size()), State))
      return UpperCase(Name.substr(0, Name.size() - State.size()));
  return {};
}

/// Requests of this program that are in the work folder now, whatever
/// their state (one request may show as two files while it is served).
int WaitingRequests() {
  std::set<std::string> Requests;
  for (const std::string &Path : Matches(ServerBaseName() + "*"))
    if (std::string R = RequestOf(ExtractFileName(Path)); !R.empty())
      Requests.insert(R);
  return static_cast<int>(Requests.size());
}

/// Prefix and a random number that no file's name starts with: a new R.
std::string NewRequest(const std::string &Prefix) {
  std::string R;
  do
    R = Prefix + RandomHex();
  while (!Matches(R + "*").empty());
  return R;
}

/// Creates R + State for a new R; returns R and the open file.
std::pair<std::string, std::unique_ptr<THandleStream>> CreateRequestFile(const std::string &Prefix,
                                                                         std::string_view State) {
  constexpr int Attempts = 10;
  for (int Attempt = 0; Attempt < Attempts; ++Attempt) {
    std::string R = NewRequest(Prefix);
    if (auto File = CreateExclusive(R + std::string(State)))
      return {R, std::move(File)};
    Sleep(250ms);
  }
  throw std::runtime_error("Server mode - cannot create a request file in " + WorkFolder());
}

/// Drops the bytes that would break a line of the request file.
std::string AsRequestLine(std::string_view Line) {
  std::string Out;
  Out.reserve(Line.size() + 2);
  for (char C : Line)
    if (C != '\r' && C != '\n')
      Out += C;
  Out += CRLF;
  return Out;
}

/// CONTENT_LENGTH as a number; 0 when absent or not a number.
std::int64_t ContentLength(const TStringList &Variables) {
  std::string Text = Trim(Variables.Values("CONTENT_LENGTH"));
  if (Text.empty() || Text.size() > 18 || Text.find_first_not_of("0123456789") != std::string::npos)
    return 0;
  return std::stoll(Text);
}

/// Writes the variables, the empty line and the body into File under the
/// watchdog: CONTENT_LENGTH bytes, or fewer when the input ends first.
void WriteRequest(TStream &File, const TStringList &Variables, TStream *Input) {
  TWatchDogThread Dog;
  std::string Head;
  for (const std::string &Line : Variables.Lines())
    Head += AsRequestLine(Line);
  Head += CRLF;
  Application().ProcessMessages();
  TWatchDogThread::Arm();
  File.WriteString(Head);
  std::int64_t Left = ContentLength(Variables);
  char Block[CopyBlock];
  TWatchDogThread::Arm();
  while (Input && Left > 0) {
    // Nothing yet (0) is waited for under the watchdog; a failed read is
    // the end of the body.
    std::int64_t N = Input->Read(Block, std::min(Left, CopyBlock));
    if (N < 0)
      break;
    if (N == 0) {
      Sleep(std::chrono::milliseconds(5));
      continue;
    }
    TWatchDogThread::Arm();
    File.WriteBuffer(Block, N);
    Application().ProcessMessages();
    Left -= N;
  }
  TWatchDogThread::Disarm();
}

/// Writes the request (WriteRequest) as R + State for a new R, and returns R.
/// The bytes go into a file of the work folder that has no name yet, and it
/// takes its name once it is complete: a server that takes a request as soon
/// as its name appears never reads part of one. Where the file system has
/// no such files, or no /proc to name one through, the file is made under
/// its name and written there.
std::string WriteWholeRequestFile(const std::string &Prefix, std::string_view State, const TStringList &Variables,
                                  TStream *Input) {
  int Fd = ::open(ExcludeTrailingPathDelimiter(WorkFolder()).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (Fd < 0) {
    auto [R, File] = CreateRequestFile(Prefix, State);
    WriteRequest(*File, Variables, Input);
    return R;
  }
  TOwnedFileStream Unnamed(Fd, "");
  WriteRequest(Unnamed, Variables, Input);
  const std::string Self = "/proc/self/fd/" + std::to_string(Fd);
  for (int Attempt = 0; Attempt < 10; ++Attempt) {
    std::string R = NewRequest(Prefix);
    if (::linkat(AT_FDCWD, Self.c_str(), AT_FDCWD, (R + std::string(State)).c_str(), AT_SYMLINK_FOLLOW) == 0)
      return R;
    if (errno != EEXIST)
      break;
  }
  auto [R, File] = CreateRequestFile(Prefix, State);
  Unnamed.SetPosition(0);
  char Block[CopyBlock];
  for (std::int64_t N; (N = Unnamed.Read(Block, CopyBlock)) > 0;)
    File->WriteBuffer(Block, N);
  return R;
}

/// Copies the response file R + "_rsp" to Output.
void CopyResponse(const std::string &R, TStream *Output) {
  auto Found = FindFileNoCase(R + "_rsp");
  if (!Found)
    return;
  auto File = OpenFileRetry(*Found, fmOpenRead | fmShareDenyNone, 3);
  char Block[CopyBlock];
  for (std::int64_t N; Output && (N = File->Read(Block, CopyBlock)) > 0;)
    Output->WriteBuffer(Block, N);
}

void DeleteAllServerFiles() {
  DeleteOldFiles(ServerBaseName() + "*", TClock::now() + OneDay);
}
void DeleteLeftovers() {
  DeleteOldFiles(WorkFolder() + "*_*", TClock::now() - ServerLimits().Leftover);
}

/// Server side: the response takes its final name and the claim goes.
void CompleteResponse(const std::string &R) {
  RenameRetry(R + "_ind", R + "_rsp", 10, 20ms);
  DeleteOldFiles(R + "_cnf", TClock::now() + OneDay);
}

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

} // namespace

// ---------------------------------------------------------------- state

TServerLimits &ServerLimits() {
  static TServerLimits Limits{
      LimitFromEnvironment("TARVO_SERVER_STALE_SECONDS", ServerStaleSeconds),
      LimitFromEnvironment("TARVO_SERVER_REPLY_SECONDS", ServerReplySeconds),
      LimitFromEnvironment("TARVO_SERVER_LEFTOVER_SECONDS", ServerLeftoverAge),
      LimitFromEnvironment("TARVO_SERVER_WRITE_SECONDS", WriteSeconds),
      LimitFromEnvironment("TARVO_SERVER_LAUNCH_SECONDS", LaunchSeconds),
      ServerMaxClients,
  };
  return Limits;
}

bool ServerStarted() {
  return GServerStarted;
}

std::optional<std::string> FindFileNoCase(const std::string &Path) {
  if (FileExists(Path))
    return Path;
  std::string Folder = ExtractFilePath(Path), Name = ExtractFileName(Path);
  for (const std::string &Found : FindFiles(Folder, Name))
    if (SameText(Found, Name) && FileExists(Folder + Found))
      return Folder + Found;
  return std::nullopt;
}

std::optional<std::string> ServerMarker() {
  return FindFileNoCase(MarkerName());
}

std::optional<pid_t> ServerProcessId() {
  auto Marker = ServerMarker();
  if (!Marker)
    return std::nullopt;
  int Fd = ::open(Marker->c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0)
    return std::nullopt;
  char Text[32] = {};
  ssize_t N = ::read(Fd, Text, sizeof Text - 1);
  ::close(Fd);
  if (N <= 0)
    return std::nullopt;
  char *End = nullptr;
  long Pid = std::strtol(Text, &End, 10);
  if (Pid <= 0 || End == Text)
    return std::nullopt;
  return static_cast<pid_t>(Pid);
}

bool ProcessAlive(pid_t Pid) {
  return Pid > 0 && (::kill(Pid, 0) == 0 || errno == EPERM);
}

// ---------------------------------------------------------------- files

void DeleteOldFiles(const std::string &Pattern, TFileTime Limit) {
  for (const std::string &Path : Matches(Pattern)) {
    auto Age = FileAge(Path);
    if (!Age || *Age >= Limit || HeldBySomeone(Path))
      continue;
    for (int Try = 0; Try < 11 && !DeleteFile(Path) && FileExists(Path); ++Try)
      Sleep(50ms);
  }
}

std::unique_ptr<THandleStream> OpenFileRetry(const std::string &Name, unsigned Mode, int Tries) {
  for (int Attempt = 1;; ++Attempt) {
    int Fd = ::open(Name.c_str(), OpenFlags(Mode) | O_CLOEXEC, 0600);
    if (Fd >= 0)
      return std::make_unique<TOwnedFileStream>(Fd, Name);
    if (Attempt >= Tries)
      throw EStreamError(std::string((Mode & 0xFF00) == fmCreate ? "Cannot create file" : "Cannot open file") + " \"" +
                         Name + "\". " + std::strerror(errno));
    Sleep(500ms);
  }
}

// ---------------------------------------------------------------- server

void ServerInit() {
  GServerStarted = true;
  MakeFolderPrivate(WorkFolder());
  LockWorkFolder();
  bool Previous = ServerMarker().has_value();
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
    ServerInit();
    Application().SetTitle(ProgramFileName() + "_S");
    CatchStopSignals();
    TServerTickThread::Start();
    const std::string Folder = WorkFolder();
    const std::string Waiting = ExtractFileName(ServerBaseName()) + "*_req";
    TFolderWatch Watch(Folder);
    while (Exists(MarkerName()) && !StopRequested()) {
      Application().ProcessMessages();
      std::vector<std::string> Found = FindFiles(Folder, Waiting);
      if (Found.empty()) {
        Watch.Wait(PollRequests);
        continue;
      }
      std::string R = Folder + Found.front().substr(0, Found.front().size() - 4);
      if (!RenameRetry(R + "_req", R + "_cnf", 10, 50ms))
        continue; // gone meanwhile: its client gave up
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
    std::string Head;
    char Block[HeadBlock];
    std::size_t End;
    while ((End = Head.find(HeadEnd)) == std::string::npos) {
      std::int64_t N = Input->Read(Block, HeadBlock);
      if (N <= 0)
        break;
      Head.append(Block, static_cast<std::size_t>(N));
    }
    if (End == std::string::npos || End == 0)
      return; // not a request: left for the clean-up of old files
    Input->SetPosition(static_cast<std::int64_t>(End + HeadEnd.size()));
    auto Variables = TextToStringList(std::string_view(Head).substr(0, End));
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
  try {
    CatchStopSignals();
    const std::optional<pid_t> Server = ServerProcessId();
    const bool ServerWasAlive = Server && ProcessAlive(*Server);
    const std::string Prefix = ServerBaseName() + AddressPart(*Variables) + "_";
    DeleteOldFiles(ServerBaseName() + "*", TClock::now() - ServerLimits().Stale);
    if (WaitingRequests() >= ServerLimits().MaxClients)
      throw std::runtime_error("Server mode - Too many clients");
    CheckFolderPrivate(WorkFolder());

    auto Created = CreateRequestFile(Prefix, "_TMP");
    const std::string R = Created.first;
    auto &File = Created.second;
    WriteRequest(*File, *Variables, Input.get());
    Variables.reset();
    Input.reset();
    File.reset();
    TFolderWatch Watch(WorkFolder()); // set before the request can be answered
    if (!RenameFile(R + "_TMP", R + "_REQ"))
      throw std::runtime_error("Server mode - cannot hand over " + R + "_TMP");
    Watch.Forget();

    bool Answered = false, ServerGone = false;
    bool InTime = WaitUntil(
        [&] {
          Application().ProcessMessages();
          Answered = Exists(R + "_rsp");
          ServerGone = ServerWasAlive && !ProcessAlive(*Server);
          return Answered || ServerGone || !ServerMarker() || StopRequested();
        },
        ServerLimits().Reply, PollReply, Watch);
    if (!Answered && (ServerGone || !InTime))
      DeleteAllServerFiles(); // a hung or dead server: its marker goes too
    else
      CopyResponse(R, Output.get());
    Output.reset();
    DeleteOldFiles(R + "_rsp", TClock::now() + OneDay);
    DeleteLeftovers();
  } catch (const std::exception &E) {
    WriteLog(E.what());
  }
  Application().EndProcess(0);
}

void ServerSetupConsole(std::unique_ptr<TStream> &Input, std::unique_ptr<TStream> &Output,
                        std::unique_ptr<TStringList> &Variables) {
  ServerInit();
  const std::string Folder = WorkFolder();
  const std::string Waiting = ExtractFileName(ServerBaseName()) + "*_req";
  std::vector<std::string> Found;
  TFolderWatch Watch(Folder);
  while ((Found = FindFiles(Folder, Waiting)).empty()) {
    if (!Exists(MarkerName()))
      Application().EndProcess(0);
    Watch.Wait(PollRequests);
  }
  std::string R = Folder + Found.front().substr(0, Found.front().size() - 4);
  if (!RenameRetry(R + "_req", R + "_cnf", 10, 50ms))
    throw std::runtime_error("Server mode - cannot claim " + R + "_REQ");
  auto File = OpenFileRetry(R + "_cnf", fmOpenRead | fmShareDenyNone, 3);
  HoldWhileServing(*File);
  std::string Head;
  char Block[HeadBlock];
  std::size_t End;
  while ((End = Head.find(HeadEnd)) == std::string::npos) {
    std::int64_t N = File->Read(Block, HeadBlock);
    if (N <= 0)
      throw std::runtime_error("Server mode - " + R + "_cnf holds no request");
    Head.append(Block, static_cast<std::size_t>(N));
  }
  File->SetPosition(static_cast<std::int64_t>(End + HeadEnd.size()));
  Variables = TextToStringList(std::string_view(Head).substr(0, End));
  Input = std::move(File);
  auto Response = OpenFileRetry(R + "_rsp", fmCreate, 3);
  HoldWhileServing(*Response);
  Output = std::move(Response);
}

void ForwardToServerConsole(std::unique_ptr<TStream> Input, std::unique_ptr<TStream> Output,
                            std::unique_ptr<TStringList> Variables) {
  try {
    const std::string R = WriteWholeRequestFile(ServerBaseName() + "DEBUG_", "_REQ", *Variables, Input.get());
    Input.reset();
    TFolderWatch Watch(WorkFolder());
    WaitUntil([] { return !Exists(MarkerName()); }, ServerLimits().Reply, PollConsoleReply, Watch);
    CopyResponse(R, Output.get());
    Output.reset();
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

TWatchDogThread::TWatchDogThread() : FThread([this] { Execute(); }) {}

TWatchDogThread::~TWatchDogThread() {
  FStop = true;
  Disarm();
  FThread.join();
}

void TWatchDogThread::Arm() {
  GWatchDogDeadline = (std::chrono::steady_clock::now() + ServerLimits().Write).time_since_epoch().count();
}

void TWatchDogThread::Disarm() {
  GWatchDogDeadline = 0;
}

void TWatchDogThread::Execute() {
  while (!FStop) {
    auto Deadline = GWatchDogDeadline.load();
    if (Deadline > 0 && std::chrono::steady_clock::now().time_since_epoch().count() > Deadline)
      break;
    Sleep(WatchDogPoll);
  }
  if (FStop)
    return;
  try {
    Application().EndProcess(0);
  } catch (...) {
    // Only a test's hook returns; the thread ends as the process would.
  }
}

void TServerTickThread::Start() {
  std::thread([Self = std::make_unique<TServerTickThread>()] { Self->Execute(); }).detach();
}

void TServerTickThread::Execute() {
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
  Application().EndProcess(0);
}

void TCGIRequestThread::Start(THttpCGIEngine &Engine, std::string R) {
  auto *Thread = new TCGIRequestThread(Engine, std::move(R));
  std::thread([Thread] {
    std::unique_ptr<TCGIRequestThread> Self(Thread);
    Self->Execute();
  }).detach();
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
