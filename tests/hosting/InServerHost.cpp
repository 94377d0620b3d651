/*
 * Plays the web server for a loaded library: it fills the structures that the ISAPI and WSAPI
 * request entry points expect, calls them and records what they ask for and write. The request
 * object travels through the opaque handle of the interface, as ConnID, pFilterContext or a
 * pointer stored in the WSAPI block, and the callbacks get it back from there. TLibrary::Load
 * comes first, since the Run functions call the entry points it has looked up. The records stay in
 * the request objects, except the bind calls, which are kept in one list under a lock.
 */
#include "tests/hosting/InServerHost.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace tarvo::host {

using namespace isapi;

namespace {

// ---- ISAPI callbacks; ConnID is the TIsapiRequest.

TIsapiRequest &Of(HCONN Conn) {
  return *static_cast<TIsapiRequest *>(Conn);
}

/// The published behaviour, shared by extensions and filters.
BOOL AnswerVariable(const std::map<std::string, std::string> &Variables, TVariableBuffers Buffers, const char *Name,
                    void *Buffer, DWORD *Size) {
  const auto It = Variables.find(Name);
  if (It == Variables.end())
    return FALSE_;
  const std::string &Value = It->second;
  // The terminating zero has to fit as well. Refuse reports the size needed and fails. Otherwise
  // the value is cut and the call succeeds: Apache with a size of 4 gives Apa and a zero, and the
  // size stays 4. A size of 0 has no room even for the zero and fails.
  if (Value.size() + 1 > *Size) {
    if (Buffers == TVariableBuffers::Refuse) {
      *Size = static_cast<DWORD>(Value.size() + 1);
      return FALSE_;
    }
    if (*Size == 0)
      return FALSE_;
    std::memcpy(Buffer, Value.data(), *Size - 1);
    static_cast<char *>(Buffer)[*Size - 1] = '\0';
    return TRUE_;
  }
  std::memcpy(Buffer, Value.c_str(), Value.size() + 1);
  *Size = static_cast<DWORD>(Value.size() + 1);
  return TRUE_;
}

BOOL GetServerVariable(HCONN Conn, char *Name, void *Buffer, DWORD *Size) {
  TIsapiRequest &R = Of(Conn);
  // Recorded before anything can fail, so refused and throwing calls are in the list too.
  R.VariableCalls.emplace_back(Name, *Size);
  if (R.ThrowFromVariables)
    throw std::runtime_error("the server's variable table is gone");
  return AnswerVariable(R.Variables, R.Buffers, Name, Buffer, Size);
}

BOOL WriteClient(HCONN Conn, void *Buffer, DWORD *Bytes, DWORD) {
  Of(Conn).Response.append(static_cast<const char *>(Buffer), *Bytes);
  return TRUE_;
}

BOOL ReadClient(HCONN Conn, void *Buffer, DWORD *Size) {
  TIsapiRequest &R = Of(Conn);
  R.ReadSizes.push_back(*Size);
  // At the end of the body N is 0 and the call still succeeds: a size of zero is what tells the
  // caller to stop.
  const std::size_t N = std::min<std::size_t>(*Size, R.Body.size() - R.BodyPosition);
  std::memcpy(Buffer, R.Body.data() + R.BodyPosition, N);
  R.BodyPosition += N;
  *Size = static_cast<DWORD>(N);
  return TRUE_;
}

BOOL ServerSupportFunction(HCONN Conn, DWORD Request, void *Buffer, DWORD *Size, DWORD *) {
  TIsapiRequest &R = Of(Conn);
  if (Request != HSE_REQ_SEND_URL_REDIRECT_RESP)
    return FALSE_;
  ++R.Redirects;
  R.RedirectUrl = static_cast<const char *>(Buffer);
  R.RedirectLength = *Size;
  return TRUE_;
}

// ---- filter callbacks; pFilterContext is the TFilterCall.

TFilterCall &Of(HTTP_FILTER_CONTEXT *PFC) {
  return *static_cast<TFilterCall *>(PFC->pFilterContext);
}

BOOL FilterVariable(HTTP_FILTER_CONTEXT *PFC, char *Name, void *Buffer, DWORD *Size) {
  return AnswerVariable(Of(PFC).Variables, TVariableBuffers::Refuse, Name, Buffer, Size);
}

BOOL FilterWrite(HTTP_FILTER_CONTEXT *PFC, void *Buffer, DWORD *Bytes, DWORD) {
  Of(PFC).Written.append(static_cast<const char *>(Buffer), *Bytes);
  return TRUE_;
}

// ---- WSAPI

std::mutex GBindGuard;
std::vector<TBindCall> GBindCalls;

constexpr std::size_t Ref = sizeof(void *);
// The three addresses lie next to each other: at 40, 48 and 56 with pointers of 8 bytes, at 44, 48
// and 52 with pointers of 4.
constexpr std::size_t RemoteHostAt = Ref == 4 ? 44 : 40;
constexpr std::size_t RemoteAddrAt = 48;
constexpr std::size_t RemoteNameAt = Ref == 4 ? 52 : 56;
constexpr std::size_t AuthTypeAt = 7444;
constexpr std::size_t HeaderCountAt = 9252;
constexpr std::size_t HeadersAt = 9256;

TWsapiRequest &OfTcb(void *Tcb) {
  TWsapiRequest *R;
  std::memcpy(&R, static_cast<char *>(Tcb) + WsapiRequestSlot, sizeof R);
  return *R;
}

void PutRef(std::vector<unsigned char> &Block, std::size_t Offset, const void *P) {
  // Stores the address, not the text, so the string behind P has to stay unchanged until the
  // library returns.
  std::memcpy(Block.data() + Offset, &P, sizeof P);
}

} // namespace

TLibrary TLibrary::Load(const std::string &Path) {
  TLibrary L;
  L.Handle = dlopen(Path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!L.Handle) {
    L.Error = dlerror();
    return L;
  }
  // A missing entry point does not stop the load: its pointer stays null and its name is added to
  // Error, so one message lists all that are missing.
  auto Find = [&L](const char *Name) {
    void *P = dlsym(L.Handle, Name);
    if (!P)
      L.Error += std::string(" missing ") + Name;
    return P;
  };
  L.GetExtensionVersion = reinterpret_cast<TGetExtensionVersion>(Find("GetExtensionVersion"));
  L.HttpExtensionProc = reinterpret_cast<THttpExtensionProc>(Find("HttpExtensionProc"));
  L.TerminateExtension = reinterpret_cast<TTerminateExtension>(Find("TerminateExtension"));
  L.GetFilterVersion = reinterpret_cast<TGetFilterVersion>(Find("GetFilterVersion"));
  L.HttpFilterProc = reinterpret_cast<THttpFilterProc>(Find("HttpFilterProc"));
  L.Process = reinterpret_cast<int (*)(void *)>(Find("Process"));
  return L;
}

void TLibrary::Unload() {
  if (Handle)
    dlclose(Handle);
  // Makes a second Unload do nothing. The looked-up function pointers keep their values and must
  // not be called any more.
  Handle = nullptr;
}

DWORD RunIsapi(const TLibrary &Library, TIsapiRequest &R) {
  EXTENSION_CONTROL_BLOCK ECB{};
  ECB.cbSize = sizeof ECB;
  ECB.dwVersion = HSE_VERSION_2_0;
  ECB.ConnID = &R;
  ECB.lpszMethod = R.Method.data();
  ECB.lpszQueryString = R.Query.data();
  ECB.lpszPathInfo = R.PathInfo.data();
  ECB.lpszPathTranslated = nullptr;
  // An Announced of 0 means the real size; another value lets a request claim more or less than it
  // sends.
  ECB.cbTotalBytes = R.Announced ? R.Announced : static_cast<DWORD>(R.Body.size());
  R.PreRead = std::min<DWORD>(R.PreRead, static_cast<DWORD>(R.Body.size()));
  // A stale pre-read buffer: what the server holds there is not the body.
  std::string Stale(R.PreRead, 'X');
  ECB.cbAvailable = R.PreRead;
  // With body abcdef and PreRead 2 the library gets ab and ReadClient goes on at c. With
  // ReadWholeBody it gets XX and ReadClient starts at a.
  ECB.lpbData = reinterpret_cast<unsigned char *>(R.ReadWholeBody ? Stale.data() : R.Body.data());
  R.BodyPosition = R.ReadWholeBody ? 0 : R.PreRead;
  ECB.GetServerVariable = GetServerVariable;
  ECB.WriteClient = WriteClient;
  ECB.ReadClient = ReadClient;
  ECB.ServerSupportFunction = ServerSupportFunction;
  return Library.HttpExtensionProc(&ECB);
}

DWORD RunFilter(const TLibrary &Library, TFilterCall &Call, DWORD Notification) {
  HTTP_FILTER_CONTEXT PFC{};
  PFC.cbSize = sizeof PFC;
  PFC.Revision = HTTP_FILTER_REVISION_2_0;
  PFC.pFilterContext = &Call;
  PFC.GetServerVariable = FilterVariable;
  PFC.WriteClient = FilterWrite;
  return Library.HttpFilterProc(&PFC, Notification, nullptr);
}

TWsapiRequest::TWsapiRequest() : Block(WsapiBlockBytes, 0) {}

void TWsapiRequest::SetText(std::size_t Offset, const std::string &Text) {
  std::memcpy(Block.data() + Offset, Text.c_str(), Text.size() + 1);
}

std::string TWsapiRequest::Text(std::size_t Offset) const {
  return reinterpret_cast<const char *>(Block.data() + Offset);
}

std::int32_t TWsapiRequest::Int(std::size_t Offset) const {
  std::int32_t V;
  std::memcpy(&V, Block.data() + Offset, sizeof V);
  return V;
}

void TWsapiRequest::SetInt(std::size_t Offset, std::int32_t Value) {
  std::memcpy(Block.data() + Offset, &Value, sizeof Value);
}

void TWsapiRequest::Prepare() {
  PutRef(Block, RemoteHostAt, RemoteHost.c_str());
  PutRef(Block, RemoteAddrAt, RemoteAddr.c_str());
  PutRef(Block, RemoteNameAt, RemoteName.c_str());
  PutRef(Block, AuthTypeAt, AuthType.c_str());
  SetInt(HeaderCountAt, static_cast<std::int32_t>(Headers.size()));
  // Name and value addresses alternate: with pointers of 8 bytes the second header has its name at
  // 9272 and its value at 9280.
  for (std::size_t I = 0; I < Headers.size(); ++I) {
    PutRef(Block, HeadersAt + I * 2 * Ref, Headers[I].first.c_str());
    PutRef(Block, HeadersAt + I * 2 * Ref + Ref, Headers[I].second.c_str());
  }
  // The block holds the address of this object, so a copied or moved request needs its own
  // Prepare; RunWsapi does that before the call.
  TWsapiRequest *Self = this;
  std::memcpy(Block.data() + WsapiRequestSlot, &Self, sizeof Self);
}

int RunWsapi(const TLibrary &Library, TWsapiRequest &R) {
  R.Prepare();
  return Library.Process(R.Block.data());
}

std::vector<TBindCall> BindCalls() {
  std::lock_guard Guard(GBindGuard);
  return GBindCalls;
}

} // namespace tarvo::host

// The server functions the library binds by name from this program.
using tarvo::host::OfTcb;

// C linkage keeps the names unmangled and default visibility exports them, without which the
// library could not find them by name.
#define HOST_EXPORT extern "C" __attribute__((visibility("default")))

HOST_EXPORT int bind_wsapi(int A, int B, int C) {
  std::lock_guard Guard(tarvo::host::GBindGuard);
  tarvo::host::GBindCalls.push_back({A, B, C});
  return 1;
}

HOST_EXPORT int nwrite(const char *Buffer, int Count, void *Tcb) {
  OfTcb(Tcb).Response.append(Buffer, static_cast<std::size_t>(Count));
  return Count;
}

HOST_EXPORT int nread(char *Buffer, int Count, void *Tcb) {
  tarvo::host::TWsapiRequest &R = OfTcb(Tcb);
  // ReadLimit forces short reads: with 20 bytes left, a limit of 7 and a larger Count, the calls
  // return 7, 7, 6 and then 0.
  const std::size_t N = std::min(
      {static_cast<std::size_t>(Count), static_cast<std::size_t>(R.ReadLimit), R.Body.size() - R.BodyPosition});
  std::memcpy(Buffer, R.Body.data() + R.BodyPosition, N);
  R.BodyPosition += N;
  return static_cast<int>(N);
}

HOST_EXPORT int nflush(void *Tcb) {
  ++OfTcb(Tcb).Flushes;
  return 1;
}

HOST_EXPORT int send_http_header(void *Tcb, int Flag) {
  tarvo::host::TWsapiRequest &R = OfTcb(Tcb);
  R.HeaderFlag = Flag;
  R.HeaderSentAt = R.Response.size();
  return 1;
}

HOST_EXPORT int get_server_variable(const char *Name, char *Buffer, int Size, void *Tcb) {
  tarvo::host::TWsapiRequest &R = OfTcb(Tcb);
  R.VariableCalls.emplace_back(Name, Size);
  const auto It = R.Variables.find(Name);
  // Size is checked before Size - 1 becomes unsigned, where 0 would turn into a huge count. A
  // longer value is cut and still counts as found.
  if (It == R.Variables.end() || Size <= 0)
    return 0;
  const std::size_t N = std::min(It->second.size(), static_cast<std::size_t>(Size - 1));
  std::memcpy(Buffer, It->second.data(), N);
  Buffer[N] = '\0';
  return 1;
}

// Returns to the library, so the test process survives a call.
HOST_EXPORT void die(void *) {}
