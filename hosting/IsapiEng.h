// The ISAPI adapter: in the library form a web server calls the exported
// entry points below on its own threads, and each extension request runs
// the engine's request cycle over the server's callbacks. Filter
// notifications do not run the request cycle; they go to an event.
//
// Every piece of a request (the control block, the filter context, the
// stream) belongs to the calling thread; the one TIsapiEngine is shared and
// keeps nothing of a request.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "engine/HttpEng.h"
#include "hosting/IsapiTypes.h"

namespace tarvo {

/// GetExtensionVersion: the handler may change the version in place, set
/// the description, or refuse the load with ResultValue false.
using THttpExtensionVersionEvent =
    std::function<void(TObject *Sender, isapi::DWORD &RequestVersion, std::string &RequestDesc, bool &ResultValue)>;
/// HttpFilterProc: ResultValue starts as SF_STATUS_REQ_NEXT_NOTIFICATION.
using THttpFilterProcEvent =
    std::function<void(TObject *Sender, isapi::HTTP_FILTER_CONTEXT *&pfc, isapi::DWORD NotificationType,
                       void *pvNotification, isapi::DWORD &ResultValue)>;
/// GetFilterVersion: the handler sets the notifications it wants in Flags.
using THttpFilterVersionEvent =
    std::function<void(TObject *Sender, isapi::DWORD &ServerFilterVersion, isapi::DWORD &FilterVersion,
                       std::string &FilterDesc, isapi::DWORD &Flags, bool &ResultValue)>;

class TIsapiEngine : public THttpEngine {
public:
  /// Becomes IsapiEngineInstance (unless designed) and clears UnloadAllowed.
  explicit TIsapiEngine(TComponent *AOwner);
  ~TIsapiEngine() override;

  THttpExtensionVersionEvent OnIsapiExtensionVersion;
  THttpFilterProcEvent OnIsapiFilterProc;
  THttpFilterVersionEvent OnIsapiFilterVersion;

  /// "Name: Value" CR LF through WriteClient (Name alone for an empty
  /// Value; a status line goes out with the next line). A Location goes to
  /// the server instead, which sends its own redirect response, status line
  /// included: the engine's status line and everything after it of that
  /// response are not written. Nothing outside an extension request.
  void SendHeaderLine(const std::string &Name, const std::string &Value) override;
  /// The empty line after the header block.
  void EndHeaders() override;
  /// IsapiServerVariable(Name).
  std::string GetNativeVariable(const std::string &Name) override;
  /// In an extension request the engine's lookup; in a filter notification
  /// the server's variable directly. On a thread serving neither (a request
  /// of another adapter of this library) the engine's lookup of that
  /// thread's request.
  std::string GetServerVariable(const std::string &Name) override;
  /// Ends the extension request (if any) and allows the server to unload.
  void EndRequest() override;
};

/// The server's view of the body and the response of the calling thread's
/// extension request: the pre-read part of the body first, then
/// ReadClient; every write goes to WriteClient.
class TIsapiStream : public TStream {
public:
  /// Copies from lpbData while any is left, then reads the rest with
  /// ReadClient in chunks of at most BodyChunk bytes. Under a Netscape
  /// server (SERVER_SOFTWARE) the pre-read part is not used. Returns the
  /// bytes delivered; -1 when the server failed before any byte.
  std::int64_t Read(void *Buffer, std::int64_t Count) override;
  /// WriteClient; the count the server reports. After a redirect the
  /// bytes are dropped: the server's response is complete.
  std::int64_t Write(const void *Buffer, std::int64_t Count) override;
  /// The stream has no position: 0.
  std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) override;

  /// Bytes of the pre-read body already delivered.
  isapi::DWORD PreReadPosition = 0;

  /// Largest ReadClient request.
  static constexpr isapi::DWORD BodyChunk = 32386;
};

/// The TIsapiEngine, or null.
extern std::atomic<TIsapiEngine *> IsapiEngineInstance;
/// Set once the server has called GetExtensionVersion or GetFilterVersion.
extern std::atomic<bool> IsapiLoaded;
/// What TerminateExtension answers: false until a request has ended.
extern std::atomic<bool> UnloadAllowed;

/// The calling thread's control block or filter context while the server's
/// call that supplied it runs; null otherwise.
isapi::EXTENSION_CONTROL_BLOCK *CurrentExtensionRequest();
isapi::HTTP_FILTER_CONTEXT *CurrentFilterContext();

/// The server's variable Name for the calling thread's extension request or
/// filter notification, trimmed. The buffer starts at VariableStep bytes
/// and grows by that step while the value fills it or the server asks for
/// more. A filter whose server lacks an HTTP_ variable finds it in
/// ALL_HTTP. "" when the server cannot supply it.
std::string IsapiServerVariable(const std::string &Name);
inline constexpr isapi::DWORD VariableStep = 2048;
/// The variable list of the calling thread's extension request: the
/// control block's fields, fifteen server variables, and every header line
/// of ALL_HTTP as NAME=value ("-" read as "_").
std::unique_ptr<TStringList> BuildIsapiVariables();

} // namespace tarvo

// The entry points a web server looks up by name.
TARVO_EXPORT tarvo::isapi::BOOL GetExtensionVersion(tarvo::isapi::HSE_VERSION_INFO *Version);
TARVO_EXPORT tarvo::isapi::DWORD HttpExtensionProc(tarvo::isapi::EXTENSION_CONTROL_BLOCK *ECB);
TARVO_EXPORT tarvo::isapi::BOOL TerminateExtension(tarvo::isapi::DWORD Flags);
TARVO_EXPORT tarvo::isapi::BOOL GetFilterVersion(tarvo::isapi::HTTP_FILTER_VERSION *Version);
TARVO_EXPORT tarvo::isapi::DWORD HttpFilterProc(tarvo::isapi::HTTP_FILTER_CONTEXT *pfc,
                                                tarvo::isapi::DWORD NotificationType, void *Notification);
