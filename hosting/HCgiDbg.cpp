#include "hosting/HCgiDbg.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/VelkorConst.h"
#include "platform/Application.h"
#include "platform/FolderWatch.h"
#include "platform/OwnedStream.h"
#include "platform/Random.h"
#include "platform/SysUtils.h"
#include "platform/Watchdog.h"

extern char **environ;

namespace tarvo {

namespace {

using namespace std::chrono_literals;

constexpr std::int64_t CopyBlock = 1032;
constexpr std::int64_t HeadBlock = 512;
constexpr std::string_view HeadEnd = "\r\n\r\n";
constexpr std::chrono::milliseconds PollRequests = 50ms, PollReply = 50ms, PollConsoleReply = 100ms;
constexpr std::chrono::milliseconds AfterServing = 20ms, TickPeriod = 5s, WatchDogPoll = 50ms;
/// The server looks for requests whose clients are gone at most this often.
constexpr std::chrono::milliseconds SweepPeriod = 1s;
constexpr std::chrono::hours OneDay{24};
/// Defaults of the limits that are this unit's own.
constexpr std::chrono::seconds WriteSeconds{30}, LaunchSeconds{5};
/// The random part of a request prefix stays below this.
constexpr unsigned RequestNumberLimit = 268435455;
/// Longest client address that goes into a file name.
constexpr std::size_t MaxAddressChars = 64;
constexpr char StartServerArg[] = "$$START_SERVER";
/// What a phone gets, on the engine's error card, when its request cannot
/// be served now: too many wait, the server does not answer in time, or it
/// is gone.
constexpr char BusyText[] = "Servidor ocupado. Tente novamente em alguns instantes.";
/// The settings a server publishes for its clients (TClientSettings), one
/// Name=Value line each.
constexpr char BodyLimitKey[] = "AutoReadLimit", CharsetKey[] = "ResponseCharset", ContentTypeKey[] = "AutoContentType";
/// The name states of a request file, as the client writes them.
constexpr std::string_view RequestStates[] = {"_TMP", "_REQ", "_cnf", "_ind", "_rsp"};

std::atomic<bool> GServerStarted{false};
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

/// A file of the protocol as a stream: reads at its end fail, so that an
/// engine reading a body shorter than announced stops there.
std::unique_ptr<THandleStream> FileStream(int Fd) {
  return std::make_unique<TOwnedHandleStream>(Fd, TEndOfFile::Fails);
}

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
  return FileStream(Fd);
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

/// The lock file of the running server, or -1.
int GLockFd = -1;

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
  if (GLockFd >= 0)
    ::close(GLockFd);
  GLockFd = Fd; // kept open (and locked) until the process ends
}

/// The lock file tells the clients what they need to answer a request by
/// themselves (TClientSettings), written before the marker shows the server
/// alive. A client that reads it while it is rewritten finds nothing and
/// relays as it would without it.
void PublishClientSettings(const TClientSettings &Settings) {
  const std::string Text = std::string(BodyLimitKey) + "=" + std::to_string(Settings.BodyLimit) + "\r\n" + CharsetKey +
                           "=" + Settings.Charset + "\r\n" + ContentTypeKey + "=" + Settings.ContentType + "\r\n";
  if (GLockFd < 0 || ::ftruncate(GLockFd, 0) != 0 ||
      ::pwrite(GLockFd, Text.data(), Text.size(), 0) != static_cast<ssize_t>(Text.size()))
    WriteLog("Server mode - cannot publish the settings for clients in " + LockName());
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
  const std::uint32_t N = RandomBelow(RequestNumberLimit);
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

/// This program's request files in the work folder, by request (the
/// prefix in upper case: the two sides write the state's letters apart).
std::map<std::string, std::vector<std::string>> RequestFiles() {
  std::map<std::string, std::vector<std::string>> Requests;
  for (const std::string &Path : Matches(ServerBaseName() + "*"))
    if (std::string R = RequestOf(ExtractFileName(Path)); !R.empty())
      Requests[R].push_back(Path);
  return Requests;
}

// A request is alive while someone holds one of its files: its client
// holds the request file (in every state, from before its name appears
// until the client ends; the kernel lets go when the client dies, however
// it dies) and a server the claim and the response it serves. A request
// nobody holds has lost its client: its files, the password in its query
// among them, go at the next sweep, whatever their date.
bool Alive(const std::vector<std::string> &Files) {
  return std::any_of(Files.begin(), Files.end(), HeldBySomeone);
}

/// A request file being written under its name (where the folder takes no
/// unnamed file) is not held for the moment between its creation and its
/// lock: such a file alone is left until it is stale.
bool BeingWritten(const std::vector<std::string> &Files) {
  if (Files.size() != 1 || !SameText(std::string_view(Files.front()).substr(Files.front().size() - 4), "_TMP"))
    return false;
  auto Age = FileAge(Files.front());
  return Age && *Age > TClock::now() - ServerLimits().Stale;
}

void DeleteFiles(const std::vector<std::string> &Files) {
  for (const std::string &Path : Files)
    DeleteFile(Path);
}

/// Removes the requests whose clients are gone; returns how many requests
/// remain, whatever their state (one may show as two files while it is
/// served).
int SweepDeadRequests() {
  int Live = 0;
  for (const auto &[R, Files] : RequestFiles()) {
    if (Alive(Files) || BeingWritten(Files))
      ++Live;
    else
      DeleteFiles(Files);
  }
  return Live;
}

/// The files of request R (any state), as they are named now.
std::vector<std::string> FilesOf(const std::string &R) {
  std::vector<std::string> Files;
  for (std::string_view State : RequestStates)
    if (auto Found = FindFileNoCase(R + std::string(State)))
      Files.push_back(*Found);
  return Files;
}

/// Server side: a request that nobody holds once the server has let go of
/// it has lost its client; it goes now.
void SweepIfDead(const std::string &R) {
  if (auto Files = FilesOf(R); !Alive(Files))
    DeleteFiles(Files);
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
/// The process ends at once when one piece of it cannot be written within
/// ServerLimits().Write (a stalled web server or phone).
void WriteRequest(TStream &File, const TStringList &Variables, TStream *Input) {
  TWatchdog Dog(WatchDogPoll);
  auto ArmWriteWatch = [&Dog] { Dog.Arm(ServerLimits().Write); };
  std::string Head;
  for (const std::string &Line : Variables.Lines())
    Head += AsRequestLine(Line);
  Head += CRLF;
  Application().ProcessMessages();
  ArmWriteWatch();
  File.WriteString(Head);
  std::int64_t Left = ContentLength(Variables);
  char Block[CopyBlock];
  ArmWriteWatch();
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
    ArmWriteWatch();
    File.WriteBuffer(Block, N);
    Application().ProcessMessages();
    Left -= N;
  }
  Dog.Disarm();
}

/// Takes the shared lock by which a live client's request is known.
void HoldRequest(const THandleStream &File) {
  ::flock(File.Handle(), LOCK_SH);
}

/// Writes the request (WriteRequest) as R + "_REQ" for a new R; returns R
/// and the file, which the client keeps open (and so held) until it ends.
/// The bytes go into a file of the work folder that has no name yet, held
/// before it has one, and it takes its name once it is complete: a server
/// that takes a request as soon as its name appears never reads part of
/// one, and no sweep ever finds it without its client. Where the file
/// system has no such files, or no /proc to name one through, the file is
/// written as R + "_TMP" and renamed.
std::pair<std::string, std::unique_ptr<THandleStream>> WriteRequestFile(const std::string &Prefix,
                                                                        const TStringList &Variables, TStream *Input) {
  int Fd = ::open(ExcludeTrailingPathDelimiter(WorkFolder()).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  std::unique_ptr<THandleStream> Unnamed;
  if (Fd >= 0) {
    Unnamed = FileStream(Fd);
    HoldRequest(*Unnamed);
    WriteRequest(*Unnamed, Variables, Input);
    const std::string Self = "/proc/self/fd/" + std::to_string(Fd);
    for (int Attempt = 0; Attempt < 10; ++Attempt) {
      std::string R = NewRequest(Prefix);
      if (::linkat(AT_FDCWD, Self.c_str(), AT_FDCWD, (R + "_REQ").c_str(), AT_SYMLINK_FOLLOW) == 0)
        return {R, std::move(Unnamed)};
      if (errno != EEXIST)
        break;
    }
  }
  auto [R, File] = CreateRequestFile(Prefix, "_TMP");
  HoldRequest(*File);
  if (!Unnamed) {
    WriteRequest(*File, Variables, Input);
  } else {
    Unnamed->SetPosition(0);
    char Block[CopyBlock];
    for (std::int64_t N; (N = Unnamed->Read(Block, CopyBlock)) > 0;)
      File->WriteBuffer(Block, N);
  }
  if (!RenameFile(R + "_TMP", R + "_REQ"))
    throw std::runtime_error("Server mode - cannot hand over " + R + "_TMP");
  return {R, std::move(File)};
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

/// Removes every file of this program in the work folder but the requests
/// of live clients: those are theirs, a response waiting to be taken among
/// them.
void DeleteAllServerFiles() {
  SweepDeadRequests();
  for (const std::string &Path : Matches(ServerBaseName() + "*"))
    if (RequestOf(ExtractFileName(Path)).empty())
      DeleteOldFiles(Path, TClock::now() + OneDay);
}
void DeleteLeftovers() {
  DeleteOldFiles(WorkFolder() + "*_*", TClock::now() - ServerLimits().Leftover);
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

/// Server side: the response takes its final name. The claim stays with
/// the client, which holds it and removes it with the response; a client
/// that is gone takes neither, and both go now.
void CompleteResponse(const std::string &R) {
  RenameRetry(R + "_ind", R + "_rsp", 10, 20ms);
  SweepIfDead(R);
}

/// What the live server published for its clients; the engine's defaults
/// where it published nothing.
TClientSettings ReadClientSettings() {
  TClientSettings Settings;
  int Fd = ::open(LockName().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (Fd < 0)
    return Settings;
  std::string Text;
  char Block[HeadBlock];
  for (ssize_t N; Text.size() < 4 * HeadBlock && (N = ::read(Fd, Block, sizeof Block)) > 0;)
    Text.append(Block, static_cast<std::size_t>(N));
  ::close(Fd);
  auto Lines = TextToStringList(Text);
  const std::string Limit = Lines->Values(BodyLimitKey);
  if (!Limit.empty() && Limit.size() < 19 && Limit.find_first_not_of("0123456789") == std::string::npos)
    Settings.BodyLimit = std::stoll(Limit);
  if (Lines->IndexOfName(CharsetKey) >= 0)
    Settings.Charset = Lines->Values(CharsetKey);
  if (const std::string Type = Lines->Values(ContentTypeKey); !Type.empty())
    Settings.ContentType = Type;
  return Settings;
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

/// A live server holds the folder: its marker exists and the process it
/// records, if any, runs.
bool ServerAlive() {
  if (!ServerMarker())
    return false;
  auto Pid = ServerProcessId();
  return !Pid || ProcessAlive(*Pid);
}

/// Waits for R's response. A request that a server has claimed is served
/// by that server or by none: when it is gone, so is the answer. One that
/// waits unclaimed is taken by whichever server runs, a new one too.
TWaitEnd AwaitResponse(const std::string &R, TFolderWatch &Watch) {
  std::optional<pid_t> ClaimedBy;
  bool Claimed = false;
  TWaitEnd End = TWaitEnd::TimedOut;
  auto Ended = [&] {
    Application().ProcessMessages();
    if (Exists(R + "_rsp")) {
      End = TWaitEnd::Answered;
    } else if (StopRequested()) {
      End = TWaitEnd::Stopped;
    } else if (!ServerAlive() || (ClaimedBy && !ProcessAlive(*ClaimedBy))) {
      End = TWaitEnd::ServerGone;
    } else if (!Claimed && !Exists(R + "_REQ")) {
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
      return FileStream(Fd);
    if (Attempt >= Tries)
      throw EStreamError(std::string((Mode & 0xFF00) == fmCreate ? "Cannot create file" : "Cannot open file") + " \"" +
                         Name + "\". " + std::strerror(errno));
    Sleep(500ms);
  }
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
    const std::string Folder = WorkFolder();
    const std::string Waiting = ExtractFileName(ServerBaseName()) + "*_req";
    TFolderWatch Watch(Folder);
    auto NextSweep = std::chrono::steady_clock::now();
    while (Exists(MarkerName()) && !StopRequested()) {
      Application().ProcessMessages();
      // A client that dies changes no name in the folder: its request is
      // looked for, not waited for.
      if (std::chrono::steady_clock::now() >= NextSweep) {
        SweepDeadRequests();
        NextSweep = std::chrono::steady_clock::now() + SweepPeriod;
      }
      std::vector<std::string> Found = FindFiles(Folder, Waiting);
      if (Found.empty()) {
        Watch.Wait(PollRequests);
        continue;
      }
      std::string R = Folder + Found.front().substr(0, Found.front().size() - 4);
      if (!RenameRetry(R + "_req", R + "_cnf", 10, 50ms))
        continue; // gone meanwhile: its client gave up
      if (!Alive(FilesOf(R))) {
        DeleteFiles(FilesOf(R)); // its client is gone: nobody takes the answer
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
      return; // not a request: left to its client, or to the sweep once it is gone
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
    auto [R, Held] = WriteRequestFile(ServerBaseName() + "DEBUG_", *Variables, Input.get());
    Input.reset();
    TFolderWatch Watch(WorkFolder());
    WaitUntil([] { return !Exists(MarkerName()); }, ServerLimits().Reply, PollConsoleReply, Watch);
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
    Sleep(WatchDogPoll);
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
