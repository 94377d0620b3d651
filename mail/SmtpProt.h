// Non-blocking SMTP client and the composition of the messages it sends.
//
// Every operation sends one command (or, for Open and Mail, a fixed series)
// and returns at once; the outcome arrives as OnRequestDone through the
// thread's message loop, and State says when the next operation may start.
// TSmtpCli adds the message body: MailMessage lines and the files of
// EmailFiles attached as base64 parts of a multipart/mixed message.
#pragma once

#include "platform/Classes.h"
#include "platform/WSocket.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarvo {

class TWSocket;
namespace mail {
class TLineChannel;
class TRequestDone;
class TResponseTimer;
template <class TOwner> class TSeriesRunner;
} // namespace mail

/// Misuse of the client (not ready, not connected, bad property values);
/// protocol and network failures are reported through OnRequestDone instead.
class SmtpException : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

enum TSmtpState {
  smtpReady = 0,
  smtpDnsLookup = 1,
  smtpConnecting = 2,
  smtpConnected = 3,
  smtpInternalReady = 4,
  smtpWaitingBanner = 5,
  smtpWaitingResponse = 6,
  smtpAbort = 7,
};

enum TSmtpAuthType {
  smtpAuthNone = 0,
  smtpAuthPlain = 1,
  smtpAuthLogin = 2,
  smtpAuthCramMD5 = 3,
  smtpAuthCramSha1 = 4,
  smtpAuthAutoSelect = 5,
};

enum TSmtpRcptToErrorAction {
  smtpRcptToAbort = 0,
  smtpRcptToRetry = 1,
  smtpRcptToContinue = 2,
};

enum TSmtpRequest {
  smtpConnect = 0,
  smtpHelo = 1,
  smtpMailFrom = 2,
  smtpVrfy = 3,
  smtpRcptTo = 4,
  smtpData = 5,
  smtpQuit = 6,
  smtpRset = 7,
  smtpOpen = 8,
  smtpMail = 9,
  smtpEhlo = 10,
  smtpAuth = 11,
};

enum TSmtpContentType { smtpHtml = 0, smtpPlainText = 1 };

enum TSmtpPriority {
  smtpPriorityNone = 0,
  smtpPriorityHighest = 1,
  smtpPriorityHigh = 2,
  smtpPriorityNormal = 3,
  smtpPriorityLow = 4,
  smtpPriorityLowest = 5,
};

enum TSmtpShareMode {
  smtpShareCompat = 0,
  smtpShareExclusive = 1,
  smtpShareDenyWrite = 2,
  smtpShareDenyRead = 3,
  smtpShareDenyNone = 4,
};

enum TSmtpBeforeOpenFileAction {
  smtpBeforeOpenFileNone = 0,
  smtpBeforeOpenFileNext = 1,
  smtpBeforeOpenFileAbort = 2,
};

enum TSmtpAfterOpenFileAction {
  smtpAfterOpenFileNone = 0,
  smtpAfterOpenFileNext = 1,
  smtpAfterOpenFileRetry = 2,
  smtpAfterOpenFileAbort = 3,
};

/// The request-done code of a server that did not answer within the
/// response limit (SetResponseTimeout).
inline constexpr std::uint16_t SmtpTimedOut = 10060;

using TSmtpDisplay = std::function<void(TObject *Sender, const std::string &Msg)>;
using TSmtpRequestDone = std::function<void(TObject *Sender, TSmtpRequest RqType, std::uint16_t ErrorCode)>;
using TSmtpRcptToErrorEvent =
    std::function<void(TObject *Sender, std::uint16_t ErrorCode, int RcptNameIdx, TSmtpRcptToErrorAction &Action)>;
using TSmtpSessionEvent = std::function<void(TObject *Sender, std::uint16_t ErrCode)>;
/// MsgLine is a buffer of MaxLen + 1 bytes to fill with one zero-terminated
/// line; More false says there are no more lines (MsgLine is then ignored).
using TSmtpGetDataEvent = std::function<void(TObject *Sender, int LineNum, char *MsgLine, int MaxLen, bool &More)>;
/// Msg holds the zero-terminated header line in a buffer of Size bytes.
using TSmtpHeaderLineEvent = std::function<void(TObject *Sender, char *Msg, int Size)>;
using TSmtpProcessHeaderEvent = std::function<void(TObject *Sender, TStringList &HdrLines)>;
using TSmtpAttachmentContentType =
    std::function<void(TObject *Sender, int FileNumber, std::string &FileName, std::string &ContentType)>;
using TSmtpAttachHeader =
    std::function<void(TObject *Sender, int FileNumber, const std::string &FileName, TStringList &HdrLines)>;
using TSmtpBeforeFileOpenEvent =
    std::function<void(TObject *Sender, int Idx, const std::string &FileName, TSmtpBeforeOpenFileAction &Action)>;
using TSmtpAfterFileOpenEvent = std::function<void(TObject *Sender, int Idx, const std::string &FileName,
                                                   const std::exception *E, TSmtpAfterOpenFileAction &Action)>;

// ---------------------------------------------------------------------------
// Composition helpers, free so that they can be checked without a socket.

/// The mailbox part of a name as written in FromName or a RcptName line:
/// "Joe <joe@x>" and "\"Joe, Jr\" <joe@x>" give "joe@x", "Joe joe@x" gives
/// "joe@x", a bare "joe@x" is returned unchanged; empty when nothing remains.
std::string AddressOfName(std::string_view Name);

/// Appends the lines of an address-list header: Value is split at every ","
/// and ";" outside double quotes, elements are trimmed, empty ones dropped
/// (and so is one whose opening quote never closes). The first element goes
/// after HeaderName and a space, each further one on a TAB-led line; every
/// line but the last ends with ",". Nothing is added when no element is left.
/// With a Charset, an element "Name <address>" whose name holds bytes of
/// 128 and up has the name written as encoded words in that charset (and
/// its line folded); every other element is written as it is.
void AddAddressListLines(std::string_view HeaderName, std::string_view Value, TStringList &Lines,
                         std::string_view Charset = {});

/// The Date header value of universal time T:
/// "Tue, 1 Dec 2026 09:05:03 GMT" (day of month without a leading zero).
std::string SmtpDateText(std::chrono::system_clock::time_point T);

/// A Message-ID (without the angle brackets) for universal time T:
/// yyyymmddhhnnsszzz "." four 4-digit upper-case hex numbers "@" HostName.
std::string SmtpMessageId(std::chrono::system_clock::time_point T, std::minstd_rand &Random, std::string_view HostName);

/// The X-Mailer header line.
inline constexpr std::string_view SmtpXMailerLine = "X-Mailer: Zeltra SMTP Component V2.48";

/// The numeric code at the start of a reply line (after blanks and an
/// optional sign) and whether the line is a continuation ("250-...").
/// A line without digits gives 0.
int SmtpReplyCode(std::string_view Line, bool &Continues);

// ---------------------------------------------------------------------------

/// The conversation: connecting, greeting, authentication, the envelope and
/// the transmission of the header block and the body lines.
class TCustomSmtpClient : public TComponent {
public:
  explicit TCustomSmtpClient(TComponent *AOwner);
  ~TCustomSmtpClient() override;

  // --- connection and envelope
  std::string Host;
  std::string LocalAddr = "0.0.0.0";
  std::string Port = "smtp";
  std::string SignOn;
  std::string Username;
  std::string Password;
  TSmtpAuthType AuthType = smtpAuthNone;
  /// TLS from the first byte, or STARTTLS after the greeting (EHLO,
  /// STARTTLS, the handshake; the EHLO that follows, and so AUTH, go through
  /// TLS). Either way Connect completes only once the server's certificate
  /// has been verified for Host, and nothing but that EHLO and STARTTLS is
  /// sent in the clear. A failed handshake or verification, or a server
  /// that does not offer STARTTLS, ends Connect (and Open) with the
  /// socket's TLS_E_ code and drops the connection.
  TTlsMode TlsMode = tlsNone;
  /// CA file or folder to verify the server against; empty: the system's.
  std::string CaPath;
  /// How long the server may take to answer, counted from each command's
  /// send (from the start, for Connect). Past it the connection is dropped
  /// and the request ends with 10060 (WSAETIMEDOUT), the reply reading
  /// "500 " and the socket's text for it. Zero, the default: no limit.
  void SetResponseTimeout(std::chrono::milliseconds Value);
  std::string FromName;
  TStringList &RcptName() { return FRcptName; }
  void SetRcptName(const TStringList &Value) { FRcptName.Assign(Value); }
  int Tag = 0;

  // --- header block
  std::string HdrFrom;
  std::string HdrTo;
  std::string HdrCc;
  std::string HdrReplyTo;
  std::string HdrReturnPath;
  std::string HdrSubject;
  std::string HdrSender;
  TSmtpPriority HdrPriority = smtpPriorityNone;
  std::string CharSet = "iso-8859-1";
  bool ConfirmReceipt = false;
  bool OwnHeaders = false;
  /// smtpPlainText from the start; the setter is not called for it.
  TSmtpContentType ContentType() const { return FContentType; }
  virtual void SetContentType(TSmtpContentType Value);
  /// "text/plain" or "text/html".
  const std::string &ContentTypeText() const { return FContentTypeText; }

  TSmtpState State() const { return FState; }
  const std::string &ErrorMessage() const { return FErrorMessage; }
  const std::string &LastResponse() const { return FLastResponse; }
  bool Connected() const { return FConnected; }
  /// Mechanisms announced by the last EHLO reply, upper case, each once.
  const TStringList &AuthTypesSupported() const { return FAuthTypesSupported; }

  TSmtpDisplay OnDisplay;
  TSmtpDisplay OnCommand;
  TSmtpDisplay OnResponse;
  TSmtpRequestDone OnRequestDone;
  TSmtpRcptToErrorEvent OnRcptToError;
  TSmtpSessionEvent OnSessionConnected;
  TSmtpSessionEvent OnSessionClosed;
  TSmtpGetDataEvent OnGetData;
  TSmtpHeaderLineEvent OnHeaderLine;
  TSmtpProcessHeaderEvent OnProcessHeader;
  TNotifyEvent OnStateChange;

  /// Each throws SmtpException on misuse and sends nothing; otherwise the
  /// outcome is one OnRequestDone (0, a reply code or a socket error code).
  virtual void Connect();
  virtual void Helo();
  virtual void Ehlo();
  virtual void Auth();
  virtual void Vrfy();
  virtual void MailFrom();
  virtual void RcptTo();
  virtual void Data();
  virtual void Quit();
  virtual void Rset();
  /// Drops the connection at once; a request in flight ends (426 within
  /// Open or Mail, else 10004).
  virtual void Abort();
  /// Connect then HELO; or, with AuthType set, Connect, EHLO and AUTH. A
  /// refused EHLO ends it with the refusal's code: no HELO, so nothing can
  /// go out without the authentication asked for.
  virtual void Open();
  /// MAIL FROM, RCPT TO for every RcptName line, DATA with the message.
  virtual void Mail();

protected:
  virtual void NotifyDisplay(const std::string &Msg);
  virtual void NotifyCommand(const std::string &Msg);
  virtual void NotifyResponse(const std::string &Msg);
  virtual void NotifyRequestDone(std::uint16_t ErrorCode);
  virtual void NotifyStateChange();
  virtual void NotifyGetData(int LineNum, char *MsgLine, int MaxLen, bool &More);
  virtual void NotifyHeaderLine(char *Msg, int Size);
  virtual void NotifyProcessHeader(TStringList &HdrLines);
  virtual void NotifySessionConnected(std::uint16_t ErrCode);
  virtual void NotifySessionClosed(std::uint16_t ErrCode);
  virtual void SendCommand(const std::string &Cmd);
  /// Delivers the posted request-done notification (through the loop).
  virtual void WindowProc(std::uint16_t ErrorCode);

  /// The composed header block (without its empty line appended when
  /// OwnHeaders is set). Subject and display names that hold bytes of 128
  /// and up are written as RFC 2047 words in CharSet, folded; 7-bit values
  /// as they are. Throws SmtpException when a header line would carry a CR
  /// or LF.
  void ComposeHeaders(TStringList &Lines);
  /// Throws SmtpException when a property that goes into a command or a
  /// header line holds a CR or LF.
  void CheckLineProperties() const;

  void SetState(TSmtpState NewState);
  /// The name for HELO/EHLO: SignOn or the local host name, blanks as "_".
  std::string SignOnName() const;

  std::string FErrorMessage;
  std::string FLastResponse;
  bool FConnected = false;
  TStringList FHdrLines;
  std::minstd_rand FRandom;
  /// The body's Content-Transfer-Encoding for the header block; empty writes
  /// no such line (7-bit text).
  std::string FTransferEncoding;

private:
  using TContinuation = void (TCustomSmtpClient::*)();
  enum TSmtpStep : unsigned {
    stepConnect = 1u << 0,
    stepHelo = 1u << 1,
    stepEhlo = 1u << 2,
    stepAuth = 1u << 3,
    stepVrfy = 1u << 4,
    stepMailFrom = 1u << 5,
    stepRcptTo = 1u << 6,
    stepData = 1u << 7,
    stepQuit = 1u << 8,
  };

  void CheckReady() const;
  void CheckCommand() const;
  void SetError();
  void ExecAsync(TSmtpRequest Kind, const std::string &Cmd, std::initializer_list<int> Accepted, TContinuation Next);
  void StartHighLevel(TSmtpRequest Kind, unsigned Steps);
  void NextStep();
  /// Ends the request in flight with 10060 and drops the connection.
  void ResponseTimedOut();

  // socket events
  void DnsLookupDone(std::uint16_t Error);
  void SessionConnected(std::uint16_t Error);
  void DataAvailable();
  void SessionClosed(std::uint16_t Error);
  void DataSent();
  void TlsDone(std::uint16_t Error);
  void StartTls();
  void StartTlsEhloDone();
  void StartTlsReply();
  /// Ends the connection request with a TLS failure and drops the line.
  void TlsFailed(std::uint16_t Code, const std::string &Text);

  void ProcessLine(const std::string &Line);
  void HandleBanner(const std::string &Line);
  void HandleReply(const std::string &Line);

  // continuations
  void EhloNext();
  void AuthNextPlain();
  void AuthNextLogin();
  void AuthNextLoginUser();
  void AuthNextLoginPass();
  void AuthNextCram();
  void RcptToNext();
  void RcptToDone();
  void DataNext();
  void SendNextDataLine();
  void AuthPlain();
  void AuthLogin();
  void AuthCram(bool Sha1);

  std::unique_ptr<TWSocket> FSocket;
  std::unique_ptr<mail::TLineChannel> FLines;
  std::unique_ptr<mail::TRequestDone> FDone; // expires with the client: posted messages stop
  std::unique_ptr<mail::TSeriesRunner<TCustomSmtpClient>> FSeries;
  /// Made by the first SetResponseTimeout: without one nothing is timed.
  std::unique_ptr<mail::TResponseTimer> FTimer;
  TStringList FRcptName;
  TStringList FAuthTypesSupported;
  TSmtpContentType FContentType = smtpPlainText;
  std::string FContentTypeText = "text/plain";
  TSmtpState FState = smtpReady;
  TContinuation FNext = nullptr;
  int FOkResponses[15] = {};
  int FOkCount = 0;
  TContinuation FDoneAsync = nullptr;
  TSmtpRequest FRequestType = smtpConnect;
  std::uint16_t FRequestResult = 0;
  int FStatusCode = 0;
  bool FESmtpSupported = false;
  std::uint16_t FHighLevelResult = 0;
  bool FHighLevelFlag = false;
  TSmtpAuthType FAuthTypeInUse = smtpAuthNone;
  bool FAutoSelect = false;
  bool FCramSha1 = false;
  int FItemCount = 0;
  int FLineNum = 0;
  int FHdrIndex = 0;
  bool FMoreLines = false;
  bool FSendingData = false;
  bool FCollectAuth = false; // the reply in flight answers EHLO
  bool FQuitSent = false;    // QUIT is done when the server closes
  bool FTlsAgreeing = false; // the plain EHLO and STARTTLS of a connection are in flight
  bool FTlsOffered = false;  // the plain EHLO reply named STARTTLS
  std::uint16_t FLastDoneCode = 0;
  enum TMask { MaskNone, MaskArgument, MaskWhole } FMaskCommand = MaskNone;
};

/// The client that composes the message body: MailMessage lines, lines from
/// OnGetData, and each file of EmailFiles as a base64 part.
class TSmtpCli : public TCustomSmtpClient {
public:
  explicit TSmtpCli(TComponent *AOwner);
  ~TSmtpCli() override;

  TStringList &MailMessage() { return FMailMessage; }
  void SetMailMessage(const TStringList &Value) { FMailMessage.Assign(Value); }
  /// The list object itself may be filled without the checks of
  /// SetEmailFiles.
  TStringList &EmailFiles() { return FEmailFiles; }
  /// Clears the list and adds each trimmed, non-empty line; a file that does
  /// not exist throws SmtpException "File not found '<name>'" (the names
  /// before it stay in the list).
  void SetEmailFiles(const TStringList &Value);
  TSmtpShareMode ShareMode() const;
  void SetShareMode(TSmtpShareMode Value);

  TSmtpAttachmentContentType OnAttachContentType;
  TSmtpAttachHeader OnAttachHeader;
  TSmtpBeforeFileOpenEvent OnBeforeFileOpen;
  TSmtpAfterFileOpenEvent OnAfterFileOpen;

  void Data() override;
  void Abort() override;
  /// Resets the body state and fills the prepared lines (the multipart
  /// preamble and text-part header when files are attached, then the
  /// MailMessage lines). MailMessage lines that hold bytes of 128 and up
  /// make the text quoted-printable, lines from OnGetData included, and the
  /// header says so; the choice is made from MailMessage alone, so text that
  /// only OnGetData supplies goes as it is. With OwnHeaders and no files the
  /// body is left as it is: its headers are the caller's.
  virtual void PrepareEmail();

protected:
  void NotifyGetData(int LineNum, char *MsgLine, int MaxLen, bool &More) override;
  void NotifyHeaderLine(char *Msg, int Size) override;
  virtual void NotifyAttachContentType(int FileNumber, std::string &FileName, std::string &ContentType);
  virtual void NotifyAttachHeader(int FileNumber, const std::string &FileName, TStringList &HdrLines);

  const std::string &Boundary() const { return FMimeBoundary; }

private:
  /// Closes the current file and moves to the next one; after the last,
  /// queues the closing boundary.
  void NextFile();
  void CloseFile();
  // The sources of body lines, in the order NotifyGetData asks them; each
  // true when it gave the line.
  bool TakePreparedLine(char *MsgLine, int Limit);
  /// Queues a line of the text part, quoted-printable when the text is.
  void AddTextLine(std::string_view Line);
  bool TakeSuppliedLine(char *MsgLine, int MaxLen);
  /// Opens the next file under the actions of OnBeforeFileOpen and
  /// OnAfterFileOpen; false when it is skipped, retried later or aborted
  /// (More false then).
  bool OpenAttachment(bool &More);
  /// Queues the part header of the file just opened.
  void StartPart();

  TStringList FMailMessage;
  TStringList FEmailFiles;
  unsigned FShareFlag = fmShareDenyWrite;
  TStringList FBodyLines;
  int FBodyIdx = 0; // next prepared line to give
  std::string FMimeBoundary;
  int FEmailFileIdx = 0;
  bool FFileStarted = false;
  std::unique_ptr<TStream> FEncoding;
  bool FGetDataMore = true;
  int FGetDataLine = 0;
  bool FQuotedPrintable = false; // the text part goes quoted-printable
};

} // namespace tarvo
