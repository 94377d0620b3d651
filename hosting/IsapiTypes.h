// The structures, callbacks and constants of the Internet Server API,
// version 2.0, as a web server hands them to an extension or a filter.
// Declared here from the published interface; the field order and the
// widths are what a server lays out, so nothing may be added or moved.
#pragma once

#include <cstdint>

namespace tarvo::isapi {

using BOOL = int;
using DWORD = std::uint32_t;
using HCONN = void *;

inline constexpr BOOL FALSE_ = 0;
inline constexpr BOOL TRUE_ = 1;

/// Widths of the fixed text fields, terminating zero included.
inline constexpr int HSE_MAX_EXT_DLL_NAME_LEN = 256;
inline constexpr int SF_MAX_FILTER_DESC_LEN = 257;
inline constexpr int HSE_LOG_BUFFER_LEN = 80;

/// Versions: major in the high word, minor in the low word.
inline constexpr DWORD HSE_VERSION_2_0 = 0x00020000;
inline constexpr DWORD HTTP_FILTER_REVISION_2_0 = 0x00020000;

/// Results of HttpExtensionProc.
inline constexpr DWORD HSE_STATUS_SUCCESS = 1;
inline constexpr DWORD HSE_STATUS_SUCCESS_AND_KEEP_CONN = 2;
inline constexpr DWORD HSE_STATUS_PENDING = 3;
inline constexpr DWORD HSE_STATUS_ERROR = 4;

/// Requests of ServerSupportFunction.
inline constexpr DWORD HSE_REQ_SEND_URL_REDIRECT_RESP = 1;
inline constexpr DWORD HSE_REQ_SEND_URL = 2;
inline constexpr DWORD HSE_REQ_SEND_RESPONSE_HEADER = 3;
inline constexpr DWORD HSE_REQ_DONE_WITH_SESSION = 4;

/// Results of HttpFilterProc.
inline constexpr DWORD SF_STATUS_REQ_FINISHED = 0x08000000;
inline constexpr DWORD SF_STATUS_REQ_FINISHED_KEEP_CONN = 0x08000001;
inline constexpr DWORD SF_STATUS_REQ_NEXT_NOTIFICATION = 0x08000002;
inline constexpr DWORD SF_STATUS_REQ_HANDLED_NOTIFICATION = 0x08000003;
inline constexpr DWORD SF_STATUS_REQ_ERROR = 0x08000004;
inline constexpr DWORD SF_STATUS_REQ_READ_NEXT = 0x08000005;

/// Notification flags of a filter (dwFlags of HTTP_FILTER_VERSION).
inline constexpr DWORD SF_NOTIFY_SECURE_PORT = 0x00000001;
inline constexpr DWORD SF_NOTIFY_NONSECURE_PORT = 0x00000002;
inline constexpr DWORD SF_NOTIFY_READ_RAW_DATA = 0x00008000;
inline constexpr DWORD SF_NOTIFY_PREPROC_HEADERS = 0x00004000;
inline constexpr DWORD SF_NOTIFY_AUTHENTICATION = 0x00002000;
inline constexpr DWORD SF_NOTIFY_URL_MAP = 0x00001000;
inline constexpr DWORD SF_NOTIFY_SEND_RAW_DATA = 0x00000400;
inline constexpr DWORD SF_NOTIFY_LOG = 0x00000200;
inline constexpr DWORD SF_NOTIFY_END_OF_NET_SESSION = 0x00000100;

/// Filled by the extension in GetExtensionVersion.
struct HSE_VERSION_INFO {
  DWORD dwExtensionVersion;
  char lpszExtensionDesc[HSE_MAX_EXT_DLL_NAME_LEN];
};

/// One request to an extension. The server owns it and everything it
/// points to; it is valid only during the server's call.
struct EXTENSION_CONTROL_BLOCK {
  DWORD cbSize;
  DWORD dwVersion;
  HCONN ConnID;
  DWORD dwHttpStatusCode;
  char lpszLogData[HSE_LOG_BUFFER_LEN];
  char *lpszMethod;
  char *lpszQueryString;
  char *lpszPathInfo;
  char *lpszPathTranslated;
  DWORD cbTotalBytes; ///< the whole body's length
  DWORD cbAvailable;  ///< bytes of it already read into lpbData
  unsigned char *lpbData;
  char *lpszContentType;

  /// Copies the variable's value, zero-terminated, into Buffer; *Size is
  /// the buffer's size on entry and the length written (with the zero) on
  /// success.
  BOOL (*GetServerVariable)(HCONN ConnID, char *VariableName, void *Buffer, DWORD *Size);
  /// Sends *Bytes bytes; *Bytes is the count sent on return.
  BOOL (*WriteClient)(HCONN ConnID, void *Buffer, DWORD *Bytes, DWORD Reserved);
  /// Reads up to *Size body bytes; *Size is the count read on return.
  BOOL (*ReadClient)(HCONN ConnID, void *Buffer, DWORD *Size);
  BOOL (*ServerSupportFunction)(HCONN ConnID, DWORD Request, void *Buffer, DWORD *Size, DWORD *DataType);
};

/// Exchanged in GetFilterVersion.
struct HTTP_FILTER_VERSION {
  DWORD dwServerFilterVersion;
  DWORD dwFilterVersion;
  char lpszFilterDesc[SF_MAX_FILTER_DESC_LEN];
  DWORD dwFlags;
};

/// The context of one filter notification.
struct HTTP_FILTER_CONTEXT {
  DWORD cbSize;
  DWORD Revision;
  void *ServerContext;
  DWORD ulReserved;
  BOOL fIsSecurePort;
  void *pFilterContext;

  BOOL (*GetServerVariable)(HTTP_FILTER_CONTEXT *pfc, char *VariableName, void *Buffer, DWORD *Size);
  BOOL (*AddResponseHeaders)(HTTP_FILTER_CONTEXT *pfc, char *Headers, DWORD Reserved);
  BOOL (*WriteClient)(HTTP_FILTER_CONTEXT *pfc, void *Buffer, DWORD *Bytes, DWORD Reserved);
  void *(*AllocMem)(HTTP_FILTER_CONTEXT *pfc, DWORD Size, DWORD Reserved);
  BOOL (*ServerSupportFunction)(HTTP_FILTER_CONTEXT *pfc, DWORD Request, void *Data, DWORD Param1, DWORD Param2);
};

/// The entry points' types, for a host that looks them up by name.
using TGetExtensionVersion = BOOL (*)(HSE_VERSION_INFO *Version);
using THttpExtensionProc = DWORD (*)(EXTENSION_CONTROL_BLOCK *ECB);
using TTerminateExtension = BOOL (*)(DWORD Flags);
using TGetFilterVersion = BOOL (*)(HTTP_FILTER_VERSION *Version);
using THttpFilterProc = DWORD (*)(HTTP_FILTER_CONTEXT *pfc, DWORD NotificationType, void *Notification);

} // namespace tarvo::isapi

/// Marks the library's entry points: the only symbols it exports.
#define TARVO_EXPORT extern "C" __attribute__((visibility("default")))
