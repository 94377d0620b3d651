#include "hosting/CGIWEng.h"

#include <chrono>
#include <utility>
#include <vector>

#include "hosting/HCgiDbg.h"
#include "platform/SysUtils.h"

namespace tarvo {

namespace {

using namespace std::chrono_literals;

/// Longest profile line; the bytes after it start the next line.
constexpr std::size_t MaxProfileLine = 16383;
/// FORM_EXTERNAL: the length is in this many characters after the blank,
/// and the file is read in pieces of at most this size.
constexpr std::size_t MaxLengthDigits = 10;
constexpr std::int64_t ExternalReadBlock = 2048;
/// How long a process that started the server waits before relaying.
constexpr std::chrono::milliseconds LaunchWait{666};

/// A rebuilt form body whose end reads as a failure, like a file's.
class TFormBodyStream : public TMemoryStream {
public:
  std::int64_t Read(void *Buffer, std::int64_t Count) override {
    if (Count <= 0)
      return 0;
    std::int64_t N = TMemoryStream::Read(Buffer, Count);
    return N > 0 ? N : -1;
  }
};

std::unique_ptr<TCGIWinEngine> &ConsoleAdapter() {
  static std::unique_ptr<TCGIWinEngine> Adapter;
  return Adapter;
}
bool ConsoleServedRequest = false;

/// The complete lines of a profile: up to each CR, without the blanks and
/// control bytes that start them, cut after MaxProfileLine bytes.
std::vector<std::string> ProfileLines(const std::string &Text) {
  std::vector<std::string> Lines;
  std::string Line;
  for (char C : Text) {
    if (C == '\r' || Line.size() == MaxProfileLine) {
      Lines.push_back(std::move(Line));
      Line.clear();
      if (C == '\r')
        continue;
    }
    if (!Line.empty() || static_cast<unsigned char>(C) > ' ')
      Line += C;
  }
  return Lines;
}

/// The bytes FORM_EXTERNAL names ("path length"), or nothing.
std::optional<std::string> ExternalValue(const std::string &Value) {
  std::size_t Blank = Value.find(' ');
  if (Blank == std::string::npos)
    return std::nullopt;
  std::string Digits = Trim(Value.substr(Blank + 1, MaxLengthDigits));
  if (Digits.empty() || Digits.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  std::int64_t Left = std::stoll(Digits);
  try {
    TFileStream File(AddSystemDrive(Value.substr(0, Blank)), fmOpenRead | fmShareDenyNone);
    std::string Bytes;
    char Block[ExternalReadBlock];
    while (Left > 0) {
      std::int64_t N = File.Read(Block, std::min(Left, ExternalReadBlock));
      if (N <= 0)
        break;
      Bytes.append(Block, static_cast<std::size_t>(N));
      Left -= N;
    }
    return Bytes;
  } catch (const EStreamError &) {
    return std::nullopt;
  }
}

/// A new variable list, sorted as the engine's own lists are.
std::unique_ptr<TStringList> SortedList() {
  auto List = std::make_unique<TStringList>();
  List->SetSorted(true);
  return List;
}

/// Reads the profile named by the first argument.
std::unique_ptr<TStringList> ReadOwnProfile(std::unique_ptr<TStringList> Variables) {
  std::string OutputName;
  ReadWinCgiProfile(AddSystemDrive(ParamStr(1)), OutputName, WinInput, *Variables, WinOutput);
  return Variables;
}

} // namespace

thread_local std::unique_ptr<TStream> WinInput;
thread_local std::unique_ptr<TStream> WinOutput;
thread_local std::unique_ptr<TStringList> WinVariables;

void ReadWinCgiProfile(const std::string &Path, std::string &OutputName, std::unique_ptr<TStream> &Input,
                       TStringList &Variables, std::unique_ptr<TStream> &Output) {
  Input.reset();
  Output.reset();
  std::string Text;
  {
    TFileStream Profile(Path, fmOpenRead | fmShareDenyNone);
    char Block[4096];
    for (std::int64_t N; (N = Profile.Read(Block, sizeof Block)) > 0;)
      Text.append(Block, static_cast<std::size_t>(N));
  }

  std::string Section;
  std::vector<std::string> Accepted;
  std::unique_ptr<TFormBodyStream> Body;
  auto AddField = [&Body](const std::string &Key, std::string_view Value) {
    if (!Body)
      Body = std::make_unique<TFormBodyStream>();
    Body->Data() += Key + "=" + UrlEncode(Value) + "&";
  };
  for (const std::string &Line : ProfileLines(Text)) {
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
      AddField(Key, Value);
    else if (Section == "FORM_EXTERNAL")
      if (auto Bytes = ExternalValue(Value))
        AddField(Key, *Bytes);
  }

  if (!Accepted.empty()) {
    std::string Types;
    for (const std::string &Type : Accepted)
      Types += (Types.empty() ? "" : ",") + Type;
    Variables.Add("HTTP_ACCEPT=" + Types);
  }
  OutputName = AddSystemDrive(Variables.Values("OUTPUT_FILE"));
  std::string Content = Variables.Values("CONTENT_FILE");
  if (!Content.empty() && FileExists(AddSystemDrive(Content)))
    Input = OpenFileRetry(AddSystemDrive(Content), fmOpenRead | fmShareDenyNone, 1);
  else
    Input = std::move(Body);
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
    auto Request = ReadOwnProfile(SortedList());
    ForwardToServer(std::move(WinInput), std::move(WinOutput), std::move(Request));
  }
  if (IsServerProcess()) {
    if (CGIMode() == NormalMode)
      SetCGIMode(ServerMode);
    if (IsConsoleProgram())
      return RunConsoleRequest(); // the one request ServerSetupConsole took
    ServerLoop(*this);
  }
  auto Request = ReadOwnProfile(SortedList());
  ExecuteRequest(std::move(WinInput), std::move(WinOutput), std::move(Request));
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
      auto Request = ReadOwnProfile(std::make_unique<TStringList>());
      ForwardToServer(std::move(WinInput), std::move(WinOutput), std::move(Request));
    }
    return;
  }
  ConsoleAdapter() = std::make_unique<TCGIWinEngine>(nullptr);
  ConsoleServedRequest = true;
  if (IsServerProcess())
    return ServerSetupConsole(WinInput, WinOutput, WinVariables);
  if (ServerIsRunning()) {
    auto Request = ReadOwnProfile(std::make_unique<TStringList>());
    ForwardToServerConsole(std::move(WinInput), std::move(WinOutput), std::move(Request));
  }
  WinVariables = ReadOwnProfile(SortedList());
}

void FinishWindowsCgi() {
  if (IsConsoleProgram() && ConsoleServedRequest)
    TerminateRequest();
}

} // namespace tarvo
