#include "hosting/IsapiEng.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "hosting/LibMain.h"

namespace tarvo {

using namespace isapi;

std::atomic<TIsapiEngine *> IsapiEngineInstance{nullptr};
std::atomic<bool> IsapiLoaded{false};
std::atomic<bool> UnloadAllowed{false};

namespace {

thread_local EXTENSION_CONTROL_BLOCK *GExtensionRequest = nullptr;
thread_local HTTP_FILTER_CONTEXT *GFilterContext = nullptr;
/// A status line not yet written: a Location after it hands the response
/// to the server, which sends its own status line.
thread_local std::string GHeldStatus;
/// The server has sent its redirect response; nothing more is written.
thread_local bool GRedirected = false;

constexpr std::string_view CrLf = "\r\n";
/// No server variable is larger than this.
constexpr DWORD MaxVariableBytes = 16 * 1024 * 1024;
constexpr std::string_view MsgNoEngine = "Filter not loaded: THttpEngine undefined";
constexpr std::string_view MsgNoExtensionEngine = "Extension not loaded: THttpEngine undefined";

/// The variables BuildIsapiVariables asks the server for, in its order.
constexpr const char *AskedVariables[] = {
    "HTTP_COOKIE",          "CONTENT_TYPE",    "REMOTE_ADDR", "REMOTE_HOST", "REMOTE_USER",
    "UNMAPPED_REMOTE_USER", "SCRIPT_NAME",     "SERVER_NAME", "SERVER_PORT", "SERVER_PORT_SECURE",
    "SERVER_PROTOCOL",      "SERVER_SOFTWARE", "HTTP_ACCEPT", "URL",         "ALL_HTTP"};

/// Copies Text into a fixed field of Width bytes, cut to leave room for
/// the terminating zero.
void CopyField(char *Field, std::size_t Width, std::string_view Text) {
  const std::size_t N = std::min(Text.size(), Width - 1);
  std::memcpy(Field, Text.data(), N);
  Field[N] = '\0';
}

/// Clears the thread's references to the server's structures when the
/// server's call returns: they are invalid afterwards.
struct TServerCall {
  TServerCall(EXTENSION_CONTROL_BLOCK *ECB, HTTP_FILTER_CONTEXT *PFC) {
    GExtensionRequest = ECB;
    GFilterContext = PFC;
    GHeldStatus.clear();
    GRedirected = false;
  }
  ~TServerCall() {
    GExtensionRequest = nullptr;
    GFilterContext = nullptr;
    GHeldStatus.clear();
    GRedirected = false;
  }
  TServerCall(const TServerCall &) = delete;
  TServerCall &operator=(const TServerCall &) = delete;
};

/// One call of the server's GetServerVariable with a buffer of Size bytes.
/// Sets Needed to the size the server asked for when it refused a buffer
/// too small.
struct TVariableAnswer {
  bool Ok = false;
  std::string Value;
  DWORD Needed = 0;
};

TVariableAnswer AskServer(const std::string &Name, DWORD Size) {
  TVariableAnswer Answer;
  std::vector<char> Buffer(Size + 1, '\0');
  std::vector<char> NameCopy(Name.begin(), Name.end());
  NameCopy.push_back('\0');
  DWORD Length = Size - 1;
  if (EXTENSION_CONTROL_BLOCK *ECB = GExtensionRequest) {
    if (!ECB->GetServerVariable)
      return Answer;
    Answer.Ok = ECB->GetServerVariable(ECB->ConnID, NameCopy.data(), Buffer.data(), &Length) != 0;
  } else if (HTTP_FILTER_CONTEXT *PFC = GFilterContext) {
    if (!PFC->GetServerVariable)
      return Answer;
    Answer.Ok = PFC->GetServerVariable(PFC, NameCopy.data(), Buffer.data(), &Length) != 0;
  } else {
    return Answer;
  }
  if (!Answer.Ok) {
    // A server that follows the published interface refuses a buffer that
    // is too small and names the size it needs.
    if (Length > Size - 1)
      Answer.Needed = Length;
    return Answer;
  }
  if (Length >= 1) {
    Length = std::min(Length, Size - 1);
    Buffer[Length] = '\0';
    Answer.Value = Trim(Buffer.data());
  }
  return Answer;
}

/// A filter's HTTP_ variable that the server does not supply, taken from
/// the header block (NAME=value or NAME:value lines).
std::string FromAllHttp(const std::string &Name) {
  const std::string Block = "\n" + IsapiServerVariable("ALL_HTTP") + "\n\n";
  const std::string Upper = UpperCase(Block);
  const std::string Key = "\n" + UpperCase(Name);
  std::size_t At = Upper.find(Key + "=");
  if (At == std::string::npos)
    At = Upper.find(Key + ":");
  if (At == std::string::npos)
    return {};
  const std::size_t From = At + Key.size() + 1;
  return Trim(std::string_view(Block).substr(From, Block.find('\n', From) - From));
}

/// The engine that the entry points serve with, or a failure.
TIsapiEngine &Engine(std::string_view Missing) {
  TIsapiEngine *E = IsapiEngineInstance;
  if (!E)
    throw EHttpEngineError(std::string(Missing));
  return *E;
}

} // namespace

EXTENSION_CONTROL_BLOCK *CurrentExtensionRequest() {
  return GExtensionRequest;
}
HTTP_FILTER_CONTEXT *CurrentFilterContext() {
  return GFilterContext;
}

// ---------------------------------------------------------------- engine

TIsapiEngine::TIsapiEngine(TComponent *AOwner) : THttpEngine(AOwner) {
  if (AOwner && AOwner->Designing())
    return;
  IsapiEngineInstance = this;
  UnloadAllowed = false;
}

TIsapiEngine::~TIsapiEngine() {
  TIsapiEngine *Self = this;
  IsapiEngineInstance.compare_exchange_strong(Self, nullptr);
}

namespace {

void WriteRaw(std::string_view Text) {
  if (TStream *Out = Request().ClientOutput)
    Out->Write(Text.data(), static_cast<std::int64_t>(Text.size()));
}

void WriteHeldStatus() {
  if (GHeldStatus.empty())
    return;
  const std::string Line = std::move(GHeldStatus);
  GHeldStatus.clear();
  WriteRaw(Line);
}

} // namespace

void TIsapiEngine::SendHeaderLine(const std::string &Name, const std::string &Value) {
  EXTENSION_CONTROL_BLOCK *ECB = GExtensionRequest;
  if (!ECB || GRedirected)
    return;
  if (SameText(Name, "LOCATION")) {
    // The server answers with its own redirect response, status line and
    // all, so the engine's status line and anything after stay unsent. The
    // whole URL goes to the server, however long: a cut one would send the
    // phone somewhere else.
    GHeldStatus.clear();
    GRedirected = true;
    std::vector<char> Url(Value.begin(), Value.end());
    Url.push_back('\0');
    DWORD Length = static_cast<DWORD>(Value.size());
    DWORD DataType = 0;
    if (ECB->ServerSupportFunction)
      ECB->ServerSupportFunction(ECB->ConnID, HSE_REQ_SEND_URL_REDIRECT_RESP, Url.data(), &Length, &DataType);
    return;
  }
  std::string Line = Value.empty() ? Name : Name + ": " + Value;
  Line += CrLf;
  WriteHeldStatus();
  if (Value.empty() && UpperCase(Name).starts_with("HTTP/")) {
    GHeldStatus = std::move(Line);
    return;
  }
  WriteRaw(Line);
}

void TIsapiEngine::EndHeaders() {
  if (!GExtensionRequest || GRedirected)
    return;
  WriteHeldStatus();
  WriteRaw(CrLf);
}

std::string TIsapiEngine::GetNativeVariable(const std::string &Name) {
  return IsapiServerVariable(Name);
}

std::string TIsapiEngine::GetServerVariable(const std::string &Name) {
  if (!GExtensionRequest && GFilterContext)
    return IsapiServerVariable(Name);
  return THttpEngine::GetServerVariable(Name);
}

void TIsapiEngine::EndRequest() {
  if (GExtensionRequest)
    THttpEngine::EndRequest();
  UnloadAllowed = true;
}

// ---------------------------------------------------------------- stream

std::int64_t TIsapiStream::Read(void *Buffer, std::int64_t Count) {
  EXTENSION_CONTROL_BLOCK *ECB = GExtensionRequest;
  if (!ECB || Count <= 0)
    return ECB ? 0 : -1;
  auto *Out = static_cast<unsigned char *>(Buffer);
  std::int64_t Delivered = 0;
  THttpEngine *Current = CurrentEngine();
  const bool Netscape = Current && UpperCase(Current->GetServerSoftware()).find("NETSCAPE") != std::string::npos;
  if (!Netscape && ECB->lpbData && PreReadPosition < ECB->cbAvailable) {
    const std::int64_t N = std::min<std::int64_t>(Count, ECB->cbAvailable - PreReadPosition);
    std::memcpy(Out, ECB->lpbData + PreReadPosition, static_cast<std::size_t>(N));
    PreReadPosition += static_cast<DWORD>(N);
    Delivered = N;
  }
  while (Delivered < Count) {
    DWORD Chunk = static_cast<DWORD>(std::min<std::int64_t>(Count - Delivered, BodyChunk));
    if (!ECB->ReadClient || !ECB->ReadClient(ECB->ConnID, Out + Delivered, &Chunk) || Chunk == 0)
      return Delivered > 0 ? Delivered : -1; // what came before the failure is kept
    Delivered += std::min<std::int64_t>(Chunk, Count - Delivered);
  }
  return Delivered;
}

std::int64_t TIsapiStream::Write(const void *Buffer, std::int64_t Count) {
  DWORD Bytes = static_cast<DWORD>(Count);
  void *Data = const_cast<void *>(Buffer);
  if (EXTENSION_CONTROL_BLOCK *ECB = GExtensionRequest) {
    if (GRedirected)
      return Count; // the server's redirect response is complete
    WriteHeldStatus();
    if (ECB->WriteClient)
      ECB->WriteClient(ECB->ConnID, Data, &Bytes, 0);
  } else if (HTTP_FILTER_CONTEXT *PFC = GFilterContext) {
    if (PFC->WriteClient)
      PFC->WriteClient(PFC, Data, &Bytes, 0);
  } else {
    return 0;
  }
  return Bytes;
}

std::int64_t TIsapiStream::Seek(std::int64_t, TSeekOrigin) {
  return 0;
}

// ---------------------------------------------------------------- variables

std::string IsapiServerVariable(const std::string &Name) {
  DWORD Size = VariableStep;
  while (Size <= MaxVariableBytes) {
    TVariableAnswer Answer = AskServer(Name, Size);
    if (!Answer.Ok) {
      if (Answer.Needed > 0) {
        // Whole steps, so that the value then leaves the buffer unfilled.
        while (Size < Answer.Needed + 2)
          Size += VariableStep;
        continue;
      }
      if (!GExtensionRequest && GFilterContext && UpperCase(Name).starts_with("HTTP_"))
        return FromAllHttp(Name);
      return {};
    }
    if (Answer.Value.size() < Size - 2)
      return Answer.Value;
    Size += VariableStep;
  }
  return {}; // a server that never stops asking for more
}

std::unique_ptr<TStringList> BuildIsapiVariables() {
  auto List = std::make_unique<TStringList>();
  List->SetSorted(true);
  EXTENSION_CONTROL_BLOCK *ECB = GExtensionRequest;
  if (!ECB)
    return List;
  auto AddField = [&List](const char *Name, const char *Field) {
    if (Field)
      List->Add(std::string(Name) + "=" + Field);
  };
  AddField("QUERY_STRING", ECB->lpszQueryString);
  AddField("REQUEST_METHOD", ECB->lpszMethod);
  AddField("PATH_INFO", ECB->lpszPathInfo);
  AddField("PATH_TRANSLATED", ECB->lpszPathTranslated);
  List->Add("CONTENT_LENGTH=" + std::to_string(ECB->cbTotalBytes));

  std::string AllHttp;
  for (const char *Name : AskedVariables) {
    std::string Value = IsapiServerVariable(Name);
    if (Value.empty())
      continue;
    List->Add(std::string(Name) + "=" + Value);
    if (std::strcmp(Name, "ALL_HTTP") == 0)
      AllHttp = std::move(Value);
  }

  // Every header line "Name: value" of the block becomes NAME=value.
  std::string Rest = AllHttp + "\n";
  while (Rest.size() >= 3) {
    const std::size_t End = Rest.find('\n');
    std::string Line = Rest.substr(0, End);
    Rest.erase(0, End + 1);
    if (const std::size_t Colon = Line.find(':'); Colon != std::string::npos)
      Line[Colon] = '=';
    const std::size_t Equals = Line.find('=');
    if (Equals == std::string::npos)
      continue;
    std::string VarName = UpperCase(Line.substr(0, Equals));
    std::replace(VarName.begin(), VarName.end(), '-', '_');
    for (int I = List->IndexOfName(VarName); I >= 0; I = List->IndexOfName(VarName))
      List->Delete(I);
    List->Add(VarName + "=" + Trim(std::string_view(Line).substr(Equals + 1)));
  }
  return List;
}

} // namespace tarvo

// ---------------------------------------------------------------- entry points

using namespace tarvo;
using namespace tarvo::isapi;

BOOL GetExtensionVersion(HSE_VERSION_INFO *Version) {
  try {
    EnsureLibraryStarted();
    IsapiLoaded = true;
    bool ResultValue = true;
    if (!Version)
      return FALSE_;
    Version->dwExtensionVersion = HSE_VERSION_2_0;
    std::string Desc;
    if (TIsapiEngine *E = IsapiEngineInstance; E && E->OnIsapiExtensionVersion) {
      try {
        E->OnIsapiExtensionVersion(E, Version->dwExtensionVersion, Desc, ResultValue);
      } catch (...) {
        WriteLog(MessageOf(std::current_exception()));
        ResultValue = false;
      }
    }
    CopyField(Version->lpszExtensionDesc, sizeof Version->lpszExtensionDesc, Desc);
    return ResultValue ? TRUE_ : FALSE_;
  } catch (...) {
    WriteLog(MessageOf(std::current_exception()));
    return FALSE_;
  }
}

DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK *ECB) {
  try {
    EnsureLibraryStarted();
    if (!ECB)
      return HSE_STATUS_ERROR;
    TServerCall Call(ECB, nullptr);
    const DWORD Status = HSE_STATUS_SUCCESS;
    TIsapiEngine &E = Engine(MsgNoExtensionEngine);
    auto Stream = std::make_unique<TIsapiStream>();
    std::unique_ptr<TStringList> Variables = BuildIsapiVariables();
    E.ExecuteRequest(std::move(Stream), std::move(Variables));
    // The request has ended here: the server may now unload the library.
    E.EndRequest();
    return Status;
  } catch (...) {
    WriteLog(MessageOf(std::current_exception()));
    return HSE_STATUS_ERROR;
  }
}

BOOL TerminateExtension(DWORD) {
  // A library that never served needs no start-up to be told to unload.
  try {
    try {
      CheckSessionStarted(); // no request of this system opens a session
    } catch (...) {
    }
    const bool Result = UnloadAllowed;
    TerminateRequest();
    return Result ? TRUE_ : FALSE_;
  } catch (...) {
    WriteLog(MessageOf(std::current_exception()));
    return TRUE_;
  }
}

BOOL GetFilterVersion(HTTP_FILTER_VERSION *Version) {
  try {
    EnsureLibraryStarted();
    IsapiLoaded = true;
    TIsapiEngine *E = IsapiEngineInstance;
    if (!E) {
      WriteLog(MsgNoEngine);
      return FALSE_;
    }
    if (!Version)
      return FALSE_;
    SetCurrentEngine(E);
    DWORD Flags = 0;
    DWORD FilterVersion = HTTP_FILTER_REVISION_2_0;
    DWORD ServerFilterVersion = Version->dwServerFilterVersion;
    std::string Desc;
    bool ResultValue = true;
    if (E->OnIsapiFilterVersion)
      E->OnIsapiFilterVersion(E, ServerFilterVersion, FilterVersion, Desc, Flags, ResultValue);
    CopyField(Version->lpszFilterDesc, sizeof Version->lpszFilterDesc, Desc);
    Version->dwFlags = Flags;
    Version->dwFilterVersion = FilterVersion;
    Version->dwServerFilterVersion = ServerFilterVersion;
    return ResultValue ? TRUE_ : FALSE_;
  } catch (...) {
    WriteLog(MessageOf(std::current_exception()));
    return FALSE_;
  }
}

DWORD HttpFilterProc(HTTP_FILTER_CONTEXT *pfc, DWORD NotificationType, void *Notification) {
  DWORD Result = SF_STATUS_REQ_NEXT_NOTIFICATION;
  try {
    EnsureLibraryStarted();
    TServerCall Call(nullptr, pfc);
    TIsapiEngine &E = Engine(MsgNoEngine);
    SetCurrentEngine(&E);
    if (E.OnIsapiFilterProc)
      E.OnIsapiFilterProc(&E, pfc, NotificationType, Notification, Result);
    return Result;
  } catch (...) {
    WriteLog(MessageOf(std::current_exception()));
    return Result;
  }
}
