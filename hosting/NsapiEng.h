// The NSAPI adapter's engine. The library exports no NSAPI entry point,
// so it serves no request; the server functions it would call are reached
// through NsapiServer, which nothing in this system fills. While one is
// missing, the header operations do nothing.
#pragma once

#include <atomic>
#include <string>

#include "engine/HttpEng.h"

namespace tarvo {

/// The server functions TNSAPIEngine calls, by their roles.
struct TNsapiServerFunctions {
  /// Sets the response status: (session, request, code, reason).
  void (*ProtocolStatus)(void *Session, void *Request, int Code, const char *Reason) = nullptr;
  /// Removes the response header Name and returns its entry (or null).
  void *(*RemoveHeader)(void *Request, const char *Name) = nullptr;
  /// Frees an entry RemoveHeader returned.
  void (*FreeHeader)(void *Entry) = nullptr;
  /// Inserts the response header Name: Value.
  void (*InsertHeader)(void *Request, const char *Name, const char *Value) = nullptr;
  /// Starts the response: (session, request).
  int (*StartResponse)(void *Session, void *Request) = nullptr;
};
extern TNsapiServerFunctions NsapiServer;

/// The calling thread's server session and request structures.
extern thread_local void *NsapiSession;
extern thread_local void *NsapiRequest;

class TNSAPIEngine : public THttpEngine {
public:
  /// Becomes NsapiEngineInstance unless designed.
  explicit TNSAPIEngine(TComponent *AOwner);
  ~TNSAPIEngine() override;

  /// A status line sets the response status (its code and the reason after
  /// it, trimmed and cut to MaxReason); any other header replaces the one
  /// of that name.
  void SendHeaderLine(const std::string &Name, const std::string &Value) override;
  /// Starts the response.
  void EndHeaders() override;

  static constexpr std::size_t MaxReason = 1032;
};

extern std::atomic<TNSAPIEngine *> NsapiEngineInstance;

/// Code and reason of a status line such as "HTTP/1.1 302 Found": the first
/// run of digits after the first blank (0 without one) and the rest of the
/// line after it, trimmed and cut to TNSAPIEngine::MaxReason.
struct TStatusLine {
  int Code = 0;
  std::string Reason;
};
TStatusLine ParseStatusLine(std::string_view Line);

} // namespace tarvo
