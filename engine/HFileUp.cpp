#include "engine/HFileUp.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Application.h"
#include "platform/OwnedStream.h"
#include "platform/Random.h"

namespace tarvo {

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

/// Fill waits this long after a read that brought nothing.
constexpr auto RetryPause = 20ms;

/// Temporary upload files: "zn" + a number below this + ".tmp".
constexpr int UploadNumbers = 9000000;
/// Names drawn before giving up on a folder where every one is taken.
constexpr int MaxNameDraws = 1000;
/// A temporary folder the engine makes is its user's alone: the files in
/// it hold what users uploaded.
constexpr mode_t PrivateFolderMode = 0700;

// The watched files live in fixed slots, so that a signal handler can walk
// them without taking a lock or touching the heap. A path that finds no
// slot is still deleted at the end of its request, only not by a signal.
constexpr int WatchSlots = 64;
constexpr std::size_t WatchPathBytes = 1024;
struct TWatchSlot {
  std::atomic<int> State{0}; ///< 0 free, 1 being written, 2 watched
  char Path[WatchPathBytes];
};
TWatchSlot GWatched[WatchSlots];
constexpr int SignalsThatEnd[] = {SIGTERM, SIGINT, SIGHUP, SIGPIPE};
struct sigaction GPreviousAction[std::size(SignalsThatEnd)];

extern "C" void DeleteUploadsAndDie(int Signal) {
  const int SavedErrno = errno;
  DeleteWatchedUploadTempFiles();
  errno = SavedErrno;
  for (std::size_t I = 0; I < std::size(SignalsThatEnd); ++I)
    if (SignalsThatEnd[I] == Signal)
      ::sigaction(Signal, &GPreviousAction[I], nullptr);
  ::raise(Signal); // delivered, with its default action, once this returns
}

/// Hooks the signals whose default action would end the process with the
/// files in place; a signal that someone else handles or ignores is left to
/// them.
void HookEndingSignals() {
  static std::once_flag Once;
  std::call_once(Once, [] {
    for (std::size_t I = 0; I < std::size(SignalsThatEnd); ++I) {
      struct sigaction Current {};
      if (::sigaction(SignalsThatEnd[I], nullptr, &Current) != 0 || Current.sa_handler != SIG_DFL ||
          (Current.sa_flags & SA_SIGINFO))
        continue;
      struct sigaction Hook {};
      Hook.sa_handler = DeleteUploadsAndDie;
      sigemptyset(&Hook.sa_mask);
      for (int Other : SignalsThatEnd)
        sigaddset(&Hook.sa_mask, Other);
      GPreviousAction[I] = Current;
      ::sigaction(SignalsThatEnd[I], &Hook, nullptr);
    }
  });
}

std::mutex GDrawGuard;
TUploadNumberDraw GDraw;

int DrawUploadNumber() {
  {
    std::lock_guard Lock(GDrawGuard);
    if (GDraw)
      return GDraw();
  }
  return static_cast<int>(RandomBelow(UploadNumbers));
}

/// The stream a file part goes to, freed on every way out when the handler
/// said so.
struct TPartOutput {
  TStream *Stream = nullptr;
  bool Free = false;

  TPartOutput() = default;
  TPartOutput(const TPartOutput &) = delete;
  TPartOutput &operator=(const TPartOutput &) = delete;
  ~TPartOutput() { Release(); }

  void Release() {
    if (Free)
      delete Stream;
    Stream = nullptr;
    Free = false;
  }
};

void PassOn(const char *Bytes, std::size_t Count, std::string *Text, TStream *Stream) {
  if (Count == 0)
    return;
  if (Text)
    Text->append(Bytes, Count);
  if (Stream)
    Stream->WriteBuffer(Bytes, static_cast<std::int64_t>(Count));
}

} // namespace

// ---------------------------------------------------------------- the window

TUploadBuffer::TUploadBuffer(TUploadReader AReader, std::int64_t ContentLength)
    : Remaining(std::max<std::int64_t>(ContentLength, 0)), Reader(std::move(AReader)) {}

std::int64_t TUploadBuffer::Fill() {
  if (Pos > 0) {
    std::memmove(Data.data(), Data.data() + Pos, static_cast<std::size_t>(Len - Pos));
    Len -= Pos;
    Pos = 0;
  }
  std::int64_t Total = 0;
  auto SilentSince = SteadyClock::now();
  while (Len < Size && Remaining > 0) {
    Application().ProcessMessages();
    const std::int64_t Ask = std::min<std::int64_t>({ReadStep, Size - Len, Remaining});
    const std::int64_t N = Reader ? Reader(Data.data() + Len, Ask) : -1;
    if (N < 0) {
      Remaining = 0; // the input ended: what arrived is the body
      break;
    }
    if (N > 0) {
      const std::int64_t Got = std::min(N, Ask); // a reader may not overrun the window
      Len += static_cast<int>(Got);
      Total += Got;
      Remaining -= Got;
      SilentSince = SteadyClock::now();
      continue;
    }
    // Nothing yet. A body that stops coming is taken as ended, as a short
    // body is.
    if (SteadyClock::now() - SilentSince >= Silence) {
      Remaining = 0;
      break;
    }
    Sleep(RetryPause);
  }
  return Total;
}

// ---------------------------------------------------------------- the steps

std::string ReadBoundary(TUploadBuffer &B) {
  const std::string_view Valid = B.Unconsumed();
  const auto Lf = Valid.find('\n');
  if (Lf == std::string_view::npos)
    throw EFileUploadError(std::string(MsgNoBoundary));
  std::string_view Line = Valid.substr(0, Lf);
  if (Line.ends_with('\r'))
    Line.remove_suffix(1);
  // An empty boundary would be found everywhere; one that fills the window
  // would leave no room for content beside its margin.
  if (Line.empty() || Line.size() > TVelkorFileUpload::MaxBoundary)
    throw EFileUploadError(std::string(MsgNoBoundary));
  B.Pos += static_cast<int>(Lf) + 1;
  return std::string(Line);
}

void ReadPartHeaders(TUploadBuffer &B, TStringList &ContentInfo) {
  ContentInfo.Clear();
  if (B.InBoundaryLine) {
    const void *Lf = std::memchr(B.Data.data() + B.Pos, '\n', static_cast<std::size_t>(B.Len - B.Pos));
    B.Pos = Lf ? static_cast<int>(static_cast<const char *>(Lf) - B.Data.data()) + 1 : B.Len;
    B.InBoundaryLine = Lf == nullptr;
  }
  int Start = B.Pos;
  int Quotes = 0;
  std::string Name;
  auto Token = [&B, &Start](int End) { return Trim(std::string_view(B.Data.data() + Start, End - Start)); };
  int I = B.Pos;
  for (; I < B.Len; ++I) {
    char &C = B.Data[I];
    if (C == '"') {
      C = ' ';
      ++Quotes;
      continue;
    }
    if (Quotes % 2 != 0)
      continue;
    if (C == ':' || C == '=') {
      Name = Token(I);
      Start = I + 1;
    } else if (C == ';' || C == '\n') {
      if (C == '\n' && Name.empty()) {
        ++I; // the empty line ends the block
        break;
      }
      ContentInfo.Add(Name + "=" + Token(I));
      Start = I + 1;
      Name.clear();
    }
  }
  B.Pos = I;
  if (ContentInfo.Empty() && B.Remaining > 0)
    throw EFileUploadError(std::string(MsgNoFieldInfo));
}

TScanResult ScanTo(TUploadBuffer &B, std::string_view Boundary, std::string *Text, TStream *Stream) {
  const char *Data = B.Data.data();
  const int L = static_cast<int>(Boundary.size());
  const char *Begin = Data + B.Pos;
  const char *End = Data + B.Len;
  const char *Hit = std::search(Begin, End, std::boyer_moore_horspool_searcher(Boundary.begin(), Boundary.end()));
  const int At = static_cast<int>(Hit - Data);
  // Found only with two bytes after it in the window (its "--" or line
  // end). A full window keeps its last bytes back for the next Fill, so a
  // boundary that begins there is left to be found then; the last window of
  // the body has no next one, and whatever it holds counts.
  constexpr int FoundLimit = TUploadBuffer::Size - TVelkorFileUpload::BoundaryMargin - 1;
  const bool Found = Hit != End && At < B.Len - L - 1 && (At < FoundLimit || !B.Full());

  if (!Found) {
    int Stop = B.Len;
    if (B.Full()) // kept back: a boundary that may begin there, and its line end before it
      Stop = std::max(B.Pos, std::min(B.Len - L - TVelkorFileUpload::BoundaryMargin, FoundLimit - 2));
    PassOn(Begin, static_cast<std::size_t>(Stop - B.Pos), Text, Stream);
    B.Pos = Stop;
    return TScanResult::Ahead;
  }

  // The content ends at the line end before the boundary (LF, or CR LF).
  // With no line end since the content began, it ends at the boundary.
  int ContentEnd = At;
  const void *Lf = nullptr;
  if (At > B.Pos)
    Lf = ::memrchr(Begin, '\n', static_cast<std::size_t>(At - B.Pos));
  if (Lf) {
    ContentEnd = static_cast<int>(static_cast<const char *>(Lf) - Data);
    if (ContentEnd > B.Pos && Data[ContentEnd - 1] == '\r')
      --ContentEnd;
  }
  PassOn(Begin, static_cast<std::size_t>(ContentEnd - B.Pos), Text, Stream);

  const int After = At + L;
  const bool Closing = Data[After] == '-' && Data[After + 1] == '-';
  const void *LineEnd = std::memchr(Data + After, '\n', static_cast<std::size_t>(B.Len - After));
  B.Pos = LineEnd ? static_cast<int>(static_cast<const char *>(LineEnd) - Data) + 1 : B.Len;
  B.InBoundaryLine = LineEnd == nullptr;
  return Closing ? TScanResult::Closed : TScanResult::Reached;
}

void AddFormField(const std::string &Name, const std::string &Value, TStringList &List) {
  if (Name.empty())
    return;
  std::string Joined = Value;
  const int Old = List.IndexOfName(Name);
  if (Old >= 0) {
    Joined = List.ValueFromIndex(Old);
    Joined += CRLF;
    Joined += Value;
    List.Delete(Old);
  }
  List.Add(Name + "=" + Joined);
}

void WatchUploadTempFile(const std::string &Path) {
  if (Path.size() >= WatchPathBytes)
    return;
  HookEndingSignals();
  for (TWatchSlot &Slot : GWatched) {
    int Free = 0;
    if (!Slot.State.compare_exchange_strong(Free, 1))
      continue;
    std::memcpy(Slot.Path, Path.c_str(), Path.size() + 1);
    Slot.State = 2;
    return;
  }
}

void ForgetUploadTempFile(const std::string &Path) {
  for (TWatchSlot &Slot : GWatched) {
    int Watched = 2;
    if (Slot.State.load() != 2 || Path != Slot.Path || !Slot.State.compare_exchange_strong(Watched, 1))
      continue;
    Slot.State = 0;
    return;
  }
}

void DeleteWatchedUploadTempFiles() {
  for (TWatchSlot &Slot : GWatched)
    if (Slot.State.load() == 2)
      ::unlink(Slot.Path);
}

void SetUploadNumberDraw(TUploadNumberDraw Draw) {
  std::lock_guard Lock(GDrawGuard);
  GDraw = std::move(Draw);
}

// ---------------------------------------------------------------- the parser

bool TVelkorFileUpload::ReadMultipart(const TUploadReader &Reader, std::int64_t ContentLength, TStringList &List) {
  auto B = std::make_unique<TUploadBuffer>(Reader, ContentLength);
  B->Silence = FInputTimeout;
  TStringList ContentInfo;
  std::string Text;
  TPartOutput Out;
  enum class TState { Headers, File, Field } State = TState::Headers;
  bool Cancel = false;
  bool Closed = false;

  B->Fill();
  const std::string Boundary = ReadBoundary(*B);
  B->Fill();
  for (;;) {
    switch (State) {
    case TState::Headers:
      Text.clear();
      Out.Release();
      ReadPartHeaders(*B, ContentInfo);
      if (ContentInfo.Values("filename").empty()) {
        State = TState::Field;
        break;
      }
      State = TState::File;
      if (FOnUploadPrepareFile)
        FOnUploadPrepareFile(this, ContentInfo, Out.Stream, Out.Free, Cancel);
      break;
    case TState::File: {
      const TScanResult R = ScanTo(*B, Boundary, nullptr, Out.Stream);
      if (R == TScanResult::Ahead)
        break;
      AddFormField(ContentInfo.Values("Name"), ContentInfo.Values("FileName"), List);
      Out.Release();
      State = TState::Headers;
      Closed = R == TScanResult::Closed;
      break;
    }
    case TState::Field: {
      const TScanResult R = ScanTo(*B, Boundary, &Text, nullptr);
      if (R == TScanResult::Ahead)
        break;
      AddFormField(ContentInfo.Values("Name"), Text, List);
      State = TState::Headers;
      Closed = R == TScanResult::Closed;
      break;
    }
    }
    // What follows the closing boundary is no part of the form.
    if (Cancel || Closed)
      break;
    if (B->Fill() == 0 && B->Consumed())
      break;
  }
  return !Cancel;
}

// ---------------------------------------------------------------- the engine's side

void THttpEngine::ReadMultipartBody(TStringList &List) {
  TVelkorFileUpload Upload(this);
  Upload.SetInputTimeout(InputTimeout());
  if (FOnUploadPrepareFile)
    Upload.SetOnUploadPrepareFile(FOnUploadPrepareFile);
  else
    Upload.SetOnUploadPrepareFile(
        [this](TObject *Sender, TStringList &ContentInfo, TStream *&OutStream, bool &FreeOutStream,
               bool &CancelUpload) { SaveUploadedFile(Sender, ContentInfo, OutStream, FreeOutStream, CancelUpload); });
  // A body in memory or in a file is all there is: a longer announced length
  // would only be waited for.
  std::int64_t Length = GetContentLength();
  TStream *In = Request().ClientInput;
  if (In && (dynamic_cast<TMemoryStream *>(In) || dynamic_cast<TFileStream *>(In)))
    Length = std::min(Length, In->Size() - In->Position());
  Upload.ReadMultipart(ReadClientInput, Length, List);
}

void THttpEngine::SaveUploadedFile(TObject *, TStringList &ContentInfo, TStream *&OutStream, bool &FreeOutStream,
                                   bool &) {
  std::string Folder = FTempDir;
  if (!IsAbsolutePath(Folder))
    Folder = ProgramFolder() + "/" + Folder;
  Folder = NormalizeDir(Folder);
  if (!DirectoryExists(ExcludeTrailingPathDelimiter(Folder)))
    ::mkdir(ExcludeTrailingPathDelimiter(Folder).c_str(), PrivateFolderMode); // one level; a failure shows at the open

  // Created here or not at all: an existing file, or a link someone laid
  // under the name, is never opened, and only this user may read it.
  std::string Path;
  int Fd = -1;
  for (int Draw = 0; Fd < 0; ++Draw) {
    Path = Folder + "zn" + std::to_string(DrawUploadNumber()) + ".tmp";
    Fd = ::open(Path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (Fd < 0 && (errno != EEXIST || Draw + 1 >= MaxNameDraws))
      throw EStreamError("Cannot create file \"" + Path + "\". " + std::strerror(errno));
  }
  TRequestContext &C = Request();
  if (C.UploadTempFiles)
    C.UploadTempFiles->Add(Path);
  WatchUploadTempFile(Path);
  OutStream = new TOwnedHandleStream(Fd);
  FreeOutStream = true;

  if (!C.FormVariables)
    return;
  const std::string Name = ContentInfo.Values("Name");
  AddFormField(Name + "_FILENAME", Path, *C.FormVariables);
  AddFormField(Name + "_CONTENT_TYPE", ContentInfo.Values("Content-Type"), *C.FormVariables);
}

} // namespace tarvo
