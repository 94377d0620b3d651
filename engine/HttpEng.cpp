#include "engine/HttpEng.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/HFileUp.h"
#include "platform/Application.h"
#include "platform/Random.h"
#include "platform/Watchdog.h"

namespace tarvo {

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

/// Largest piece the engine reads from the client or copies from a stream
/// in one step.
constexpr std::int64_t StepBytes = 1032;
/// Bodies above this size are read under the input watchdog.
constexpr std::int64_t WatchedBodyBytes = 2048;
/// Streams above this size are sent while they are copied.
constexpr std::int64_t EarlySendBytes = 50000;
/// OutputIsWml looks this far into the body.
constexpr std::size_t WmlSniffBytes = 512;
constexpr std::string_view WmlContentType = "text/vnd.wap.wml";
constexpr std::string_view StatusOk = " 200 OK";

/// Request numbers on log lines run from 0 to this less one.
constexpr std::uint32_t RequestIds = 10000;

int RandomRequestId() {
  return static_cast<int>(RandomBelow(RequestIds));
}

thread_local TRequestContext GRequest;
thread_local int GRequestId = RandomRequestId();
thread_local bool GHoldsRequestLock = false;
/// The engine whose ExecuteRequest runs on this thread, or nil.
thread_local THttpEngine *GServingEngine = nullptr;

std::atomic<THttpEngine *> GCurrentEngine{nullptr};
std::atomic<int> GRequestCount{0};
std::mutex GRequestLockGuard;
std::unique_ptr<TLock> GRequestLock;

std::string StripLineBreaks(std::string_view Text) {
  std::string Out;
  Out.reserve(Text.size());
  for (char C : Text)
    if (C != '\r' && C != '\n')
      Out += C;
  return Out;
}

/// The input watchdog checks its deadline this often.
constexpr auto WatchdogPoll = 25ms;

std::mutex GWatchdogGuard;
/// Ends a process whose client stopped sending a large body. One per
/// process; every body read moves its single deadline and clears it after.
/// The process ends there, not at the end of its request: its uploads go
/// first.
std::unique_ptr<TWatchdog> GInputWatchdog;

/// Deletes the calling thread's temporary upload files and forgets them; a
/// file that cannot be deleted is left behind.
void DeleteUploadTempFiles() {
  TRequestContext &C = GRequest;
  if (C.UploadTempFiles)
    for (const std::string &File : C.UploadTempFiles->Lines()) {
      DeleteFile(File);
      ForgetUploadTempFile(File);
    }
  C.UploadTempFiles.reset();
}

TWatchdog *EnsureWatchdog() {
  std::lock_guard Lock(GWatchdogGuard);
  if (!GInputWatchdog)
    GInputWatchdog = std::make_unique<TWatchdog>(WatchdogPoll, DeleteWatchedUploadTempFiles);
  return GInputWatchdog.get();
}

TWatchdog *ExistingWatchdog() {
  std::lock_guard Lock(GWatchdogGuard);
  return GInputWatchdog.get();
}

void StopWatchdog() {
  std::unique_ptr<TWatchdog> Dog;
  {
    std::lock_guard Lock(GWatchdogGuard);
    Dog = std::move(GInputWatchdog);
  }
  try {
    Dog.reset();
  } catch (const std::exception &E) {
    WriteLog(E.what());
  }
}

/// Server variables that other servers deliver under other names: asking
/// for any member tries the names of Tried in order.
enum class TAuthPart { None, User, Password };
struct TAliasGroup {
  std::vector<std::string_view> Members;
  std::vector<std::string_view> Tried;
  TAuthPart Auth = TAuthPart::None;
};
const std::vector<TAliasGroup> &AliasGroups() {
  static const std::vector<TAliasGroup> Groups = {
      {{"SCRIPT_NAME", "EXECUTABLE_PATH", "URL", "URI", "HTTP_URL"},
       {"SCRIPT_NAME", "EXECUTABLE_PATH", "URL", "HTTP_URL", "URI"}},
      {{"QUERY_STRING", "QUERY"}, {"QUERY_STRING", "QUERY"}},
      {{"SERVER_SOFTWARE", "SERVER_NAME"}, {"SERVER_SOFTWARE", "SERVER_NAME"}},
      {{"REMOTE_ADDR", "REMOTE_ADDRESS", "IP"}, {"REMOTE_ADDR", "REMOTE_ADDRESS", "IP"}},
      {{"REQUEST_METHOD", "METHOD"}, {"REQUEST_METHOD", "METHOD"}},
      {{"REMOTE_HOST", "HOST", "DNS"}, {"REMOTE_HOST", "HOST", "DNS"}},
      {{"AUTH_TYPE", "AUTHETICATION_METHOD"}, {"AUTH_TYPE", "AUTHETICATION_METHOD"}},
      {{"HTTP_USER_AGENT", "USER_AGENT"}, {"USER_AGENT", "HTTP_USER_AGENT"}},
      {{"HTTP_REFERER", "REFERER"}, {"REFERER", "HTTP_REFERER"}},
      {{"SERVER_PROTOCOL", "REQUEST_PROTOCOL", "PROTOCOL"}, {"SERVER_PROTOCOL", "REQUEST_PROTOCOL", "PROTOCOL"}},
      {{"HTTP_COOKIE", "COOKIE"}, {"HTTP_COOKIE", "COOKIE"}},
      {{"DOCUMENT_ROOT", "PATH_TRANSLATED", "PATH"}, {"DOCUMENT_ROOT", "PATH_TRANSLATED", "PATH"}},
      {{"AUTH_USER", "AUTHENTICATED_USERNAME"}, {"AUTH_USER", "AUTHENTICATED_USERNAME"}, TAuthPart::User},
      {{"AUTH_PASSWORD", "AUTHENTICATED_PASSWORD"}, {"AUTH_PASSWORD", "AUTHENTICATED_PASSWORD"}, TAuthPart::Password},
  };
  return Groups;
}

/// Content types of downloads by lower-case file extension.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> DownloadTypes{{
    {"doc", "application/msword"},
    {"pdf", "application/pdf"},
    {"xls", "application/msexcel"},
    {"ppt", "application/ppt"},
    {"txt", "text/plain;charset=us-ascii"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"gif", "image/gif"},
    {"jpg", "image/jpeg"},
    {"png", "image/png"},
    {"bmp", "image/bmp"},
}};

constexpr std::string_view UserLogBanner =
    "\r\n(************************)\r\n(***    User Log      ***)\r\n(************************)";
constexpr std::string_view ClientInputBanner =
    "\r\n(************************)\r\n(***   Client input   ***)\r\n(************************)";
constexpr std::string_view ServerVariablesBanner =
    "\r\n(************************)\r\n(*** Server variables ***)\r\n(************************)";

int HexValue(char C) {
  if (C >= '0' && C <= '9')
    return C - '0';
  if (C >= 'A' && C <= 'F')
    return C - 'A' + 10;
  if (C >= 'a' && C <= 'f')
    return C - 'a' + 10;
  return -1;
}

int Base64Value(char C) {
  if (C >= 'A' && C <= 'Z')
    return C - 'A';
  if (C >= 'a' && C <= 'z')
    return C - 'a' + 26;
  if (C >= '0' && C <= '9')
    return C - '0' + 52;
  if (C == '+')
    return 62;
  if (C == '/')
    return 63;
  return 0; // "=" and every other character fill a position with zero bits
}

} // namespace

std::string MessageOf(const std::exception_ptr &E) {
  try {
    std::rethrow_exception(E);
  } catch (const std::exception &Ex) {
    return Ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

// ---------------------------------------------------------------- context

TRequestContext &Request() {
  return GRequest;
}
int RequestId() {
  return GRequestId;
}
int RequestCount() {
  return GRequestCount;
}
THttpEngine *CurrentEngine() {
  // While a thread serves a request, its free routines act on the engine
  // serving it, even when another thread of a library has made a different
  // adapter current meanwhile.
  if (THttpEngine *Serving = GServingEngine)
    return Serving;
  return GCurrentEngine;
}
void SetCurrentEngine(THttpEngine *Engine) {
  GCurrentEngine = Engine;
}

// ---------------------------------------------------------------- settings objects

TSessionProperties::TSessionProperties() : FEncryptionKey(DefaultEncryptionKey()) {}

TSessionProperties *TSessionProperties::Forward() const {
  THttpEngine *E = GCurrentEngine;
  if (!E || &E->CGISession() == this)
    return nullptr;
  return &E->CGISession();
}

void TSessionProperties::SetSessionName(const std::string &Value) {
  FSessionName = Value;
  if (auto *F = Forward(); F && F->SessionName() != Value)
    F->SetSessionName(Value);
}

void TSessionProperties::SetSessionType(TSessionType Value) {
  FSessionType = Value;
  if (auto *F = Forward(); F && F->SessionType() != Value)
    F->SetSessionType(Value);
}

void TSessionProperties::SetFileBased(bool Value) {
  FFileBased = Value;
  if (!Value && FVisibility == AllApplications)
    FVisibility = ThisApplication;
  if (auto *F = Forward(); F && F->FileBased() != Value)
    F->SetFileBased(Value);
}

void TSessionProperties::SetVisibility(TSessionVisibility Value) {
  FVisibility = Value;
  if (Value == AllApplications && !FFileBased)
    FFileBased = true;
  if (auto *F = Forward(); F && F->Visibility() != Value)
    F->SetVisibility(Value);
}

void TSessionProperties::SetEncryptionKey(const std::string &Value) {
  FEncryptionKey = Value;
  if (auto *F = Forward(); F && F->EncryptionKey() != Value)
    F->SetEncryptionKey(Value);
}

TAllowedMethods *TAllowedMethods::Forward() const {
  THttpEngine *E = GCurrentEngine;
  if (!E || &E->AllowedMethods() == this)
    return nullptr;
  return &E->AllowedMethods();
}

void TAllowedMethods::SetGet(bool Value) {
  FGet = Value;
  if (auto *F = Forward(); F && F->Get() != Value)
    F->SetGet(Value);
}

void TAllowedMethods::SetPost(bool Value) {
  FPost = Value;
  if (auto *F = Forward(); F && F->Post() != Value)
    F->SetPost(Value);
}

void TAllowedMethods::SetPut(bool Value) {
  FPut = Value;
  if (auto *F = Forward(); F && F->Put() != Value)
    F->SetPut(Value);
}

// ---------------------------------------------------------------- engine lifecycle

THttpEngine::THttpEngine(TComponent *AOwner) : TComponent(AOwner) {
  if (AOwner && AOwner->Designing())
    return;
  GCurrentEngine = this;
  // An exception that reaches a message loop ends the process. There is no
  // main window to hide on this platform.
  Application().OnException = [](const std::exception_ptr &E) {
    WriteLog("Unhandled Exception (2) :" + MessageOf(E));
    // Inside a web server the process is the server's: the log line is all.
    if (!IsLibrary())
      Application().EndProcess(0);
  };
}

THttpEngine::~THttpEngine() {
  if (Owner() && Owner()->Designing())
    return;
  try {
    if (THttpEngine *Current = GCurrentEngine) {
      if (IsLibrary() && FCGIMode != NormalMode && Current->OnLastExecRequest())
        Current->OnLastExecRequest()(Current->Owner());
      // The process's session table would be purged here; no request of
      // this system opens a session, so it is always empty.
      GCurrentEngine = nullptr;
    }
  } catch (const std::exception &E) {
    WriteLog(E.what());
  }
}

// ---------------------------------------------------------------- request cycle

void THttpEngine::ExecuteRequest(std::unique_ptr<TStream> Input, std::unique_ptr<TStream> Output,
                                 std::unique_ptr<TStringList> Variables) {
  TRequestContext &C = GRequest;
  C = TRequestContext{}; // whatever an interrupted request left is freed now
  C.OwnedOutput = std::move(Output);
  C.ClientOutput = C.OwnedOutput.get();
  if (Input && Input.get() == C.ClientOutput) {
    C.ClientInput = C.ClientOutput; // one stream both ways, freed once as the output
    (void)Input.release();
  } else {
    C.OwnedInput = std::move(Input);
    C.ClientInput = C.OwnedInput.get();
  }
  C.ServerVariables = Variables ? std::move(Variables) : std::make_unique<TStringList>();
  C.FormVariables = std::make_unique<TStringList>();
  C.FormVariables->SetSorted(true);
  C.UploadTempFiles = std::make_unique<TStringList>();
  C.PendingHeaders = std::make_unique<TStringList>();
  C.OutputBuffer = std::make_unique<TMemoryStream>();
  GCurrentEngine = this;
  GRequestId = RandomRequestId();
  struct TServing {
    THttpEngine *Saved;
    explicit TServing(THttpEngine *E) : Saved(GServingEngine) { GServingEngine = E; }
    ~TServing() { GServingEngine = Saved; }
  } Serving(this);

  try {
    RunRequest();
  } catch (const std::exception &E) {
    try {
      if (FOnRequestError) {
        try {
          FOnRequestError(this, E);
        } catch (const std::exception &E2) {
          HandleRequestException(E2);
        }
      } else {
        HandleRequestException(E);
      }
    } catch (const std::exception &) {
      // Writing the error page failed as well; the request still finishes.
    }
  }

  if (IsConsoleProgram())
    return; // the console adapter finishes the request itself
  try {
    if (GHoldsRequestLock) {
      GHoldsRequestLock = false;
      LeaveLock(GRequestLock.get());
    }
    FinishRequest();
  } catch (const std::exception &E) {
    try {
      HandleRequestException(E);
    } catch (const std::exception &) {
    }
  }
}

void THttpEngine::ExecuteRequest(std::unique_ptr<TStream> InputOutput, std::unique_ptr<TStringList> Variables) {
  TStream *Both = InputOutput.release();
  ExecuteRequest(std::unique_ptr<TStream>(Both), std::unique_ptr<TStream>(Both), std::move(Variables));
}

void THttpEngine::RunRequest() {
  TRequestContext &C = GRequest;
  InitRequest();
  if (FDebugMode != NoDebug) {
    C.DebugInputCopy = std::make_unique<TMemoryStream>();
    C.DebugUserLog = std::make_unique<TMemoryStream>();
    if (FDebugMode == DebugAlways)
      BeginDebugDump();
  }
  if (FOnPrepareRequest)
    FOnPrepareRequest(this);
  if (FAutoReadInput && C.FormVariables)
    ReadRequestInput(*C.FormVariables);
  if (FCGIMode == ServerMode && IsLibrary()) {
    {
      std::lock_guard Guard(GRequestLockGuard);
      if (!GRequestLock)
        GRequestLock = NewLock();
    }
    EnterLock(GRequestLock.get());
    GHoldsRequestLock = true;
  }
  if (++GRequestCount == 1 && FOnFirstExecRequest)
    FOnFirstExecRequest(this);
  if (FOnExecRequest)
    FOnExecRequest(this);
  if (!IsLibrary() && FCGIMode == NormalMode && FOnLastExecRequest)
    FOnLastExecRequest(this);
  if (!IsConsoleProgram())
    AddAutomaticContentLength();
}

bool THttpEngine::WillPrependProlog() {
  TRequestContext &C = GRequest;
  if (!C.OutputBuffer || C.HeadersSent || !FAutoHttpHeader)
    return false;
  const std::string &Body = C.OutputBuffer->Data();
  return Body.size() >= 6 && !Body.starts_with("<?xml ") && IsWapBrowser() && OutputIsWml();
}

void THttpEngine::AddAutomaticContentLength() {
  TRequestContext &C = GRequest;
  if (!FAutoHttpHeader || C.BodySent || !C.OutputBuffer || C.OutputBuffer->Size() == 0 || !C.PendingHeaders ||
      C.PendingHeaders->IndexOfName("content-length") >= 0)
    return;
  std::int64_t Length = C.OutputBuffer->Size();
  if (WillPrependProlog())
    Length += static_cast<std::int64_t>(WmlProlog.size());
  AddHeader("content-length", std::to_string(Length));
  AddHeader("Connection", "Keep-Alive");
}

void THttpEngine::FinishRequest() {
  TRequestContext &C = GRequest;
  try {
    if (IsConsoleProgram() && !IsLibrary() && C.ClientOutput)
      AddAutomaticContentLength();
    if (C.DumpActive)
      WriteLine("");
    if (!C.ClientOutput)
      return;
    C.RequestSession.reset(); // never set in this system
    if (FOnBeforeSend && C.PendingHeaders && C.OutputBuffer)
      FOnBeforeSend(this, *C.PendingHeaders, *C.OutputBuffer);
    SendResponse();
  } catch (const std::exception &) {
    if (!C.ClientOutput)
      return;
  }

  try {
    C.ClientInput = nullptr;
    C.ClientOutput = nullptr;
    C.OwnedInput.reset();
    C.OwnedOutput.reset();
  } catch (const std::exception &) {
  }
  C.DebugInputCopy.reset();
  C.DebugUserLog.reset();
  C.ServerVariables.reset();
  C.FormVariables.reset();
  DeleteUploadTempFiles();
  C.PendingHeaders.reset();
  C.OutputBuffer.reset();
  C.LogSecrets.clear();
}

void THttpEngine::SendResponse() {
  TRequestContext &C = GRequest;
  if (!C.PendingHeaders || !C.OutputBuffer)
    return; // outside a request

  if (FAutoHttpHeader && !C.HeadersSent && !C.BodySent && C.PendingHeaders->IndexOfName("location") < 0) {
    const auto &Lines = C.PendingHeaders->Lines();
    const bool HasStatus =
        std::any_of(Lines.begin(), Lines.end(), [](const std::string &L) { return StartsWithNoCase(L, "HTTP/"); });
    if (!HasStatus)
      EmitHeaderLine(std::string(HttpVersion) + std::string(StatusOk), "");
    if (C.PendingHeaders->IndexOfName("content-type") < 0)
      EmitHeaderLine("content-type", WithCharset(IsWapBrowser() && OutputIsWml() ? WmlContentType : FAutoContentType));
    if (FNoCache) {
      const std::string Expired = HttpDate(TClock::now() - std::chrono::hours(24 * 1000));
      AddHeader("Pragma", "no-cache");
      AddHeader("Cache-Control", "no-cache");
      AddHeader("Expires", Expired);
      AddHeader("Document Expires", Expired);
    }
  }

  if (!C.HeadersSent && (!C.PendingHeaders->Empty() || FAutoHttpHeader)) {
    const bool Prolog = WillPrependProlog();
    SendPendingHeaders();
    if (Prolog && C.ClientOutput)
      C.ClientOutput->WriteString(WmlProlog);
  }

  if (C.DumpActive) {
    AppendDumpSections();
    C.DumpActive = false;
  }

  if (C.OutputBuffer->Size() > 0 && C.ClientOutput) {
    C.ClientOutput->WriteBuffer(C.OutputBuffer->Memory(), C.OutputBuffer->Size());
    C.BodySent = true;
  }
  C.PendingHeaders->Clear();
  C.OutputBuffer->Clear();
}

void THttpEngine::ClearResponse() {
  TRequestContext &C = GRequest;
  if (C.PendingHeaders)
    C.PendingHeaders->Clear();
  if (C.OutputBuffer)
    C.OutputBuffer->Clear();
}

void THttpEngine::AddHeader(const std::string &Name, const std::string &Value) {
  if (TStringList *Headers = GRequest.PendingHeaders.get())
    Headers->Add(Name + "=" + Value);
}

void THttpEngine::EmitHeaderLine(const std::string &Name, const std::string &Value) {
  // A value taken from the request (a redirect target, a file name) must
  // not be able to end the line and start a header or a body of its own.
  const std::string N = StripLineBreaks(Name);
  const std::string V = StripLineBreaks(Value);
  TRequestContext &C = GRequest;
  if (!C.DumpActive) {
    SendHeaderLine(N, V);
    return;
  }
  if (!C.ClientOutput)
    return;
  const std::string Line = V.empty() ? N : N + ": " + V;
  C.ClientOutput->WriteString(Line + std::string(CRLF));
  WriteLog(Line); // the log adds its own line end
}

void THttpEngine::SendPendingHeaders() {
  TRequestContext &C = GRequest;
  if (!C.PendingHeaders)
    return;
  while (!C.PendingHeaders->Empty()) {
    const std::string Line = (*C.PendingHeaders)[0];
    const auto Eq = Line.find('=');
    EmitHeaderLine(Line.substr(0, Eq), Eq == std::string::npos ? std::string() : Line.substr(Eq + 1));
    C.PendingHeaders->Delete(0);
  }
  C.HeadersSent = true;
  EndHeaders();
}

void THttpEngine::BeginDebugDump() {
  TRequestContext &C = GRequest;
  if (C.DumpActive)
    return;
  C.DumpActive = true;
  TStringList SetAside;
  if (C.PendingHeaders) {
    SetAside.Assign(*C.PendingHeaders);
    C.PendingHeaders->Clear();
  }
  SendHeaderLine(std::string(HttpVersion) + std::string(StatusOk), "");
  SendHeaderLine("content-type", "text/plain");
  EndHeaders();
  C.HeadersSent = false;
  if (C.PendingHeaders)
    C.PendingHeaders->Assign(SetAside);
}

void THttpEngine::AppendDumpSections() {
  TRequestContext &C = GRequest;
  // The sections are appended whole: copying them with WriteStream would
  // send early for a large log or body and start a second dump inside this
  // one.
  auto AppendAll = [this](const TMemoryStream *S) {
    if (S)
      WriteBuffer(S->Memory(), static_cast<std::int64_t>(S->Data().size()));
  };
  WriteLine("(*** END ***)");
  WriteLine(UserLogBanner);
  AppendAll(C.DebugUserLog.get());
  WriteLine(ClientInputBanner);
  AppendAll(C.DebugInputCopy.get());
  WriteLine(ServerVariablesBanner);
  if (C.ServerVariables) {
    // The session key is a secret even on a debug page.
    TStringList Shown;
    Shown.Assign(*C.ServerVariables);
    for (int I = 0; I < Shown.Count(); ++I)
      if (SameText(Shown.Names(I), SessionKeyVariable))
        Shown[I] = std::string(SessionKeyVariable) + "=(hidden)";
    WriteLine(Shown.Text());
  }
}

// ---------------------------------------------------------------- output

void THttpEngine::WriteText(std::string_view Text) {
  if (TMemoryStream *Out = GRequest.OutputBuffer.get(); Out && !Text.empty())
    Out->Data().append(Text);
}

void THttpEngine::WriteLine(std::string_view Text) {
  if (TMemoryStream *Out = GRequest.OutputBuffer.get()) {
    Out->Data().append(Text);
    Out->Data().append(CRLF);
  }
}

void THttpEngine::WriteBuffer(const void *Buffer, std::int64_t Count) {
  if (TMemoryStream *Out = GRequest.OutputBuffer.get(); Out && Count > 0)
    Out->Data().append(static_cast<const char *>(Buffer), static_cast<std::size_t>(Count));
}

void THttpEngine::WriteStream(TStream &Stream) {
  if (!GRequest.OutputBuffer)
    return;
  const bool SendEarly = Stream.Size() > EarlySendBytes;
  char Step[StepBytes];
  for (;;) {
    const std::int64_t N = Stream.Read(Step, StepBytes);
    if (N <= 0)
      break;
    WriteBuffer(Step, N);
    if (SendEarly)
      SendResponse();
    Application().ProcessMessages();
    if (!GRequest.OutputBuffer)
      break; // a handler run by the loop finished the request
  }
}

void THttpEngine::Redirect(const std::string &URL, bool UseMetaRefresh) {
  if (TMemoryStream *Out = GRequest.OutputBuffer.get())
    Out->Clear();
  if (UseMetaRefresh) {
    WriteLine("<html><head>");
    WriteMetaRefresh(URL, 0);
    WriteLine("</head></html>");
    return;
  }
  AddHeader(std::string(HttpVersion) + " 302 Moved Temporarily", "");
  AddHeader("Location", URL);
}

void THttpEngine::WriteMetaRefresh(const std::string &URL, int Delay) {
  WriteText("<META HTTP-EQUIV=\"Refresh\" CONTENT=\"" + std::to_string(Delay) + "; URL=" + URL + "\">");
}

void THttpEngine::SetDownloadHeaders(const std::string &ContentType, const std::string &FileName) {
  std::string Type = Trim(ContentType);
  if (Type.empty()) {
    Type = "application/binary";
    const auto Slash = FileName.find_last_of("\\/");
    const std::string Base = Slash == std::string::npos ? FileName : FileName.substr(Slash + 1);
    if (const auto Dot = Base.rfind('.'); Dot != std::string::npos) {
      const std::string Ext = LowerCase(Base.substr(Dot + 1));
      for (const auto &[E, T] : DownloadTypes)
        if (Ext == E)
          Type = T;
    }
  }
  // The client is told the file's name, never the folder it lies in here.
  std::string Name = FileName;
  if (const auto Sep = Name.find_last_of("\\/"); Sep != std::string::npos)
    Name = Name.substr(Sep + 1);
  AddHeader("Content-Type", Type);
  AddHeader("Content-Transfer-Encoding", "8bit");
  AddHeader("Content-Disposition", "filename=" + Name);
}

bool THttpEngine::IsWapBrowser() {
  return GetServerVariable("HTTP_ACCEPT").find(WmlContentType) != std::string::npos;
}

bool THttpEngine::OutputIsWml() {
  const TMemoryStream *Out = GRequest.OutputBuffer.get();
  if (!Out)
    return false;
  std::string_view Head(Out->Data());
  Head = Head.substr(0, std::min(Head.size(), WmlSniffBytes));
  Head = Head.substr(0, Head.find('\0'));
  return Head.find("<wml>") != std::string_view::npos;
}

// ---------------------------------------------------------------- errors

void THttpEngine::HandleRequestException(const std::exception &E) {
  if (FDebugMode != NoDebug)
    BeginDebugDump();
  ReportException(E);
}

void THttpEngine::ReportException(const std::exception &E) {
  const std::string Message = E.what();
  if (LogExceptions)
    WriteLog("Unhandled Exception: " + Message);
  THttpEngine *Current = GCurrentEngine;
  if (!(FDebugMode != NoDebug || (ShowExceptions && Current)))
    return;
  try {
    TRequestContext &C = GRequest;
    const bool Wap = IsWapBrowser();
    if (!C.DumpActive)
      ClearResponse();
    if (!C.HeadersSent)
      AddHeader("content-type", WithCharset(Wap ? WmlContentType : "text/html"));
    if (!C.DumpActive) {
      if (Wap)
        WriteLine("<wml>\r\n<card id=\"Exception\" newcontext=\"false\" title=\"Server error\">\r\n<p>Error: " +
                  HtmlEncode(Message) + "\r\n</p>\r\n</card>\r\n</wml>\r\n");
      else
        WriteLine("<html><body>Unhandled Exception: " + HtmlEncode(Message) + "</body></html>");
    }
  } catch (const std::exception &) {
  }
  if (Current && Current->IsCGIEngine() && FCGIMode == NormalMode) {
    SendResponse();
    EndRequest();
  }
}

void THttpEngine::EndRequest() {
  TerminateRequest();
}

// ---------------------------------------------------------------- events and properties

namespace {
/// The engine a setter forwards to: the current one, when it is another.
THttpEngine *ForwardTarget(const THttpEngine *Self) {
  THttpEngine *E = GCurrentEngine;
  return E != Self ? E : nullptr;
}

/// Stores a setting, then applies the same setter to the current engine
/// when that is another one.
template <class TSlot, class TValue, class TSetter>
void StoreAndForward(THttpEngine *Self, TSlot &Slot, TValue &&Value, TSetter Setter) {
  Slot = std::forward<TValue>(Value);
  if (THttpEngine *E = ForwardTarget(Self))
    (E->*Setter)(Slot);
}
} // namespace

void THttpEngine::SetOnBeforeSend(TBeforeSendEvent Value) {
  StoreAndForward(this, FOnBeforeSend, std::move(Value), &THttpEngine::SetOnBeforeSend);
}
void THttpEngine::SetOnExecRequest(TExecRequestEvent Value) {
  StoreAndForward(this, FOnExecRequest, std::move(Value), &THttpEngine::SetOnExecRequest);
}
void THttpEngine::SetOnFirstExecRequest(TFirstExecRequestEvent Value) {
  StoreAndForward(this, FOnFirstExecRequest, std::move(Value), &THttpEngine::SetOnFirstExecRequest);
}
void THttpEngine::SetOnLastExecRequest(TLastExecRequestEvent Value) {
  StoreAndForward(this, FOnLastExecRequest, std::move(Value), &THttpEngine::SetOnLastExecRequest);
}
void THttpEngine::SetOnPrepareRequest(TPrepareRequestEvent Value) {
  StoreAndForward(this, FOnPrepareRequest, std::move(Value), &THttpEngine::SetOnPrepareRequest);
}
void THttpEngine::SetOnRequestError(TRequestErrorEvent Value) {
  StoreAndForward(this, FOnRequestError, std::move(Value), &THttpEngine::SetOnRequestError);
}
void THttpEngine::SetOnUploadPrepareFile(TUploadPrepareFileEvent Value) {
  StoreAndForward(this, FOnUploadPrepareFile, std::move(Value), &THttpEngine::SetOnUploadPrepareFile);
}
void THttpEngine::SetOnRemoveSessionObject(TRemoveSessionObjectEvent Value) {
  StoreAndForward(this, FOnRemoveSessionObject, std::move(Value), &THttpEngine::SetOnRemoveSessionObject);
}
std::string THttpEngine::WithCharset(std::string_view Type) const {
  std::string Result(Type);
  if (!FResponseCharset.empty())
    Result += "; charset=" + FResponseCharset;
  return Result;
}

void THttpEngine::SetResponseCharset(const std::string &Value) {
  StoreAndForward(this, FResponseCharset, Value, &THttpEngine::SetResponseCharset);
}

void THttpEngine::SetAutoContentType(const std::string &Value) {
  StoreAndForward(this, FAutoContentType, Value, &THttpEngine::SetAutoContentType);
}
void THttpEngine::SetAutoHttpHeader(bool Value) {
  StoreAndForward(this, FAutoHttpHeader, Value, &THttpEngine::SetAutoHttpHeader);
}
void THttpEngine::SetAutoReadInput(bool Value) {
  StoreAndForward(this, FAutoReadInput, Value, &THttpEngine::SetAutoReadInput);
}
void THttpEngine::SetTrimFormValues(bool Value) {
  StoreAndForward(this, FTrimFormValues, Value, &THttpEngine::SetTrimFormValues);
}
void THttpEngine::SetAutoReadLimit(int Value) {
  StoreAndForward(this, FAutoReadLimit, Value, &THttpEngine::SetAutoReadLimit);
}
void THttpEngine::SetInputTimeout(std::chrono::milliseconds Value) {
  StoreAndForward(this, FInputTimeout, Value, &THttpEngine::SetInputTimeout);
}
void THttpEngine::SetCGIMode(TCGIMode Value) {
  StoreAndForward(this, FCGIMode, Value, &THttpEngine::SetCGIMode);
}
void THttpEngine::SetDebugMode(TDebugMode Value) {
  StoreAndForward(this, FDebugMode, Value, &THttpEngine::SetDebugMode);
}
void THttpEngine::SetNoCache(bool Value) {
  StoreAndForward(this, FNoCache, Value, &THttpEngine::SetNoCache);
}
void THttpEngine::SetTempDir(const std::string &Value) {
  StoreAndForward(this, FTempDir, Value, &THttpEngine::SetTempDir);
}

void THttpEngine::SetSessionName(const std::string &Value) {
  FCGISession.SetSessionName(Value);
  if (THttpEngine *E = ForwardTarget(this))
    E->SetSessionName(Value);
}

void THttpEngine::SetBufferedOutput(bool) {
  // Output is always buffered: the setting is accepted and stays true.
  if (THttpEngine *E = ForwardTarget(this))
    E->SetBufferedOutput(true);
}

// ---------------------------------------------------------------- request side

std::string THttpEngine::GetNativeVariable(const std::string &) {
  return {};
}

std::string THttpEngine::GetServerVariable(const std::string &Name) {
  std::string Key = UpperCase(Name);
  std::replace(Key.begin(), Key.end(), '-', '_');
  std::replace(Key.begin(), Key.end(), ' ', '_');
  const TStringList *Vars = GRequest.ServerVariables.get();
  auto Lookup = [Vars](std::string_view N) { return Vars ? Vars->Values(N) : std::string(); };

  if (std::string V = Lookup(Key); !V.empty())
    return V;
  for (const TAliasGroup &G : AliasGroups()) {
    if (std::find(G.Members.begin(), G.Members.end(), Key) == G.Members.end())
      continue;
    for (std::string_view Try : G.Tried)
      if (std::string V = Lookup(Try); !V.empty())
        return V;
    if (G.Auth == TAuthPart::None)
      return {};
    const TBasicAuth Auth = DecodeBasicAuth(GetServerVariable("HTTP_AUTHORIZATION"));
    return G.Auth == TAuthPart::User ? Auth.User : Auth.Password;
  }
  return GetNativeVariable(Name);
}

std::string THttpEngine::GetServerSoftware() {
  return GetServerVariable("SERVER_SOFTWARE");
}
std::string THttpEngine::GetGatewayInterface() {
  return GetServerVariable("GATEWAY_INTERFACE");
}
std::string THttpEngine::GetServerProtocol() {
  return GetServerVariable("SERVER_PROTOCOL");
}
std::string THttpEngine::GetServerPort() {
  return GetServerVariable("SERVER_PORT");
}
bool THttpEngine::GetServerPortSecure() {
  return GetServerVariable("SERVER_PORT_SECURE") == "1";
}
std::string THttpEngine::GetRequestMethod() {
  return GetServerVariable("REQUEST_METHOD");
}
std::string THttpEngine::GetPathInfo() {
  return GetServerVariable("PATH_INFO");
}
std::string THttpEngine::GetPathTranslated() {
  return GetServerVariable("PATH_TRANSLATED");
}
std::string THttpEngine::GetScriptName() {
  return GetServerVariable("SCRIPT_NAME");
}
std::string THttpEngine::GetQueryString() {
  return GetServerVariable("QUERY_STRING");
}
std::string THttpEngine::GetRemoteHost() {
  return GetServerVariable("REMOTE_HOST");
}
std::string THttpEngine::GetRemoteAddr() {
  return GetServerVariable("REMOTE_ADDR");
}
std::string THttpEngine::GetAuthType() {
  return GetServerVariable("AUTH_TYPE");
}
std::string THttpEngine::GetRemoteUser() {
  return GetServerVariable("REMOTE_USER");
}
std::string THttpEngine::GetRemoteIdent() {
  return GetServerVariable("REMOTE_IDENT");
}
std::string THttpEngine::GetContentType() {
  return GetServerVariable("CONTENT_TYPE");
}
std::string THttpEngine::GetURL() {
  return GetServerVariable("URL");
}
std::string THttpEngine::GetUserAgent() {
  return GetServerVariable("USER_AGENT");
}
std::string THttpEngine::GetHttpCookie() {
  return GetServerVariable("HTTP_COOKIE");
}
std::string THttpEngine::GetHttpReferer() {
  return GetServerVariable("HTTP_REFERER");
}
std::string THttpEngine::GetExecutablePath() {
  return GetServerVariable("EXECUTABLE_PATH");
}

std::int64_t THttpEngine::GetContentLength() {
  return ParseContentLength(GetServerVariable("CONTENT_LENGTH"));
}

std::string THttpEngine::GetFormVariable(const std::string &Name, const std::string &Default) {
  const TStringList *Fields = GRequest.FormVariables.get();
  if (!Fields)
    return Default;
  std::string Value = Fields->Values(Name);
  if (FTrimFormValues)
    Value = Trim(Value);
  return Value.empty() ? Default : Value;
}

std::unique_ptr<TStringList> THttpEngine::GetFormVariableNames() {
  auto Names = std::make_unique<TStringList>();
  if (const TStringList *Fields = GRequest.FormVariables.get())
    for (int I = 0; I < Fields->Count(); ++I)
      Names->Add(Fields->Names(I));
  return Names;
}

TStringList *THttpEngine::FormVariableList() {
  return GRequest.FormVariables.get();
}
TStringList *THttpEngine::ServerVariableList() {
  return GRequest.ServerVariables.get();
}

void THttpEngine::ReadRequestInput(TStringList &List) {
  // A body in memory or in a file is read to its end, whatever was
  // announced; any other input for the announced length.
  const std::int64_t Announced = GetContentLength();
  TStream *In = GRequest.ClientInput;
  const bool Bounded = In && (dynamic_cast<TMemoryStream *>(In) || dynamic_cast<TFileStream *>(In));
  const std::int64_t Held = Bounded ? std::max<std::int64_t>(In->Size() - In->Position(), 0) : 0;
  if (FAutoReadLimit > 0 && std::max(Announced, Held) > FAutoReadLimit)
    throw EHttpEngineError(std::string(MsgContentTooLong));
  const std::string Method = UpperCase(GetRequestMethod());

  if (UpperCase(GetContentType()).find("MULTIPART/FORM-DATA") != std::string::npos) {
    if (!FAllowedMethods.Put())
      throw EHttpEngineError(std::string(MsgPutNotAllowed));
    ReadMultipartBody(List);
  } else if (Method == "POST") {
    if (!FAllowedMethods.Post())
      throw EHttpEngineError(std::string(MsgPostNotAllowed));
    const std::int64_t Length = Bounded ? Held : Announced;
    if (Length > 0) {
      // The body grows as bytes arrive, so an announced length that never
      // comes costs no memory.
      std::string Body;
      ReadClientTo(Length, [&Body](const char *Bytes, std::int64_t N) { Body.append(Bytes, N); });
      Body += '&';
      ParseUrlEncoded(List, Body);
    }
  }

  if (FAllowedMethods.Get())
    ParseUrlEncoded(List, GetQueryString() + "&");
  else if (Method == "GET")
    throw EHttpEngineError(std::string(MsgGetNotAllowed));
}

std::int64_t THttpEngine::ReadClient(void *Buffer, std::int64_t Count) {
  char *Out = static_cast<char *>(Buffer);
  return ReadClientTo(Count, [&Out](const char *Bytes, std::int64_t N) {
    std::memcpy(Out, Bytes, static_cast<std::size_t>(N));
    Out += N;
  });
}

std::int64_t THttpEngine::ReadClientTo(std::int64_t Count,
                                       const std::function<void(const char *, std::int64_t)> &Sink) {
  TRequestContext &C = GRequest;
  if (!C.ClientInput)
    return -1;
  Application().ProcessMessages();
  const bool Watched = FInputTimeout.count() > 0 && !IsLibrary() && GetContentLength() > WatchedBodyBytes;
  if (Watched)
    EnsureWatchdog();
  TWatchdog *Dog = ExistingWatchdog();
  if (Dog)
    Dog->Arm(FInputTimeout);

  char Step[StepBytes];
  std::int64_t Received = 0;
  std::int64_t Failure = 0;
  auto SilentSince = SteadyClock::now();
  while (Received < Count) {
    Application().ProcessMessages();
    const std::int64_t N = C.ClientInput->Read(Step, std::min(Count - Received, StepBytes));
    if (N > 0) {
      if (Dog)
        Dog->Arm(FInputTimeout);
      Sink(Step, N);
      if (FDebugMode != NoDebug && C.DebugInputCopy)
        C.DebugInputCopy->Data().append(Step, static_cast<std::size_t>(N));
      Received += N;
      continue;
    }
    if (Received > 0)
      break;
    if (N < 0) {
      Failure = N;
      break;
    }
    // Nothing yet. A body too small for the watchdog to guard is given up
    // after the same silence the watchdog allows a large one. (The input
    // stream waits a bounded time for each read, so this is reached also
    // when the client sends nothing at all.)
    if (!Watched && FInputTimeout.count() > 0 && SteadyClock::now() - SilentSince >= FInputTimeout)
      break;
    Sleep(10ms);
  }
  if (Dog)
    Dog->Disarm();
  return Received > 0 ? Received : Failure;
}

// ---------------------------------------------------------------- free routines

void WriteOutput(std::string_view Text) {
  if (Text.empty())
    return;
  if (THttpEngine *E = CurrentEngine())
    E->WriteText(Text);
}

void WriteOutputLine(std::string_view Text) {
  std::string Line(Text);
  Line += CRLF;
  WriteOutput(Line);
}

std::string ServerVariable(const std::string &Name) {
  THttpEngine *E = CurrentEngine();
  return E ? E->GetServerVariable(Name) : std::string();
}

std::string FormVariable(const std::string &Name, const std::string &Default) {
  THttpEngine *E = CurrentEngine();
  return E ? E->GetFormVariable(Name, Default) : std::string();
}

std::string ScriptName() {
  THttpEngine *E = CurrentEngine();
  return E ? E->GetScriptName() : std::string();
}

std::int64_t ReadClientInput(void *Buffer, std::int64_t Count) {
  THttpEngine *E = CurrentEngine();
  return E ? E->ReadClient(Buffer, Count) : -1;
}

void RedirectTo(const std::string &URL, bool UseMetaRefresh) {
  if (THttpEngine *E = CurrentEngine())
    E->Redirect(URL, UseMetaRefresh);
}

void CheckSessionStarted() {
  if (!GRequest.RequestSession)
    throw EHttpEngineError(std::string(MsgNoSession));
}

void TerminateRequest() {
  try {
    THttpEngine *E = CurrentEngine();
    if (E && GRequest.ClientOutput) {
      E->SendResponse();
      if (IsLibrary() || (E->IsCGIEngine() && !E->CGIAutoTerminate()))
        E->FinishRequest();
    }
  } catch (const std::exception &) {
  }
  StopWatchdog();
  GRequest.RequestSession.reset(); // never set in this system
  if (IsLibrary())
    return;
  // A process ended by an error page never reaches FinishRequest: its
  // uploads must not outlive it.
  DeleteUploadTempFiles();
  Application().Terminate();
  Application().EndProcess(0);
}

namespace {

/// Lines ordered as a sorted string list orders them: ignoring case, and
/// holding no two lines that are equal ignoring case.
struct TLineLess {
  bool operator()(const std::string &A, const std::string &B) const { return CompareText(A, B) < 0; }
};
using TLineSet = std::set<std::string, TLineLess>;

/// Calls Pair(Name, Value) for every pair of Text with a non-empty name.
template <class TPairFn> void ForEachUrlPair(std::string_view Text, TPairFn Pair) {
  std::size_t Start = 0;
  std::size_t LastEq = std::string_view::npos;
  for (std::size_t I = 0; I < Text.size(); ++I) {
    if (Text[I] == '=') {
      LastEq = I;
      continue;
    }
    if (Text[I] != '&')
      continue;
    const std::string_view Whole = Text.substr(Start, I - Start);
    const std::size_t FirstEq = Whole.find('=');
    if (FirstEq != std::string_view::npos && FirstEq > 0)
      Pair(UrlDecode(Whole.substr(0, FirstEq)), UrlDecode(Text.substr(LastEq + 1, I - LastEq - 1)));
    Start = I + 1;
    LastEq = std::string_view::npos;
  }
}

/// The line of Lines whose name (the text before its first "=") is Name,
/// ignoring case: such lines all begin with Name and "=", so they stand
/// together and the first of them is found by one search. A name holding
/// "=" matches no line, as no line's name holds one.
TLineSet::iterator FindNamed(TLineSet &Lines, const std::string &Name) {
  if (Name.find('=') != std::string::npos)
    return Lines.end();
  const std::string Key = Name + "=";
  auto It = Lines.lower_bound(Key);
  if (It == Lines.end() || It->size() < Key.size() || !SameText(std::string_view(*It).substr(0, Key.size()), Key))
    return Lines.end();
  return It;
}

} // namespace

void ParseUrlEncoded(TStringList &List, std::string_view Text) {
  if (!List.Sorted()) {
    ForEachUrlPair(Text, [&List](const std::string &Name, std::string Value) {
      if (const int Old = List.IndexOfName(Name); Old >= 0) {
        Value = List.ValueFromIndex(Old) + std::string(CRLF) + Value;
        List.Delete(Old);
      }
      List.Add(Name + "=" + Value);
    });
    return;
  }
  // The form-field list is sorted. Working on a tree keeps a body of many
  // fields, or of one field given many times, linear in its size instead of
  // quadratic: a looked-up line is found by one search and grows in place.
  TLineSet Lines;
  for (int I = 0; I < List.Count(); ++I)
    Lines.insert(Lines.end(), std::move(List[I]));
  List.Clear();
  ForEachUrlPair(Text, [&Lines](const std::string &Name, const std::string &Value) {
    const auto Old = FindNamed(Lines, Name);
    if (Old == Lines.end()) {
      Lines.insert(Name + "=" + Value);
      return;
    }
    // The old line leaves and comes back under the name as now given, its
    // values followed by the new one.
    auto Node = Lines.extract(Old);
    std::string &Line = Node.value();
    Line.replace(0, Name.size(), Name);
    Line.append(CRLF).append(Value);
    Lines.insert(std::move(Node));
  });
  while (!Lines.empty())
    List.Add(std::move(Lines.extract(Lines.begin()).value()));
}

std::int64_t ParseContentLength(std::string_view Text) {
  if (Text.size() > 1 && Text[0] == '+')
    Text.remove_prefix(1);
  if (Text.empty() || Text.find_first_not_of("0123456789") != std::string_view::npos)
    return 0;
  std::int64_t Value = 0;
  const auto Parsed = std::from_chars(Text.data(), Text.data() + Text.size(), Value);
  if (Parsed.ec == std::errc::result_out_of_range)
    return std::numeric_limits<std::int64_t>::max();
  return Value;
}

std::string UrlDecode(std::string_view Text) {
  std::string Out;
  Out.reserve(Text.size());
  for (std::size_t I = 0; I < Text.size(); ++I) {
    const char C = Text[I];
    if (C == '+') {
      Out += ' ';
    } else if (C == '%' && I + 2 < Text.size() && HexValue(Text[I + 1]) >= 0 && HexValue(Text[I + 2]) >= 0) {
      Out += static_cast<char>(HexValue(Text[I + 1]) * 16 + HexValue(Text[I + 2]));
      I += 2;
    } else {
      Out += C;
    }
  }
  return Out;
}

TBasicAuth DecodeBasicAuth(std::string_view Value) {
  constexpr std::size_t MaxPart = 1032;
  if (const auto Blank = Value.find(' '); Blank != std::string_view::npos)
    Value = Value.substr(Blank + 1, MaxPart);
  std::string Decoded;
  std::uint32_t Bits = 0;
  int Positions = 0;
  for (char C : Value) {
    Bits = (Bits << 6) | static_cast<std::uint32_t>(Base64Value(C));
    if (++Positions == 4) {
      Decoded += static_cast<char>((Bits >> 16) & 0xFF);
      Decoded += static_cast<char>((Bits >> 8) & 0xFF);
      Decoded += static_cast<char>(Bits & 0xFF);
      Bits = 0;
      Positions = 0;
    }
  }
  const auto Colon = Decoded.find(':');
  if (Colon == std::string::npos)
    return {};
  return {Trim(std::string_view(Decoded).substr(0, Colon)), Trim(std::string_view(Decoded).substr(Colon + 1, MaxPart))};
}

// ---------------------------------------------------------------- log and utilities

std::string LogFolder() {
  std::string Folder = GetEnvVar("CGI_LOG_DIR");
  if (Folder.empty())
    Folder = DefaultLogDir;
  if (!IsAbsolutePath(Folder))
    Folder = ProgramFolder() + "/" + Folder;
  TSearchRec Found;
  // The log says who asked for what: only the program's own user may read it
  // or plant names in its folder.
  if (FindFile(ExcludeTrailingPathDelimiter(Folder), faDirectory, Found) != 0 && ::mkdir(Folder.c_str(), 0700) != 0)
    Folder = ProgramFolder();
  return NormalizeDir(Folder);
}

void AddLogSecret(std::string_view Secret) {
  if (!Secret.empty())
    GRequest.LogSecrets.emplace_back(Secret);
}

std::string MaskLogSecrets(std::string_view Text) {
  constexpr std::string_view Mask = "****";
  // A secret this short is masked only where it stands as a word of its
  // own: inside a word it is as likely a server's letters as the password,
  // and masking it there would make the line unreadable ("mailbo****").
  constexpr std::size_t ShortSecret = 4;
  auto IsWordByte = [](char C) { return std::isalnum(static_cast<unsigned char>(C)) != 0; };
  std::string Out(Text);
  std::vector<std::string> Secrets = GRequest.LogSecrets;
  std::sort(Secrets.begin(), Secrets.end(), [](const auto &A, const auto &B) { return A.size() > B.size(); });
  for (const std::string &S : Secrets)
    for (std::size_t At = Out.find(S); At != std::string::npos;) {
      const std::size_t End = At + S.size();
      const bool Word = (At == 0 || !IsWordByte(Out[At - 1])) && (End == Out.size() || !IsWordByte(Out[End]));
      if (S.size() >= ShortSecret || Word) {
        Out.replace(At, S.size(), Mask);
        At = Out.find(S, At + Mask.size());
      } else {
        At = Out.find(S, At + 1);
      }
    }
  return Out;
}

namespace {

/// A log line that could not be written goes to standard error, which the
/// web server keeps in its own error log, with the reason in front.
void LogToStandardError(const std::string &File, int Failed, const std::string &Line) {
  const std::string Why = Failed != 0 ? std::strerror(Failed) : "not a regular file, or the write failed";
  std::string_view Body = Line;
  if (Body.size() >= CRLF.size() && Body.substr(Body.size() - CRLF.size()) == CRLF)
    Body.remove_suffix(CRLF.size());
  std::string Text = "Tarvo: cannot write the log " + File + " (" + Why + "): ";
  Text.append(Body);
  Text += '\n';
  [[maybe_unused]] const auto Written = ::write(STDERR_FILENO, Text.data(), Text.size());
}

} // namespace

void WriteLog(std::string_view Text) {
  try {
    const std::string File = LogFolder() + ChangeFileExt(ProgramFileName(), ".Log");
    const TLocalTime T = LocalNow();
    char Stamp[32];
    std::snprintf(Stamp, sizeof Stamp, "%04d-%02d-%02d %02d:%02d:%02d", T.Year, T.Month, T.Day, T.Hour, T.Minute,
                  T.Second);
    std::string Line = std::string(Stamp) + ",  " + std::to_string(GRequestId) + " : ";
    Line += MaskLogSecrets(Text);
    Line += CRLF;

    // One write per line on a file opened for appending, so that lines of
    // concurrent processes interleave but are never split. A name planted in
    // the folder is not followed: a symbolic link is refused, and anything
    // but a regular file (a FIFO, a device) gets nothing.
    const int Fd = ::open(File.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    const int Failed = Fd < 0 ? errno : 0;
    bool Written = false;
    if (Fd >= 0) {
      struct stat St {};
      if (::fstat(Fd, &St) == 0 && S_ISREG(St.st_mode))
        Written = ::write(Fd, Line.data(), Line.size()) == static_cast<ssize_t>(Line.size());
      ::close(Fd);
    }
    if (!Written)
      LogToStandardError(File, Failed, Line);
    Application().ProcessMessages();

    THttpEngine *E = CurrentEngine();
    if (E && E->DebugMode() != NoDebug && !Line.empty() && GRequest.DebugUserLog)
      GRequest.DebugUserLog->Data().append(Line);
  } catch (...) {
    // Writing the log never fails its caller.
  }
}

std::string UrlEncode(std::string_view Text) {
  static constexpr char Hex[] = "0123456789ABCDEF";
  std::string Out;
  Out.reserve(Text.size());
  for (const char C : Text) {
    const auto B = static_cast<unsigned char>(C);
    if (C == ' ')
      Out += '+';
    else if (C == '.' || C == '/' || C == '\\' || (C >= '0' && C <= '9') || (C >= 'A' && C <= 'Z') ||
             (C >= 'a' && C <= 'z'))
      Out += C;
    else {
      Out += '%';
      Out += Hex[B >> 4];
      Out += Hex[B & 15];
    }
  }
  return Out;
}

std::string HtmlEncode(std::string_view Text) {
  std::string Out;
  Out.reserve(Text.size());
  for (const char C : Text) {
    const auto B = static_cast<unsigned char>(C);
    if (C == '"' || C == '&' || C == '<' || C == '>' || B >= 160)
      Out += "&#" + std::to_string(B) + ";";
    else
      Out += C;
  }
  return Out;
}

std::string HttpDate(TClock::time_point T) {
  static constexpr std::string_view Days = "SunMonTueWedThuFriSat";
  static constexpr std::string_view Months = "JanFebMarAprMayJunJulAugSepOctNovDec";
  constexpr std::ptrdiff_t NameLength = 3; // of each day and month above
  const TLocalTime U = UniversalTimeOf(T);
  char Text[40];
  std::snprintf(Text, sizeof Text, "%.3s, %02d %.3s %04d %02d:%02d:%02d GMT", Days.data() + NameLength * U.DayOfWeek,
                U.Day, Months.data() + NameLength * (U.Month - 1), U.Year, U.Hour, U.Minute, U.Second);
  return Text;
}

std::string GetEnvVar(const std::string &Name) {
  std::string Value = GetEnvironmentVariable(Name);
  // A server software text with "ZB" in it names a server that must not be
  // mistaken for a web server.
  if (Name == "SERVER_SOFTWARE" && Value.find("ZB") != std::string::npos)
    return {};
  return Value;
}

std::string ModuleFileName() {
  return ProgramPath();
}

int FindFile(const std::string &Path, int Attributes, TSearchRec &Rec) {
  struct stat St {};
  if (Path.empty() || ::stat(Path.c_str(), &St) != 0)
    return 2; // not found
  const bool IsDir = S_ISDIR(St.st_mode);
  if ((Attributes & faDirectory) && !IsDir)
    return 2;
  Rec.Name = ExtractFileName(ExcludeTrailingPathDelimiter(Path));
  Rec.Size = static_cast<std::int64_t>(St.st_size);
  Rec.Attr = IsDir ? faDirectory : 0;
  Rec.Time = TFileTime(std::chrono::seconds(St.st_mtime));
  return 0;
}

std::string NormalizeDir(std::string_view Path) {
  std::string S = Trim(Path);
  const bool Network = S.starts_with("//");
  std::string Rest = Network ? S.substr(2) : S;
  for (bool Changed = true; Changed;) {
    Changed = false;
    for (auto P = Rest.find("/./"); P != std::string::npos; P = Rest.find("/./")) {
      Rest.erase(P, 2);
      Changed = true;
    }
    for (auto P = Rest.find("//"); P != std::string::npos; P = Rest.find("//")) {
      Rest.erase(P, 1);
      Changed = true;
    }
  }
  if (Network)
    while (Rest.starts_with('/'))
      Rest.erase(0, 1);
  S = Network ? "//" + Rest : Rest;
  if (!S.empty() && !S.ends_with('/'))
    S += '/';
  return S;
}

std::string AddSystemDrive(std::string_view Path) {
  return std::string(Path);
}

std::string ReplaceChar(char Old, char New, std::string_view Text) {
  std::string Out(Text);
  std::replace(Out.begin(), Out.end(), Old, New);
  return Out;
}

std::unique_ptr<TStringList> TextToStringList(std::string_view Text) {
  auto List = std::make_unique<TStringList>();
  List->SetText(Text);
  return List;
}

std::unique_ptr<TLock> NewLock() {
  return std::make_unique<TLock>();
}
void EnterLock(TLock *Lock) {
  if (Lock)
    Lock->lock();
}
void LeaveLock(TLock *Lock) {
  if (Lock)
    Lock->unlock();
}
void FreeLock(std::unique_ptr<TLock> &Lock) {
  Lock.reset();
}

} // namespace tarvo
