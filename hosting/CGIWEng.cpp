#include "hosting/CGIWEng.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "hosting/HCgiDbg.h"
#include "platform/SysUtils.h"

namespace tarvo {

namespace {

using namespace std::chrono_literals;

/// Longest profile line; the bytes after it start the next line.
constexpr std::size_t MaxProfileLine = 16383;
/// The most bytes between two line ends of a profile (a few hundred in what
/// web servers write). A profile with a longer line is refused whole: it is no
/// request, and reading on would only cost time.
constexpr std::int64_t ProfileLineLimit = std::int64_t{64} * 1024;
/// The profile is read in blocks of this size.
constexpr std::int64_t ProfileReadBlock = 4096;
/// FORM_EXTERNAL: the length is in this many characters after the blank,
/// and the file is read in pieces of at most this size.
constexpr std::size_t MaxLengthDigits = 10;
constexpr std::int64_t ExternalReadBlock = 2048;
/// How long a process that started the server waits before relaying.
constexpr std::chrono::milliseconds LaunchWait{666};

/// A rebuilt form body whose end reads as a failure, like a file's. When
/// the read limit kept fields of the profile from being read, it is over
/// the limit, and the request is refused as a body over the limit is.
class TFormBodyStream : public TMemoryStream {
public:
  std::int64_t Read(void *Buffer, std::int64_t Count) override {
    if (Count <= 0)
      return 0;
    std::int64_t N = TMemoryStream::Read(Buffer, Count);
    return N > 0 ? N : -1;
  }
  bool OverLimit() const { return FOverLimit; }
  void SetOverLimit() { FOverLimit = true; }

private:
  bool FOverLimit = false;
};

bool IsOverLimitBody(const TStream *Input) {
  const auto *Form = dynamic_cast<const TFormBodyStream *>(Input);
  return Form && Form->OverLimit();
}

std::unique_ptr<TCGIWinEngine> &ConsoleAdapter() {
  static std::unique_ptr<TCGIWinEngine> Adapter;
  return Adapter;
}
bool ConsoleServedRequest = false;

/// The complete lines of a profile file, read as they are asked for: up to
/// each CR, without the blanks and control bytes that start them, cut after
/// MaxProfileLine bytes. Refuses (logs, then raises EWinCgiProfileError) a
/// line longer than ProfileLineLimit, ended or not.
class TProfileLines {
public:
  explicit TProfileLines(const std::string &Path) : FPath(Path), FFile(Path, fmOpenRead | fmShareDenyNone) {}

  /// The next complete line into Line; false at the end of the file.
  bool Next(std::string &Line) {
    Line.clear();
    for (;;) {
      if (FPos == FLen && !Fill())
        return false; // a last line without its CR is lost
      const char C = FBlock[FPos++];
      const bool EndsLine = std::exchange(FAfterCr, C == '\r') && C == '\n';
      if (C == '\r') {
        FPhysical = 0;
        return true;
      }
      if (!EndsLine && ++FPhysical > ProfileLineLimit)
        Refuse();
      if (Line.empty() && static_cast<unsigned char>(C) <= ' ')
        continue;
      Line += C;
      if (Line.size() == MaxProfileLine)
        return true; // the bytes after the cut start the next line
    }
  }

private:
  bool Fill() {
    FPos = 0;
    FLen = std::max<std::int64_t>(FFile.Read(FBlock, ProfileReadBlock), 0);
    return FLen > 0;
  }
  [[noreturn]] void Refuse() {
    const std::string Message =
        "Windows CGI profile refused, a line is longer than " + std::to_string(ProfileLineLimit) + " bytes: " + FPath;
    WriteLog(Message);
    throw EWinCgiProfileError(Message);
  }

  std::string FPath;
  TFileStream FFile;
  char FBlock[ProfileReadBlock];
  std::int64_t FPos = 0, FLen = 0;
  std::int64_t FPhysical = 0; ///< bytes since the last line end
  bool FAfterCr = false;      ///< the LF of a CR LF is part of the line end
};

/// A form field of the profile, in profile order: a literal value, or the
/// file and length of a FORM_EXTERNAL line, read only when the body is
/// rebuilt.
struct TFormField {
  std::string Key{};
  std::string Value{};
  bool External = false;
  std::string Path{};
  std::int64_t Length = 0;
};

/// The field of a FORM_EXTERNAL value ("path length"), or nothing when the
/// length is no number.
std::optional<TFormField> ExternalField(const std::string &Key, const std::string &Value) {
  std::size_t Blank = Value.find(' ');
  if (Blank == std::string::npos)
    return std::nullopt;
  std::string Digits = Trim(Value.substr(Blank + 1, MaxLengthDigits));
  if (Digits.empty() || Digits.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return TFormField{
      .Key = Key, .External = true, .Path = AddSystemDrive(Value.substr(0, Blank)), .Length = std::stoll(Digits)};
}

/// The rebuilt form body: Key=UrlEncode(value)& for each field. With Limit
/// above 0, a field that would take the body past it, or that does so as
/// its bytes come in, is read no further and the body is over the limit.
/// An external file that cannot be opened or gives nothing but a failure
/// skips its field.
class TFormBuilder {
public:
  explicit TFormBuilder(std::int64_t Limit) : FLimit(Limit) {}

  void Add(const TFormField &Field) {
    if (FBody->OverLimit())
      return;
    std::string &Body = FBody->Data();
    const std::size_t Start = Body.size();
    if (!Field.External) {
      Body += Field.Key + "=" + UrlEncode(Field.Value) + "&";
      if (Over(Body.size()))
        FBody->SetOverLimit();
      return;
    }
    try {
      TFileStream File(Field.Path, fmOpenRead | fmShareDenyNone);
      if (Over(Start + Field.Key.size() + 2 + Available(File, Field.Length))) {
        FBody->SetOverLimit();
        return;
      }
      Body += Field.Key + "=";
      if (!AppendEncoded(File, Field.Length, Body)) {
        Body.resize(Start);
        return;
      }
      Body += '&';
    } catch (const EStreamError &) {
      Body.resize(Start);
    }
  }
  std::unique_ptr<TFormBodyStream> Take() { return std::move(FBody); }

private:
  bool Over(std::size_t Size) const { return FLimit > 0 && static_cast<std::int64_t>(Size) > FLimit; }
  /// What a read of Length bytes can bring: a regular file ends where it
  /// ends; a device or a pipe may give all of it.
  static std::int64_t Available(TFileStream &File, std::int64_t Length) {
    struct stat St {};
    if (::fstat(File.Handle(), &St) == 0 && S_ISREG(St.st_mode))
      return std::min<std::int64_t>(Length, St.st_size);
    return Length;
  }
  /// Up to Length bytes of File, each read once and encoded straight into
  /// Body; false when the first read fails. Stops early when a read gives
  /// nothing, or when the body passes the limit (bytes that encode longer
  /// than they are, or a file that grew).
  bool AppendEncoded(TFileStream &File, std::int64_t Length, std::string &Body) {
    char Block[ExternalReadBlock];
    for (std::int64_t Left = Length, N; Left > 0; Left -= N) {
      N = File.Read(Block, std::min(Left, ExternalReadBlock));
      if (N < 0 && Left == Length)
        return false;
      if (N <= 0)
        break;
      Body += UrlEncode(std::string_view(Block, static_cast<std::size_t>(N)));
      if (Over(Body.size())) {
        FBody->SetOverLimit();
        break;
      }
    }
    return true;
  }

  std::int64_t FLimit;
  std::unique_ptr<TFormBodyStream> FBody = std::make_unique<TFormBodyStream>();
};

/// A new variable list, sorted as the engine's own lists are.
std::unique_ptr<TStringList> SortedList() {
  auto List = std::make_unique<TStringList>();
  List->SetSorted(true);
  return List;
}

/// Reads the profile named by the first argument.
std::unique_ptr<TStringList> ReadOwnProfile(std::unique_ptr<TStringList> Variables, std::int64_t ReadLimit) {
  std::string OutputName;
  ReadWinCgiProfile(AddSystemDrive(ParamStr(1)), OutputName, WinInput, *Variables, WinOutput, ReadLimit);
  return Variables;
}

} // namespace

thread_local std::unique_ptr<TStream> WinInput;
thread_local std::unique_ptr<TStream> WinOutput;
thread_local std::unique_ptr<TStringList> WinVariables;

void ReadWinCgiProfile(const std::string &Path, std::string &OutputName, std::unique_ptr<TStream> &Input,
                       TStringList &Variables, std::unique_ptr<TStream> &Output, std::int64_t ReadLimit) {
  Input.reset();
  Output.reset();
  std::string Section;
  std::vector<std::string> Accepted;
  std::vector<TFormField> Fields;
  {
    TProfileLines Lines(Path);
    for (std::string Line; Lines.Next(Line);) {
      if (Line.starts_with("[")) {
        if (std::size_t Close = Line.find(']'); Close != std::string::npos)
          Section = ReplaceChar(' ', '_', UpperCase(Trim(Line.substr(1, Close - 1))));
        continue;
      }
      std::size_t Eq = Line.find('=');
      if (Eq == std::string::npos)
        continue;
      std::string Key = Trim(Line.substr(0, Eq)), Value = Trim(Line.substr(Eq + 1));
      if (Key.empty())
        continue;
      if (Section == "CGI" || Section == "SYSTEM" || Section == "EXTRA_HEADERS")
        Variables.Add(ReplaceChar(' ', '_', Key) + "=" + Value);
      else if (Section == "ACCEPT" && UpperCase(Value) == "YES")
        Accepted.push_back(Key);
      else if (Section == "FORM_LITERAL")
        Fields.push_back(TFormField{.Key = Key, .Value = Value});
      else if (Section == "FORM_EXTERNAL")
        if (auto Field = ExternalField(Key, Value))
          Fields.push_back(std::move(*Field));
    }
  }

  if (!Accepted.empty()) {
    std::string Types;
    for (const std::string &Type : Accepted)
      Types += (Types.empty() ? "" : ",") + Type;
    Variables.Add("HTTP_ACCEPT=" + Types);
  }
  OutputName = AddSystemDrive(Variables.Values("OUTPUT_FILE"));
  std::string Content = Variables.Values("CONTENT_FILE");
  if (!Content.empty() && FileExists(AddSystemDrive(Content))) {
    // The form fields are not used then, so their files are not read.
    Input = OpenFileRetry(AddSystemDrive(Content), fmOpenRead | fmShareDenyNone, 1);
  } else if (!Fields.empty()) {
    TFormBuilder Body(ReadLimit);
    for (const TFormField &Field : Fields)
      Body.Add(Field);
    Input = Body.Take();
  }
  // The web server may have made the output file already; whatever it held
  // before must not trail the response.
  Output = std::make_unique<TFileStream>(OutputName, fmCreate);
  if (Input)
    Input->SetPosition(0);
}

// ---------------------------------------------------------------- TCGIWinEngine

TCGIWinEngine::TCGIWinEngine(TComponent *AOwner) : THttpCGIEngine(AOwner) {}

void TCGIWinEngine::RunCGIRequest(std::unique_ptr<TStream> Input, std::unique_ptr<TStream> Output,
                                  std::unique_ptr<TStringList> Variables) {
  if (!IsWindowsCgi())
    return;
  if (Output) {
    ExecuteRequest(std::move(Input), std::move(Output), std::move(Variables));
    return;
  }
  if (CGIMode() != NormalMode && !IsServerProcess() && !ServerIsRunning() && LaunchServer(LaunchWait)) {
    auto Request = ReadOwnProfile(SortedList(), AutoReadLimit());
    // A body over the limit is refused here: relayed, it would arrive cut.
    if (!IsOverLimitBody(WinInput.get()))
      ForwardToServer(std::move(WinInput), std::move(WinOutput), std::move(Request));
  }
  if (IsServerProcess()) {
    if (CGIMode() == NormalMode)
      SetCGIMode(ServerMode);
    if (IsConsoleProgram())
      return RunConsoleRequest(); // the one request ServerSetupConsole took
    ServerLoop(*this);
  }
  auto Request = ReadOwnProfile(SortedList(), AutoReadLimit());
  ExecuteRequest(std::move(WinInput), std::move(WinOutput), std::move(Request));
}

void TCGIWinEngine::ReadRequestInput(TStringList &List) {
  if (IsOverLimitBody(Request().ClientInput))
    throw EHttpEngineError(std::string(MsgContentTooLong));
  THttpCGIEngine::ReadRequestInput(List);
}

void TCGIWinEngine::RunConsoleRequest() {
  if (!IsConsoleProgram())
    return;
  // A console server's start-up (standard CGI's, which runs first) took
  // its request into the standard adapter's slots.
  if (!WinOutput && StandardOutput) {
    ExecuteRequest(std::move(StandardInput), std::move(StandardOutput), std::move(StandardVariables));
    return;
  }
  ExecuteRequest(std::move(WinInput), std::move(WinOutput), std::move(WinVariables));
}

void TCGIWinEngine::Loaded() {
  if (IsConsoleProgram() || Designing() || !IsWindowsCgi())
    return;
  bool Hook = CGIMode() == NormalMode || IsServerProcess() || ServerIsRunning();
  auto *Module = dynamic_cast<TDataModule *>(Owner());
  if (Hook && !FSavedOnCreate && Module) {
    FSavedOnCreate = Module->OnCreate;
    Module->OnCreate = [this](TObject *Sender) { OwnerCreated(Sender); };
    return;
  }
  RunCGIRequest(nullptr, nullptr, nullptr);
}

void TCGIWinEngine::OwnerCreated(TObject *Sender) {
  bool Hooked = CGIMode() == NormalMode || IsServerProcess() || ServerIsRunning();
  if (Hooked && FSavedOnCreate)
    FSavedOnCreate(Sender);
  THttpCGIEngine::Loaded();
  RunCGIRequest(nullptr, nullptr, nullptr);
}

// ---------------------------------------------------------------- start-up

void StartWindowsCgi() {
  WinInput.reset();
  WinOutput.reset();
  if (!IsWindowsCgi() && !IsServerProcess())
    return;
  if (IsConsoleProgram() && IsServerProcess() && ServerIsRunning())
    return;
  if (!IsConsoleProgram()) {
    if (!IsServerProcess() && ServerIsRunning()) {
      auto Request = ReadOwnProfile(std::make_unique<TStringList>(), 0);
      ForwardToServer(std::move(WinInput), std::move(WinOutput), std::move(Request));
    }
    return;
  }
  ConsoleAdapter() = std::make_unique<TCGIWinEngine>(nullptr);
  ConsoleServedRequest = true;
  if (IsServerProcess())
    return ServerSetupConsole(WinInput, WinOutput, WinVariables);
  if (ServerIsRunning()) {
    auto Request = ReadOwnProfile(std::make_unique<TStringList>(), 0);
    ForwardToServerConsole(std::move(WinInput), std::move(WinOutput), std::move(Request));
  }
  WinVariables = ReadOwnProfile(SortedList(), 0);
}

void FinishWindowsCgi() {
  if (IsConsoleProgram() && ConsoleServedRequest)
    TerminateRequest();
}

} // namespace tarvo
