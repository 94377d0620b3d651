#include "hosting/ServerFiles.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/HttpEng.h"
#include "engine/VelkorConst.h"
#include "platform/Application.h"
#include "platform/OwnedStream.h"
#include "platform/Random.h"
#include "platform/SysUtils.h"
#include "platform/Watchdog.h"

namespace tarvo {

namespace {

using namespace std::chrono_literals;

constexpr std::int64_t CopyBlock = 1032;
constexpr std::int64_t HeadBlock = 512;
constexpr std::string_view HeadEnd = "\r\n\r\n";
constexpr std::chrono::milliseconds WatchDogPoll = 50ms;
constexpr std::chrono::hours OneDay{24};
/// Defaults of the limits that are this unit's own.
constexpr std::chrono::seconds WriteSeconds{30}, LaunchSeconds{5};
/// The random part of a request prefix stays below this.
constexpr std::uint32_t RequestNumberLimit = 268435455;
/// Longest client address that goes into a file name.
constexpr std::size_t MaxAddressChars = 64;
/// The settings a server publishes for its clients (TClientSettings), one
/// Name=Value line each.
constexpr char BodyLimitKey[] = "AutoReadLimit", CharsetKey[] = "ResponseCharset", ContentTypeKey[] = "AutoContentType";
/// The name states of a request file, as the client writes them.
constexpr std::string_view RequestStates[] = {"_TMP", "_REQ", "_cnf", "_ind", "_rsp"};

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

/// The "*" pattern of a folder and a mask split apart.
std::vector<std::string> Matches(const std::string &Pattern) {
  std::string Folder = ExtractFilePath(Pattern);
  std::vector<std::string> Paths;
  for (const std::string &Name : FindFiles(Folder, ExtractFileName(Pattern)))
    if (FileExists(Folder + Name))
      Paths.push_back(Folder + Name);
  return Paths;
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

/// The lock file of the running server, or -1.
int GLockFd = -1;

/// Someone holds Path: a client its request, a server what it serves or
/// the folder's lock. (The probe takes the lock for a moment when nobody
/// holds it; a hold taken meanwhile waits that moment.)
bool HeldBySomeone(const std::string &Path) {
  int Fd = ::open(Path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (Fd < 0)
    return false;
  bool Held = ::flock(Fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(Fd);
  return Held;
}

/// A number below RequestNumberLimit in upper-case hexadecimal, at least 5
/// digits.
std::string RandomHex() {
  const std::uint32_t N = RandomBelow(RequestNumberLimit);
  char Text[16];
  std::snprintf(Text, sizeof Text, "%05X", N);
  return Text;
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

} // namespace

// ---------------------------------------------------------------- names and limits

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

// ---------------------------------------------------------------- the protocol

std::string WorkFolder() {
  return ExtractFilePath(ServerBaseName());
}
std::string MarkerName() {
  return ServerBaseName() + "s";
}

bool ExistsNoCase(const std::string &Path) {
  return FindFileNoCase(Path).has_value();
}

bool RenameRetry(const std::string &From, const std::string &To, int Tries, std::chrono::milliseconds Pause) {
  for (int I = 0; I < Tries; ++I) {
    if (auto Found = FindFileNoCase(From); Found && RenameFile(*Found, To))
      return true;
    Sleep(Pause);
  }
  return false;
}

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

void CheckFolderPrivate(const std::string &Folder) {
  struct stat St {};
  std::string Path = ExcludeTrailingPathDelimiter(Folder);
  if (::lstat(Path.c_str(), &St) != 0 || !S_ISDIR(St.st_mode) || St.st_uid != ::geteuid() || (St.st_mode & 077))
    throw std::runtime_error("Server mode - the work folder " + Path + " is not private");
}

std::string LockName() {
  return WorkFolder() + "." + ProgramFileName() + ".lock";
}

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

std::int64_t ContentLength(const TStringList &Variables) {
  // As the server's engine will read it, so that the file holds the body
  // that the engine then reads.
  return ParseContentLength(Variables.Values("CONTENT_LENGTH"));
}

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
  SweepDeadRequests();
  for (const std::string &Path : Matches(ServerBaseName() + "*"))
    if (RequestOf(ExtractFileName(Path)).empty())
      DeleteOldFiles(Path, TClock::now() + OneDay);
}
void DeleteLeftovers() {
  DeleteOldFiles(WorkFolder() + "*_*", TClock::now() - ServerLimits().Leftover);
}

void CompleteResponse(const std::string &R) {
  RenameRetry(R + "_ind", R + "_rsp", 10, 20ms);
  SweepIfDead(R);
}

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

bool ServerAlive() {
  if (!ServerMarker())
    return false;
  auto Pid = ServerProcessId();
  return !Pid || ProcessAlive(*Pid);
}

std::string ServerBaseName() {
  std::string Folder = IsAbsolutePath(ServerFolder)
                           ? std::string(ServerFolder)
                           : IncludeTrailingPathDelimiter(ProgramFolder()) + std::string(ServerFolder);
  return IncludeTrailingPathDelimiter(Folder) + ProgramFileName() + "_";
}

bool ServerMarkerFresh(std::chrono::seconds Window) {
  auto Marker = ServerMarker();
  auto Age = Marker ? FileAge(*Marker) : std::nullopt;
  if (!Age || *Age <= TClock::now() - Window)
    return false;
  // A server that was killed leaves a fresh marker behind; the process id
  // it recorded tells.
  auto Pid = ServerProcessId();
  return !Pid || ProcessAlive(*Pid);
}

bool RequestAlive(const std::string &R) {
  return Alive(FilesOf(R));
}

void DeleteRequest(const std::string &R) {
  DeleteFiles(FilesOf(R));
}

std::optional<std::string> ClaimNextRequest() {
  const std::string Folder = WorkFolder();
  std::vector<std::string> Found = FindFiles(Folder, ExtractFileName(ServerBaseName()) + "*_req");
  if (Found.empty())
    return std::nullopt;
  std::string R = Folder + Found.front().substr(0, Found.front().size() - 4);
  if (!RenameRetry(R + "_req", R + "_cnf", 10, 50ms))
    return std::nullopt; // gone meanwhile: its client gave up
  return R;
}

std::unique_ptr<TStringList> ReadRequestHead(TStream &File) {
  std::string Head;
  char Block[HeadBlock];
  std::size_t End;
  while ((End = Head.find(HeadEnd)) == std::string::npos) {
    std::int64_t N = File.Read(Block, HeadBlock);
    if (N <= 0)
      return nullptr;
    Head.append(Block, static_cast<std::size_t>(N));
  }
  if (End == 0)
    return nullptr;
  File.SetPosition(static_cast<std::int64_t>(End + HeadEnd.size()));
  return TextToStringList(std::string_view(Head).substr(0, End));
}

} // namespace tarvo
