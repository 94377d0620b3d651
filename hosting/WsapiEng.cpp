/*
 * Runs one web request inside the web server's process for each call of Process. Process puts the
 * control block into a thread-local pointer, binds the server's functions, resets the response
 * fields, copies the request into a variable list and hands that list and a stream to the engine.
 * While the request runs, the engine's overrides and the stream find the block through that
 * pointer: headers are written into its fields, body bytes go through nread and nwrite. The
 * function table and the engine pointer are shared by all threads, so binding must precede every
 * use of the table.
 */
#include "hosting/WsapiEng.h"

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <vector>

#include "hosting/LibMain.h"

namespace tarvo {

using namespace wsapi;

std::atomic<TWsapiEngine *> WsapiEngineInstance{nullptr};
std::atomic<bool> WsapiBound{false};

namespace {

// One pointer per thread, so requests running at once on different threads each reach their own
// block. Null means no request is running here, and the methods below then do nothing or return an
// empty result.
thread_local void *GTcb = nullptr;

struct TServerFunctions {
  TBindWsapi BindWsapi = nullptr;
  TNWrite NWrite = nullptr;
  TNRead NRead = nullptr;
  TNFlush NFlush = nullptr;
  TSendHttpHeader SendHttpHeader = nullptr;
  TGetServerVariable GetServerVariable = nullptr;
  TDie Die = nullptr; ///< bound with the others, never called
};
// Filled by one whole copy after every lookup has succeeded, so it holds either all the functions
// or none. It does not change after that, which is why it is read without a lock.
TServerFunctions GServer;

template <typename T> T Lookup(void *Program, const char *Name) {
  return reinterpret_cast<T>(dlsym(Program, Name));
}

/// Why the hosting program cannot be served, or "" when it can.
std::string BindFailure(void *Program, TServerFunctions &F) {
  if (!Program)
    return "WSAPI: the hosting program cannot be opened";
  F.BindWsapi = Lookup<TBindWsapi>(Program, "bind_wsapi");
  if (!F.BindWsapi)
    return "WSAPI: the hosting program has no bind_wsapi";
  // Runs before the other names are looked up, so it has been called even when one of them proves
  // missing.
  F.BindWsapi(1, 1, 0);
  F.NWrite = Lookup<TNWrite>(Program, "nwrite");
  F.NRead = Lookup<TNRead>(Program, "nread");
  F.NFlush = Lookup<TNFlush>(Program, "nflush");
  F.SendHttpHeader = Lookup<TSendHttpHeader>(Program, "send_http_header");
  F.GetServerVariable = Lookup<TGetServerVariable>(Program, "get_server_variable");
  F.Die = Lookup<TDie>(Program, "die");
  if (!F.NWrite || !F.NRead || !F.NFlush || !F.SendHttpHeader || !F.GetServerVariable || !F.Die)
    return "WSAPI: the hosting program lacks one of nwrite, nread, nflush, send_http_header, "
           "get_server_variable and die";
  return {};
}

/// Binds the server's functions from the hosting program, once per
/// process, whether that succeeds or not: the program does not change, so
/// a failure is logged once and every request after it is refused without
/// a word. Two first requests at once bind once.
bool BindServer() {
  static std::once_flag Once;
  std::call_once(Once, [] {
    TServerFunctions F;
    // A null file name gives dlopen's handle for the main program, so the functions are searched
    // for in the process that loaded the adapter.
    if (const std::string Failure = BindFailure(dlopen(nullptr, RTLD_NOW), F); !Failure.empty()) {
      WriteLog(Failure);
      return;
    }
    // The table is copied before the flag is stored: a thread that reads true with acquire order
    // also sees the complete table.
    GServer = F;
    WsapiBound.store(true, std::memory_order_release);
  });
  return WsapiBound.load(std::memory_order_acquire);
}

char *At(void *Tcb, std::size_t Offset) {
  return static_cast<char *>(Tcb) + Offset;
}

std::int32_t IntAt(void *Tcb, std::size_t Offset) {
  std::int32_t V;
  std::memcpy(&V, At(Tcb, Offset), sizeof V);
  return V;
}

void SetIntAt(void *Tcb, std::size_t Offset, std::int32_t V) {
  std::memcpy(At(Tcb, Offset), &V, sizeof V);
}

/// The text field at Offset, read no further than Width bytes.
std::string TextAt(void *Tcb, std::size_t Offset, std::size_t Width) {
  const char *P = At(Tcb, Offset);
  return std::string(P, strnlen(P, Width));
}

// Copied bytewise because a slot need not be aligned for a pointer: AuthType is at 7444, which is
// no multiple of 8.
const char *RefAt(void *Tcb, std::size_t Offset) {
  const char *P;
  std::memcpy(&P, At(Tcb, Offset), sizeof P);
  return P;
}

std::string RefTextAt(void *Tcb, std::size_t Offset) {
  const char *P = RefAt(Tcb, Offset);
  return P ? std::string(P) : std::string();
}

/// Copies Value into the response field at Offset, cut to its Width.
void SetTextAt(void *Tcb, std::size_t Offset, std::size_t Width, std::string_view Value) {
  // One byte is kept for the zero: ContentType is 7844 - 7588 = 256 bytes wide, so at most 255
  // bytes of Value are stored.
  const std::size_t N = std::min(Value.size(), Width - 1);
  std::memcpy(At(Tcb, Offset), Value.data(), N);
  At(Tcb, Offset)[N] = '\0';
}

/// Widths of the text fields: up to the next field the adapter knows.
constexpr std::size_t MethodWidth = Accept - Method;
constexpr std::size_t AcceptWidth = Referer - Accept;
constexpr std::size_t RefererWidth = UserAgent - Referer;
constexpr std::size_t UserAgentWidth = KeepAlive - UserAgent;
constexpr std::size_t ContentTypeWidth = ContentEncoding - ContentType;
constexpr std::size_t ContentEncodingWidth = Location - ContentEncoding;
constexpr std::size_t LocationWidth = LastModified - Location;
constexpr std::size_t LastModifiedWidth = HeaderCount - LastModified;
/// No server variable is larger than this.
constexpr int MaxVariableBytes = 16 * 1024 * 1024;
// The pairs end where SendFlag begins: 10056 - 9256 = 800 bytes, which is 50 pairs with 8-byte
// pointers and 100 with 4-byte ones.
constexpr int MaxHeaderPairs = static_cast<int>((SendFlag - Headers) / HeaderPairSize);

/// A decimal integer, 0 when Text is not one.
std::int32_t ToInt(const std::string &Text) {
  try {
    std::size_t Used = 0;
    const long long V = std::stoll(Trim(Text), &Used);
    // The whole text must be the number: "12abc" uses 2 of 5 characters and gives 0. Text without
    // a leading number, or beyond long long, makes stoll throw and ends as 0 too.
    if (Used != Trim(Text).size() || V < INT32_MIN || V > INT32_MAX)
      return 0;
    return static_cast<std::int32_t>(V);
  } catch (const std::exception &) {
    return 0;
  }
}

/// The status code of a status line: the first run of digits after its
/// first blank; 0 when there is none.
std::int32_t StatusOf(std::string_view Line) {
  const std::size_t Blank = Line.find(' ');
  if (Blank == std::string_view::npos)
    return 0;
  // Starting at the blank skips the digits of the version: "HTTP/1.1 404 Not Found" gives 404, not
  // 1.
  std::size_t I = Blank;
  while (I < Line.size() && !std::isdigit(static_cast<unsigned char>(Line[I])))
    ++I;
  std::int64_t Code = 0;
  // The bound ends the run after six digits at most when the first is not zero, so the result,
  // 999999 at the highest, fits 32 bits.
  for (; I < Line.size() && std::isdigit(static_cast<unsigned char>(Line[I])) && Code < 100000; ++I)
    Code = Code * 10 + (Line[I] - '0');
  return static_cast<std::int32_t>(Code);
}

} // namespace

void *CurrentTcb() {
  return GTcb;
}

// ---------------------------------------------------------------- engine

TWsapiEngine::TWsapiEngine(TComponent *AOwner) : THttpEngine(AOwner) {
  if (AOwner && AOwner->Designing())
    return;
  WsapiEngineInstance = this;
}

TWsapiEngine::~TWsapiEngine() {
  TWsapiEngine *Self = this;
  // Clears the pointer only while it still names this engine; if a later engine has replaced it,
  // that one stays in use.
  WsapiEngineInstance.compare_exchange_strong(Self, nullptr);
}

void TWsapiEngine::SendHeaderLine(const std::string &Name, const std::string &Value) {
  void *Tcb = GTcb;
  if (!Tcb)
    return;
  const std::string N = UpperCase(Name);
  // Name is compared in upper case, so its letter case does not matter. For a status line, Name
  // and Value are joined before the code is looked for after the first blank.
  if (N == "CONTENT-LENGTH")
    SetIntAt(Tcb, ContentLength, ToInt(Value));
  else if (N == "CONTENT-TYPE")
    SetTextAt(Tcb, ContentType, ContentTypeWidth, Value);
  else if (N == "CONNECTION")
    SetIntAt(Tcb, KeepAlive, UpperCase(Value) == "KEEP-ALIVE" ? -1 : 0);
  else if (N == "CONTENT-ENCODING")
    SetTextAt(Tcb, ContentEncoding, ContentEncodingWidth, Value);
  else if (N == "LAST-MODIFIED")
    SetTextAt(Tcb, LastModified, LastModifiedWidth, Value);
  else if (N.starts_with("HTTP/"))
    SetIntAt(Tcb, Status, StatusOf(Name + Value));
  else if (N == "LOCATION")
    SetTextAt(Tcb, Location, LocationWidth, Value);
}

void TWsapiEngine::EndHeaders() {
  // Process sets SendFlag to 0 when the request starts, so -1 is passed only if the field has
  // become positive since. Header fields must be in the block before this call.
  if (void *Tcb = GTcb; Tcb && GServer.SendHttpHeader)
    GServer.SendHttpHeader(Tcb, IntAt(Tcb, SendFlag) > 0 ? -1 : 0);
}

std::string TWsapiEngine::GetNativeVariable(const std::string &Name) {
  void *Tcb = GTcb;
  if (!Tcb || !GServer.GetServerVariable)
    return {};
  int Size = VariableStart;
  for (; Size <= MaxVariableBytes; Size += VariableStep) {
    std::vector<char> Buffer(static_cast<std::size_t>(Size) + 1, '\0');
    std::string Value;
    if (GServer.GetServerVariable(Name.c_str(), Buffer.data(), Size, Tcb) != 0)
      Value = std::string(Buffer.data(), strnlen(Buffer.data(), static_cast<std::size_t>(Size)));
    // The server copies at most Size - 1 bytes, so a value that long may have been cut and is
    // fetched again. With 511, up to 509 bytes are accepted at once, while 510 lead to a second
    // call with 1023. A failed call leaves Value empty and returns it here.
    if (static_cast<int>(Value.size()) < Size + 1 - 2)
      return Value;
  }
  return {}; // a server that fills every buffer
}

void TWsapiEngine::SendResponse() {
  THttpEngine::SendResponse();
  if (void *Tcb = GTcb; Tcb && GServer.NFlush)
    GServer.NFlush(Tcb);
}

// ---------------------------------------------------------------- stream

std::int64_t TWsapiStream::Read(void *Buffer, std::int64_t Count) {
  void *Tcb = GTcb;
  if (!Tcb || !GServer.NRead)
    return -1;
  // nread counts in int, so a larger request is shortened and the caller gets a short read.
  const int Asked = static_cast<int>(std::min<std::int64_t>(Count, INT32_MAX));
  const int Got = GServer.NRead(static_cast<char *>(Buffer), Asked, Tcb);
  // The server's own count: claiming Count when fewer came would hand the
  // engine bytes nobody sent.
  return Got > 0 ? std::min(Got, Asked) : -1;
}

std::int64_t TWsapiStream::Write(const void *Buffer, std::int64_t Count) {
  void *Tcb = GTcb;
  if (Tcb && GServer.NWrite)
    GServer.NWrite(static_cast<const char *>(Buffer), static_cast<int>(Count), Tcb);
  return Count;
}

// The stream has no position to move: bytes pass in the order the server delivers or takes them.
std::int64_t TWsapiStream::Seek(std::int64_t, TSeekOrigin) {
  return 0;
}

// ---------------------------------------------------------------- variables

std::unique_ptr<TStringList> BuildWsapiVariables() {
  auto List = std::make_unique<TStringList>();
  void *Tcb = GTcb;
  TWsapiEngine *E = WsapiEngineInstance;
  if (!Tcb || !E)
    return List;
  auto Add = [&List](const char *Name, const std::string &Value) { List->Add(std::string(Name) + "=" + Value); };
  Add("QUERY_STRING", E->GetNativeVariable("QUERY_STRING"));
  Add("SCRIPT_NAME", E->GetNativeVariable("SCRIPT_NAME"));
  Add("REQUEST_METHOD", TextAt(Tcb, Method, MethodWidth));
  // Taken from the server's variable because the ContentLength field of the block belongs to the
  // response. Passing it through ToInt turns a missing or malformed length into "0".
  Add("CONTENT_LENGTH", std::to_string(ToInt(E->GetNativeVariable("CONTENT_LENGTH"))));
  Add("CONTENT_TYPE", TextAt(Tcb, ContentType, ContentTypeWidth));
  Add("CONTENT_ENCODING", TextAt(Tcb, ContentEncoding, ContentEncodingWidth));
  Add("REMOTE_HOST", RefTextAt(Tcb, RemoteHost));
  Add("REMOTE_ADDR", RefTextAt(Tcb, RemoteAddr));
  Add("REMOTE_NAME", RefTextAt(Tcb, RemoteName));
  Add("USER_AGENT", TextAt(Tcb, UserAgent, UserAgentWidth));
  Add("HTTP_REFERER", TextAt(Tcb, Referer, RefererWidth));
  Add("HTTP_ACCEPT", TextAt(Tcb, Accept, AcceptWidth));
  Add("AUTH_TYPE", RefTextAt(Tcb, AuthType));
  Add("AUTH_USER", E->GetNativeVariable("AUTH_USER"));
  Add("AUTH_PASSWORD", E->GetNativeVariable("AUTH_PASSWORD"));
  // Keeps the loop inside the pair area whatever the block's count says; a negative count gives no
  // pairs.
  const int Pairs = std::clamp(IntAt(Tcb, HeaderCount), 0, MaxHeaderPairs);
  for (int I = 0; I < Pairs; ++I) {
    // With 8-byte pointers, pair 2 has its name at 9256 + 2 * 16 = 9288 and its value at 9296.
    const std::size_t Pair = Headers + static_cast<std::size_t>(I) * HeaderPairSize;
    const char *Name = RefAt(Tcb, Pair);
    // An empty slot is skipped, not taken as the end: later pairs are still read.
    if (!Name)
      continue;
    const char *Value = RefAt(Tcb, Pair + RefSize);
    List->Add(UpperCase(Name) + "=" + (Value ? Value : ""));
  }
  return List;
}

} // namespace tarvo

using namespace tarvo;

int Process(void *Tcb) {
  try {
    EnsureLibraryStarted();
    if (!Tcb)
      return 0;
    // Clears the pointer on every way out, exceptions included, so that a thread the server uses
    // again does not keep the block of a finished request. Declared before the stream and the
    // variables, it outlives them both.
    struct TCall {
      explicit TCall(void *T) { GTcb = T; }
      ~TCall() { GTcb = nullptr; }
    } Call(Tcb);
    if (!BindServer())
      return 0;
    TWsapiEngine *E = WsapiEngineInstance;
    if (!E) {
      WriteLog("WSAPI: no TWsapiEngine");
      return 0;
    }
    auto Stream = std::make_unique<TWsapiStream>();
    SetIntAt(Tcb, SendFlag, 0);
    // Stands as the status unless the response sends a status line of its own.
    SetIntAt(Tcb, Status, 200);
    // Must come before ExecuteRequest: the request's content type and encoding lie in the same
    // fields that the response headers overwrite.
    std::unique_ptr<TStringList> Variables = BuildWsapiVariables();
    E->ExecuteRequest(std::move(Stream), std::move(Variables));
    return 1;
  } catch (const std::exception &Ex) {
    // An exception must not unwind into the server.
    WriteLog(Ex.what());
    return 0;
  } catch (...) {
    WriteLog("unknown exception");
    return 0;
  }
}
