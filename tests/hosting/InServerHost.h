// A web server in a test program: it loads a library form with dlopen and
// serves requests through its ISAPI entry points (the callbacks below work
// on real request data) and its WSAPI entry point (the server functions
// this program exports, found by the library by name).
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "hosting/IsapiTypes.h"

namespace tarvo::host {

using isapi::DWORD;

/// The entry points of one loaded library.
struct TLibrary {
  void *Handle = nullptr;
  isapi::TGetExtensionVersion GetExtensionVersion = nullptr;
  isapi::THttpExtensionProc HttpExtensionProc = nullptr;
  isapi::TTerminateExtension TerminateExtension = nullptr;
  isapi::TGetFilterVersion GetFilterVersion = nullptr;
  isapi::THttpFilterProc HttpFilterProc = nullptr;
  int (*Process)(void *Tcb) = nullptr;
  std::string Error;

  /// dlopen and look up every entry point; Error says what failed.
  static TLibrary Load(const std::string &Path);
  void Unload();
};

/// How the host answers GetServerVariable for a buffer that is too small.
enum class TVariableBuffers {
  Refuse,  ///< the published way: FALSE and the size needed
  Truncate ///< a server that fills the buffer and cuts the value
};

/// One ISAPI request as the server sees it.
struct TIsapiRequest {
  std::string Method = "GET";
  std::string Query;
  std::string PathInfo = "/";
  std::string Body;
  DWORD PreRead = 0;   ///< bytes of Body handed over in lpbData
  DWORD Announced = 0; ///< cbTotalBytes when the client sends less; 0: Body's size
  /// Server variables by name (ALL_HTTP as the header block).
  std::map<std::string, std::string> Variables;
  TVariableBuffers Buffers = TVariableBuffers::Refuse;
  bool ThrowFromVariables = false; ///< GetServerVariable fails with an exception
  /// The server's buffer is stale: ReadClient delivers the body from its start.
  bool ReadWholeBody = false;

  // What the server saw.
  std::string Response;
  std::vector<DWORD> ReadSizes;                             ///< the sizes ReadClient was asked for
  std::vector<std::pair<std::string, DWORD>> VariableCalls; ///< name, buffer length
  std::string RedirectUrl;
  DWORD RedirectLength = 0;
  int Redirects = 0;

  std::size_t BodyPosition = 0;
};

/// Runs Request through HttpExtensionProc; returns its status.
DWORD RunIsapi(const TLibrary &Library, TIsapiRequest &Request);

/// One filter notification.
struct TFilterCall {
  std::map<std::string, std::string> Variables;
  std::string Written;
};
DWORD RunFilter(const TLibrary &Library, TFilterCall &Call, DWORD Notification);

/// One WSAPI request: the thread control block and the server's side.
struct TWsapiRequest {
  TWsapiRequest();
  std::string Body;
  /// Server variables for get_server_variable.
  std::map<std::string, std::string> Variables;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string RemoteHost, RemoteAddr, RemoteName, AuthType;
  int ReadLimit = 1000; ///< most bytes nread delivers per call

  void SetText(std::size_t Offset, const std::string &Text);
  std::string Text(std::size_t Offset) const;
  std::int32_t Int(std::size_t Offset) const;
  void SetInt(std::size_t Offset, std::int32_t Value);

  // What the server saw.
  std::string Response; ///< the body, through nwrite
  int Flushes = 0;
  int HeaderFlag = 1;           ///< send_http_header's flag; 1 until called
  std::size_t HeaderSentAt = 0; ///< Response size when it was called
  std::vector<std::pair<std::string, int>> VariableCalls;

  std::size_t BodyPosition = 0;
  std::vector<unsigned char> Block;
  void Prepare(); ///< writes the references into the block
};

/// The block's size the host allocates, and where it keeps its request.
inline constexpr std::size_t WsapiBlockBytes = 11008;
inline constexpr std::size_t WsapiRequestSlot = 11000;

/// Runs Request through Process; returns its result.
int RunWsapi(const TLibrary &Library, TWsapiRequest &Request);

/// bind_wsapi calls seen, and their arguments.
struct TBindCall {
  int A, B, C;
};
std::vector<TBindCall> BindCalls();

} // namespace tarvo::host
