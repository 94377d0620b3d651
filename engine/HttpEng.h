// The request engine: one HTTP request handed over by a hosting adapter
// becomes calls of the application's handlers and one buffered response with
// an automatic, WML-aware header.
//
// An adapter derives from THttpEngine, supplies the client's input and output
// streams and the server variables to ExecuteRequest, and writes single
// header lines the way its server wants them (SendHeaderLine, EndHeaders).
// Everything else happens here, the same for every adapter.
//
// The request being served lives in a thread-local request context, so the
// free routines (WriteOutput, ServerVariable, FormVariable, ...) act on the
// calling thread's request without a parameter.
//
// Failures are exceptions derived from std::exception. The engine's guards
// that drop errors catch only those: anything else passes through them as
// the real end of the process would (tests make Application().OnEndProcess
// throw such a value to observe that the process would have ended).
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/VelkorConst.h"
#include "platform/Classes.h"
#include "platform/SysUtils.h"

namespace tarvo {

class THttpEngine;

/// A failure the engine reports itself (refused methods, size limit, misuse).
class EHttpEngineError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

/// Messages of the refusals of ReadRequestInput, used byte for byte.
inline constexpr std::string_view MsgContentTooLong = "Content length exceeds allowed limit";
inline constexpr std::string_view MsgGetNotAllowed = "Method not allowed (GET)";
inline constexpr std::string_view MsgPostNotAllowed = "Method not allowed (POST)";
inline constexpr std::string_view MsgPutNotAllowed = "Method not allowed (PUT)";
inline constexpr std::string_view MsgNoSession = "No Session started";

enum class TCGIMode { NormalMode, ServerMode, ServerThreadMode };
enum class TDebugMode { NoDebug, DebugException, DebugAlways };
enum class TSessionType { sPrivateCookie, sPrivateAuth, sGlobal };
enum class TSessionVisibility { ThisApplication, AllApplications };
using enum TCGIMode;
using enum TDebugMode;
using enum TSessionType;
using enum TSessionVisibility;

/// The text of the exception E holds, as a log line names it: its what(),
/// or "unknown exception" for one that is no std::exception.
std::string MessageOf(const std::exception_ptr &E);

using TExecRequestEvent = std::function<void(TObject *Sender)>;
using TFirstExecRequestEvent = TExecRequestEvent;
using TLastExecRequestEvent = TExecRequestEvent;
using TPrepareRequestEvent = TExecRequestEvent;
using TRequestErrorEvent = std::function<void(TObject *Sender, const std::exception &ErrorReason)>;
using TRemoveSessionObjectEvent = std::function<void(TObject *Sender, const std::string &ClassName, TObject *Value)>;
/// Raised for each file part of an upload: the handler sets OutStream to
/// where the bytes go (nil skips them) and FreeOutStream when the upload may
/// free it; CancelUpload stops the parse.
using TUploadPrepareFileEvent = std::function<void(TObject *Sender, TStringList &ContentInfo, TStream *&OutStream,
                                                   bool &FreeOutStream, bool &CancelUpload)>;
/// Raised just before the final SendResponse with the pending header list
/// and the output buffer.
using TBeforeSendEvent = std::function<void(TObject *Sender, TStringList &Headers, TMemoryStream &Body)>;

/// Session settings. Stored, forwarded to the current engine and copied to
/// adapters; no request of this system opens a session. All-applications
/// visibility needs file-based sessions, so the two settings are coupled.
class TSessionProperties : public TPersistent {
public:
  TSessionProperties();

  const std::string &SessionName() const { return FSessionName; }
  TSessionType SessionType() const { return FSessionType; }
  bool FileBased() const { return FFileBased; }
  TSessionVisibility Visibility() const { return FVisibility; }
  const std::string &EncryptionKey() const { return FEncryptionKey; }

  void SetSessionName(const std::string &Value);
  void SetSessionType(TSessionType Value);
  /// False while Visibility is AllApplications also sets ThisApplication.
  void SetFileBased(bool Value);
  /// AllApplications while not FileBased also sets FileBased.
  void SetVisibility(TSessionVisibility Value);
  void SetEncryptionKey(const std::string &Value);

private:
  /// The current engine's session settings when they are not these.
  TSessionProperties *Forward() const;

  std::string FSessionName = "Default";
  TSessionType FSessionType = sPrivateCookie;
  bool FFileBased = true;
  TSessionVisibility FVisibility = AllApplications;
  std::string FEncryptionKey;
};

/// Which request kinds are accepted: Get admits GET requests and the query
/// string, Post url-encoded POST bodies, Put multipart/form-data uploads.
class TAllowedMethods : public TPersistent {
public:
  bool Get() const { return FGet; }
  bool Post() const { return FPost; }
  bool Put() const { return FPut; }
  void SetGet(bool Value);
  void SetPost(bool Value);
  void SetPut(bool Value);

private:
  TAllowedMethods *Forward() const;

  bool FGet = true;
  bool FPost = true;
  bool FPut = false;
};

/// The session object of a request. No request of this system opens one.
class TRequestSession : public TObject {};

/// The calling thread's request. ExecuteRequest sets it up, FinishRequest
/// frees what it holds; outside a request every member is empty, so writes
/// and log lines find no buffer and do nothing.
struct TRequestContext {
  TStream *ClientInput = nullptr;                ///< request body source
  TStream *ClientOutput = nullptr;               ///< header lines (by the adapter) and body
  std::unique_ptr<TMemoryStream> DebugInputCopy; ///< every body byte read, in debug modes
  std::unique_ptr<TMemoryStream> DebugUserLog;   ///< every log line of the request, in debug modes
  std::unique_ptr<TStringList> ServerVariables;  ///< Name=Value lines from the adapter
  std::unique_ptr<TStringList> FormVariables;    ///< sorted Name=Value lines, one per field
  std::unique_ptr<TStringList> UploadTempFiles;  ///< files deleted when the request ends
  std::unique_ptr<TMemoryStream> OutputBuffer;   ///< response body not yet sent
  std::unique_ptr<TStringList> PendingHeaders;   ///< Name=Value lines not yet sent, in order
  bool HeadersSent = false;                      ///< the header block has been ended
  bool BodySent = false;                         ///< body bytes have gone to ClientOutput
  bool DumpActive = false;                       ///< the response is a plain-text debug dump
  std::unique_ptr<TRequestSession> RequestSession;

  std::unique_ptr<TStream> OwnedInput;  ///< owner of ClientInput when it is its own stream
  std::unique_ptr<TStream> OwnedOutput; ///< owner of ClientOutput
  std::vector<std::string> LogSecrets;  ///< texts every log line of the request masks
};

/// The calling thread's request context.
TRequestContext &Request();
/// The calling thread's request number, written on every log line: a random
/// number from 0 to 9999 drawn per request (and once per thread for lines
/// written outside a request).
int RequestId();

/// Process-wide count of the requests started.
int RequestCount();

/// The engine that serves requests (the one created or executed last), or nil.
THttpEngine *CurrentEngine();
void SetCurrentEngine(THttpEngine *Engine);

class THttpEngine : public TComponent {
public:
  /// Makes this engine current (unless its owner is being designed) and
  /// installs its handler of exceptions that reach the message loop.
  explicit THttpEngine(TComponent *AOwner);
  ~THttpEngine() override;

  // ---- entry for adapters

  /// Runs one request on the calling thread: sets up the request context,
  /// reads the input into form fields, raises the handlers, and (except in a
  /// console program) finishes the request. Takes ownership of all three.
  void ExecuteRequest(std::unique_ptr<TStream> Input, std::unique_ptr<TStream> Output,
                      std::unique_ptr<TStringList> Variables);
  /// The same for an adapter whose client connection is one stream both ways.
  void ExecuteRequest(std::unique_ptr<TStream> InputOutput, std::unique_ptr<TStringList> Variables);

  /// Writes one header line to the client. An empty Value means Name is the
  /// whole line (a status line such as "HTTP/1.1 200 OK"). The engine has
  /// already dropped any CR and LF from Name and Value.
  virtual void SendHeaderLine(const std::string &Name, const std::string &Value) = 0;
  /// Ends the header block (CGI: an empty line).
  virtual void EndHeaders() = 0;
  /// Hook called right after the request context is set up.
  virtual void InitRequest() {}
  /// The adapter's own lookup of a server variable that is neither in the
  /// variable list nor an alias; "" here.
  virtual std::string GetNativeVariable(const std::string &Name);
  /// Ends a request: sends the response and frees the request context. Every
  /// error inside is dropped; a second call sends and frees nothing.
  virtual void FinishRequest();

  /// CGI-style adapters answer true: the engine then sends an error page at
  /// once and ends the process in NormalMode, and TerminateRequest finishes
  /// the request when CGIAutoTerminate() is false.
  virtual bool IsCGIEngine() const { return false; }
  /// Whether a CGI-style adapter ends its process once its request is
  /// finished; asked only where IsCGIEngine() is true.
  virtual bool CGIAutoTerminate() const { return true; }

  // ---- typed readers of single server variables (GetServerVariable)
  virtual std::string GetServerSoftware();
  virtual std::string GetGatewayInterface();
  virtual std::string GetServerProtocol();
  virtual std::string GetServerPort();
  /// True when SERVER_PORT_SECURE is exactly "1".
  virtual bool GetServerPortSecure();
  virtual std::string GetRequestMethod();
  virtual std::string GetPathInfo();
  virtual std::string GetPathTranslated();
  virtual std::string GetScriptName();
  virtual std::string GetQueryString();
  virtual std::string GetRemoteHost();
  virtual std::string GetRemoteAddr();
  virtual std::string GetAuthType();
  virtual std::string GetRemoteUser();
  virtual std::string GetRemoteIdent();
  virtual std::string GetContentType();
  /// CONTENT_LENGTH as ParseContentLength reads it.
  virtual std::int64_t GetContentLength();
  virtual std::string GetURL();
  virtual std::string GetUserAgent();
  virtual std::string GetHttpCookie();
  virtual std::string GetHttpReferer();
  virtual std::string GetExecutablePath();

  // ---- events (each setter stores, then forwards to the current engine)
  const TBeforeSendEvent &OnBeforeSend() const { return FOnBeforeSend; }
  const TExecRequestEvent &OnExecRequest() const { return FOnExecRequest; }
  const TFirstExecRequestEvent &OnFirstExecRequest() const { return FOnFirstExecRequest; }
  const TLastExecRequestEvent &OnLastExecRequest() const { return FOnLastExecRequest; }
  const TPrepareRequestEvent &OnPrepareRequest() const { return FOnPrepareRequest; }
  const TRequestErrorEvent &OnRequestError() const { return FOnRequestError; }
  const TUploadPrepareFileEvent &OnUploadPrepareFile() const { return FOnUploadPrepareFile; }
  const TRemoveSessionObjectEvent &OnRemoveSessionObject() const { return FOnRemoveSessionObject; }
  virtual void SetOnBeforeSend(TBeforeSendEvent Value);
  virtual void SetOnExecRequest(TExecRequestEvent Value);
  virtual void SetOnFirstExecRequest(TFirstExecRequestEvent Value);
  virtual void SetOnLastExecRequest(TLastExecRequestEvent Value);
  virtual void SetOnPrepareRequest(TPrepareRequestEvent Value);
  virtual void SetOnRequestError(TRequestErrorEvent Value);
  virtual void SetOnUploadPrepareFile(TUploadPrepareFileEvent Value);
  virtual void SetOnRemoveSessionObject(TRemoveSessionObjectEvent Value);

  // ---- properties (each setter stores, then forwards to the current engine)
  const std::string &AutoContentType() const { return FAutoContentType; }
  bool AutoHttpHeader() const { return FAutoHttpHeader; }
  bool AutoReadInput() const { return FAutoReadInput; }
  bool TrimFormValues() const { return FTrimFormValues; }
  /// Above 0: the largest CONTENT_LENGTH accepted.
  int AutoReadLimit() const { return FAutoReadLimit; }
  /// Silence on the client input after which reading a body gives up (a
  /// body of 2048 bytes or less) or the watchdog ends the process (a larger
  /// one, in a program); 0 waits without limit.
  std::chrono::milliseconds InputTimeout() const { return FInputTimeout; }
  TCGIMode CGIMode() const { return FCGIMode; }
  TDebugMode DebugMode() const { return FDebugMode; }
  bool NoCache() const { return FNoCache; }
  const std::string &TempDir() const { return FTempDir; }
  /// The character set named in the automatic content types of pages and
  /// error pages ("text/html; charset=..."); none when empty.
  const std::string &ResponseCharset() const { return FResponseCharset; }
  const std::string &SessionName() const { return FCGISession.SessionName(); }
  /// Output is always buffered; the setting only exists to be set.
  bool BufferedOutput() const { return true; }
  const std::string &Version() const { return FVersion; }
  /// Version is read-only; writing it changes nothing.
  void SetVersion(const std::string &) {}
  virtual void SetAutoContentType(const std::string &Value);
  virtual void SetAutoHttpHeader(bool Value);
  virtual void SetAutoReadInput(bool Value);
  virtual void SetTrimFormValues(bool Value);
  virtual void SetAutoReadLimit(int Value);
  virtual void SetInputTimeout(std::chrono::milliseconds Value);
  virtual void SetCGIMode(TCGIMode Value);
  virtual void SetDebugMode(TDebugMode Value);
  virtual void SetNoCache(bool Value);
  virtual void SetTempDir(const std::string &Value);
  virtual void SetResponseCharset(const std::string &Value);
  virtual void SetSessionName(const std::string &Value);
  virtual void SetBufferedOutput(bool Value);

  TSessionProperties &CGISession() { return FCGISession; }
  const TSessionProperties &CGISession() const { return FCGISession; }
  TAllowedMethods &AllowedMethods() { return FAllowedMethods; }
  const TAllowedMethods &AllowedMethods() const { return FAllowedMethods; }

  /// Hook for the console forms of the CGI adapters; empty here.
  virtual void RunConsoleRequest() {}

  // ---- response
  /// Emits the automatic header (status line, content type, no-cache lines),
  /// the pending headers, the WML prolog, the debug dump and the buffered
  /// body. May run several times per request; after the first, no automatic
  /// header follows.
  virtual void SendResponse();
  /// Empties the pending headers and the output buffer.
  virtual void ClearResponse();
  /// Appends the pending header line Name=Value; a status line is added as
  /// Name with an empty Value. Duplicates stay, in order.
  virtual void AddHeader(const std::string &Name, const std::string &Value);
  /// Content-Type (chosen from FileName's extension when ContentType is
  /// blank), Content-Transfer-Encoding 8bit and Content-Disposition.
  virtual void SetDownloadHeaders(const std::string &ContentType, const std::string &FileName);
  /// Append to the calling thread's output buffer; nothing outside a request.
  virtual void WriteText(std::string_view Text);
  virtual void WriteLine(std::string_view Text);
  /// Appends the rest of Stream in steps of 1032 bytes. When the stream is
  /// larger than 50000 bytes each step is sent at once (no content length).
  virtual void WriteStream(TStream &Stream);
  virtual void WriteBuffer(const void *Buffer, std::int64_t Count);

  /// Temporary redirect ("302 Moved Temporarily" and Location), or with
  /// UseMetaRefresh a page that refreshes itself to URL. Drops the body
  /// written so far; pending headers stay.
  void Redirect(const std::string &URL, bool UseMetaRefresh);
  /// Writes the META refresh element for URL after Delay seconds.
  void WriteMetaRefresh(const std::string &URL, int Delay);

  // ---- request side
  /// Reads up to Count body bytes; returns the count received, or a negative
  /// value when the input failed before any byte (-1 without input). Arms
  /// the input watchdog for bodies above 2048 bytes in a program.
  virtual std::int64_t ReadClient(void *Buffer, std::int64_t Count);
  /// Server variable by forgiving name (upper-cased, "-" and blanks read as
  /// "_"), then its aliases, then GetNativeVariable.
  virtual std::string GetServerVariable(const std::string &Name);
  /// Form field by name ignoring case, trimmed when TrimFormValues; Default
  /// when empty or outside a request.
  virtual std::string GetFormVariable(const std::string &Name, const std::string &Default);
  /// Calls TerminateRequest (adapters override it).
  virtual void EndRequest();
  /// The names of the form fields, in the order of the field list.
  virtual std::unique_ptr<TStringList> GetFormVariableNames();

  TStringList *FormVariableList();
  TStringList *ServerVariableList();

  /// The handler of file parts when OnUploadPrepareFile is not assigned: a
  /// new file "zn<N>.tmp" in TempDir (taken relative to the program's
  /// folder, created owner-only, 0700, when missing), made exclusively
  /// (never an existing file or a link) and readable by this user only. Adds
  /// the fields <name>_FILENAME (its path) and <name>_CONTENT_TYPE; the file
  /// is deleted when the request finishes. Raises EStreamError when it cannot be made.
  void SaveUploadedFile(TObject *Sender, TStringList &ContentInfo, TStream *&OutStream, bool &FreeOutStream,
                        bool &CancelUpload);

  /// Parses the query string and the body into List; raises the refusals
  /// (Msg...) for a body above AutoReadLimit or a method not allowed. The
  /// body's length is the larger of CONTENT_LENGTH and, for an input in
  /// memory or in a file, what is left of it: that is what would be read.
  /// Adapters whose input may hold more than they can say extend it.
  virtual void ReadRequestInput(TStringList &List);

  /// True when HTTP_ACCEPT names "text/vnd.wap.wml" (case-sensitive).
  bool IsWapBrowser();
  /// True when the first 512 bytes of the output (up to a zero byte) hold
  /// "<wml>" (case-sensitive).
  bool OutputIsWml();

  /// Error handling of an exception that escaped the handlers: starts the
  /// debug dump in a debug mode, then ReportException.
  void HandleRequestException(const std::exception &E);
  /// Logs the exception and replaces the response by the WML error card (or
  /// the HTML error page), or adds it to the dump.
  void ReportException(const std::exception &E);

protected:
  /// Sends a header line through SendHeaderLine, or shows it as text at the
  /// top of the page while a debug dump is active. Drops CR and LF.
  void EmitHeaderLine(const std::string &Name, const std::string &Value);
  /// Sends and removes every pending header, then ends the header block.
  void SendPendingHeaders();
  /// Sends the plain-text header of a debug dump and shows every later
  /// header line as page text.
  void BeginDebugDump();

private:
  /// Steps of a request inside its exception guard.
  void RunRequest();
  /// Adds content-length and "Connection: Keep-Alive" when the body is
  /// known now and nobody set a length.
  void AddAutomaticContentLength();
  /// Whether SendResponse will write the WML prolog before the body.
  bool WillPrependProlog();
  void AppendDumpSections();
  /// Type with "; charset=" and ResponseCharset after it when one is set.
  std::string WithCharset(std::string_view Type) const;
  /// Parses a multipart body into List with the upload unit (HFileUp), file
  /// parts going to OnUploadPrepareFile or else to SaveUploadedFile.
  void ReadMultipartBody(TStringList &List);
  /// Reads body bytes into Sink until Count arrived, the input ends or fails.
  std::int64_t ReadClientTo(std::int64_t Count, const std::function<void(const char *, std::int64_t)> &Sink);

  TSessionProperties FCGISession;
  TAllowedMethods FAllowedMethods;
  std::string FAutoContentType = "text/html";
  bool FAutoReadInput = true;
  int FAutoReadLimit = 0;
  std::chrono::milliseconds FInputTimeout = DefaultInputTimeout;
  bool FAutoHttpHeader = true;
  bool FTrimFormValues = true;
  TCGIMode FCGIMode = NormalMode;
  TDebugMode FDebugMode = NoDebug;
  bool FNoCache = false;
  std::string FTempDir = "Temp";
  std::string FResponseCharset;
  std::string FVersion = "5.6.0";

  TBeforeSendEvent FOnBeforeSend;
  TExecRequestEvent FOnExecRequest;
  TFirstExecRequestEvent FOnFirstExecRequest;
  TLastExecRequestEvent FOnLastExecRequest;
  TPrepareRequestEvent FOnPrepareRequest;
  TRequestErrorEvent FOnRequestError;
  TUploadPrepareFileEvent FOnUploadPrepareFile;
  TRemoveSessionObjectEvent FOnRemoveSessionObject;
};

// ---- free routines acting on the calling thread's request

/// WriteText of the current engine; nothing for an empty text.
void WriteOutput(std::string_view Text);
/// WriteOutput(Text + CR LF).
void WriteOutputLine(std::string_view Text);
/// GetServerVariable of the current engine; "" without one.
std::string ServerVariable(const std::string &Name);
/// GetFormVariable of the current engine; "" (not Default) without one.
std::string FormVariable(const std::string &Name, const std::string &Default = "");
/// GetScriptName of the current engine, or "".
std::string ScriptName();
/// ReadClient of the current engine; -1 without one.
std::int64_t ReadClientInput(void *Buffer, std::int64_t Count);
/// Redirect of the current engine.
void RedirectTo(const std::string &URL, bool UseMetaRefresh = false);
/// Raises MsgNoSession when the request has no session (always, here).
void CheckSessionStarted();
/// Sends what is pending, stops the input watchdog, closes the session and,
/// in a program, ends the process through Application().EndProcess(0).
void TerminateRequest();

/// Parses the url-encoded Text (which ends with "&") into List: each pair
/// with a non-empty name becomes Name=Value; a name given again keeps its
/// old values, joined by CR LF before the new one.
void ParseUrlEncoded(TStringList &List, std::string_view Text);
/// A body length as CONTENT_LENGTH gives it: decimal digits, perhaps after
/// a "+". Empty, negative or anything else is 0, no body; digits beyond what
/// 64 bits hold are the largest length, above every read limit.
std::int64_t ParseContentLength(std::string_view Text);
/// "+" is a blank; "%" and two hex digits are a byte; any other "%" stays.
std::string UrlDecode(std::string_view Text);
/// User name and password of a Basic authorization value; both empty when
/// the decoded text has no ":".
struct TBasicAuth {
  std::string User;
  std::string Password;
};
TBasicAuth DecodeBasicAuth(std::string_view Value);

// ---- utilities and the request log

/// Appends one line (local date and time, ",  ", RequestId, " : ", Text) to
/// <program>.Log in CGI_LOG_DIR, else in ./log beside the program, else in
/// the program's folder. Never raises; a line that cannot be written is lost.
void WriteLog(std::string_view Text);
/// The folder WriteLog writes to (ending with "/"), created when missing.
std::string LogFolder();
/// Every later log line of the calling thread's request shows Secret (a
/// password, say, that a server may echo) as "****" wherever it occurs; an
/// empty Secret is ignored. Forgotten when the request ends.
void AddLogSecret(std::string_view Secret);
/// Text with the calling thread's request secrets masked, as WriteLog
/// writes it; the longest secret is masked first.
std::string MaskLogSecrets(std::string_view Text);

/// A blank becomes "+"; ".", "/", "\\", digits and ASCII letters stay; every
/// other byte becomes "%" and two upper-case hex digits.
std::string UrlEncode(std::string_view Text);
/// '"', '&', '<', '>' and bytes 160-255 become "&#N;".
std::string HtmlEncode(std::string_view Text);
/// RFC 1123 date of moment T in GMT, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate(TClock::time_point T);
/// Environment variable, "" when unset; a SERVER_SOFTWARE that contains
/// "ZB" reads as empty.
std::string GetEnvVar(const std::string &Name);
/// Full path of the program (of the library in the library form).
std::string ModuleFileName();

/// What FindFile found.
struct TSearchRec {
  std::string Name;
  std::int64_t Size = 0;
  int Attr = 0;
  TFileTime Time{};
};
inline constexpr int faDirectory = 16;
/// 0 when Path exists (as a folder, when Attributes holds faDirectory) and
/// Rec describes it; non-zero otherwise. Never raises.
int FindFile(const std::string &Path, int Attributes, TSearchRec &Rec);
/// Trims blanks and control characters, folds "/./" and doubled "/" (a
/// leading pair stays), and ends a non-empty path with "/".
std::string NormalizeDir(std::string_view Path);
/// Prefixes a path with the system drive; paths here need none.
std::string AddSystemDrive(std::string_view Path);
/// Every Old in Text becomes New.
std::string ReplaceChar(char Old, char New, std::string_view Text);
/// A new list holding the lines of Text.
std::unique_ptr<TStringList> TextToStringList(std::string_view Text);

/// The engine's critical section. EnterLock and LeaveLock do nothing for nil.
using TLock = std::recursive_mutex;
std::unique_ptr<TLock> NewLock();
void EnterLock(TLock *Lock);
void LeaveLock(TLock *Lock);
void FreeLock(std::unique_ptr<TLock> &Lock);

} // namespace tarvo
