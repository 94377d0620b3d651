// Non-blocking POP3 client. Every operation sends one command (Open a fixed
// series) and returns at once; the outcome arrives as OnRequestDone, raised
// from the thread's message loop, while State tells when the next operation
// may start. Misuse throws Pop3Exception; protocol and network failures end
// the request with an error code (500 for a negative reply, the Windows
// Sockets code for a transport failure, 10004 for a closed connection).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/Classes.h"
#include "platform/WSocket.h"

namespace tarvo {

class TMessageLoop;
namespace mail {
class TLineChannel;
struct TLine;
class TRequestDone;
class TResponseTimer;
template <class TOwner> class TSeriesRunner;
} // namespace mail

enum TPop3ProtocolState { pop3Disconnected = 0, pop3WaitingUser = 1, pop3WaitingPass = 2, pop3Transaction = 3 };

enum TPop3AuthType { popAuthNone = 0, popAuthLogin = 1, popAuthCramMD5 = 2, popAuthCramSHA1 = 3 };

/// Busy state: operations may start only in pop3Ready (or, for the inner
/// steps of a series, pop3InternalReady).
enum TPop3State {
  pop3Ready = 0,
  pop3DnsLookup = 1,
  pop3Connecting = 2,
  pop3Connected = 3,
  pop3InternalReady = 4,
  pop3WaitingBanner = 5,
  pop3WaitingResponse = 6,
  pop3Abort = 7
};

/// The kind of request OnRequestDone reports.
enum TPop3Request {
  pop3Connect = 0,
  pop3User = 1,
  pop3Pass = 2,
  pop3RPop = 3,
  pop3Quit = 4,
  pop3Stat = 5,
  pop3List = 6,
  pop3Retr = 7,
  pop3Top = 8,
  pop3Dele = 9,
  pop3Noop = 10,
  pop3Last = 11,
  pop3RSet = 12,
  pop3Uidl = 13,
  pop3APop = 14,
  pop3Open = 15,
  pop3Auth = 16
};

/// Request-done codes of the client's own (the socket's error codes come
/// as they are): a negative reply, a connection closed in the middle, no
/// answer within ResponseTimeout, a reply past SetReplyLimits.
inline constexpr std::uint16_t Pop3Refused = 500;
inline constexpr std::uint16_t Pop3Closed = 10004;
inline constexpr std::uint16_t Pop3TimedOut = 10060;
inline constexpr std::uint16_t Pop3TooLong = 10055;

using TPop3Display = std::function<void(TObject *Sender, const std::string &Msg)>;
using TPop3RequestDone = std::function<void(TObject *Sender, TPop3Request RqType, std::uint16_t Error)>;
using TPop3SessionEvent = std::function<void(TObject *Sender, std::uint16_t ErrCode)>;

/// Misuse of the client: not ready, not connected, a command invalid in the
/// current protocol state, or a property that would break the command line.
class Pop3Exception : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class TCustomPop3Cli : public TComponent {
public:
  explicit TCustomPop3Cli(TComponent *AOwner);
  ~TCustomPop3Cli() override;

  /// Id of the posted request-done notification handled by WindowProc.
  static constexpr unsigned WM_POP3_REQUEST_DONE = 0x0400 + 1;

  /// The hidden message target: raises OnRequestDone for a posted
  /// request-done notification (WParam is the error code); other messages
  /// are ignored.
  virtual void WindowProc(unsigned Msg, std::uintptr_t WParam);
  virtual void NotifySessionConnected(std::uint16_t ErrCode);
  virtual void NotifyResponse(const std::string &Msg);
  virtual void NotifyStateChange();
  /// Ends the current request (or step of a series) with Error.
  virtual void NotifyRequestDone(std::uint16_t Error);

  /// Looks up Host, connects to Port and waits for the greeting; request-done
  /// (kind pop3Connect) with 0 once a "+" greeting came. Throws when not
  /// ready or already connected, or when the lookup cannot start.
  virtual void Connect();
  /// Connect, USER, PASS as one request of kind pop3Open, ending with the
  /// first failing step's code. Throws when connected or not ready, or when
  /// UserName or PassWord holds CR or LF.
  virtual void Open();
  /// Logs in by AuthType: none (USER only), LOGIN or CRAM-MD5 exchanges.
  /// CRAM-SHA1 is refused with std::runtime_error.
  virtual void Auth();
  /// "USER " + trimmed UserName.
  virtual void User();
  /// "PASS " + trimmed PassWord (traced as asterisks).
  virtual void Pass();
  /// "RPOP " + trimmed PassWord (traced as asterisks).
  virtual void RPop();
  /// "APOP " + trimmed UserName + " " + MD5 hex of the greeting's timestamp
  /// and PassWord; throws when the greeting had no timestamp.
  virtual void APop();
  /// "QUIT"; completes with 0 once the reply came and the server closed (at
  /// once when not connected).
  virtual void Quit();
  /// "STAT": MsgCount and MsgSize.
  virtual void Stat();
  /// "LIST" (lines through OnListLine) or "LIST n" (MsgNum and MsgSize).
  virtual void List();
  /// "RETR n": lines through OnMessageLine, headers captured.
  virtual void Retr();
  /// "TOP n l"; throws for a negative MsgLines.
  virtual void Top();
  virtual void Dele();
  virtual void Noop();
  /// "LAST": MsgNum and MsgSize.
  virtual void Last();
  virtual void RSet();
  /// "UIDL" (lines through OnUidlLine) or "UIDL n" (MsgNum and MsgUidl).
  virtual void Uidl();
  /// Drops the connection at once; a running request ends through
  /// request-done (an Open with 426).
  virtual void Abort();

  // Settings.
  const std::string &Host() const { return FHost; }
  void SetHost(std::string Value) { FHost = std::move(Value); }
  const std::string &LocalAddr() const { return FLocalAddr; }
  void SetLocalAddr(std::string Value) { FLocalAddr = std::move(Value); }
  const std::string &Port() const { return FPort; }
  void SetPort(std::string Value) { FPort = std::move(Value); }
  const std::string &UserName() const { return FUserName; }
  void SetUserName(std::string Value) { FUserName = std::move(Value); }
  const std::string &PassWord() const { return FPassWord; }
  void SetPassWord(std::string Value) { FPassWord = std::move(Value); }
  TPop3AuthType AuthType() const { return FAuthType; }
  void SetAuthType(TPop3AuthType Value) { FAuthType = Value; }
  int MsgLines() const { return FMsgLines; }
  void SetMsgLines(int Value) { FMsgLines = Value; }
  int MsgNum() const { return FMsgNum; }
  void SetMsgNum(int Value) { FMsgNum = Value; }
  int Tag() const { return FTag; }
  void SetTag(int Value) { FTag = Value; }
  /// TLS from the first byte, or STLS right after the greeting; either way
  /// Connect completes only once the server's certificate has been
  /// verified for Host, and no command but STLS is ever sent in the clear.
  /// A failed handshake or verification, or a server that refuses STLS,
  /// ends Connect (and Open) with the socket's TLS_E_ code and drops the
  /// connection.
  TTlsMode TlsMode() const { return FTlsMode; }
  void SetTlsMode(TTlsMode Value) { FTlsMode = Value; }
  /// CA file or folder to verify the server against; empty: the system's.
  const std::string &CaPath() const { return FCaPath; }
  void SetCaPath(std::string Value) { FCaPath = std::move(Value); }
  /// How long the server may take to answer, counted from each command's
  /// send (from the start, for Connect). Past it the connection is dropped
  /// and the request ends with 10060 (WSAETIMEDOUT), the reply reading
  /// "-ERR " and the socket's text for it. Zero, the default: no limit.
  std::chrono::milliseconds ResponseTimeout() const;
  void SetResponseTimeout(std::chrono::milliseconds Value);
  /// The most lines (pieces of an over-long line each count) and bytes
  /// (each line with its line end) a RETR or TOP reply may have. Past
  /// either the client reads no further: the connection is dropped and the
  /// request ends with 10055 (WSAENOBUFS), ErrorMessage saying which bound
  /// it passed. What came before went to OnMessageLine. Zero: no bound.
  void SetReplyLimits(std::size_t Lines, std::size_t Bytes) {
    FReplyLineLimit = Lines;
    FReplyByteLimit = Bytes;
  }

  /// The address of the client this login is for (an IPv4 or IPv6
  /// address), or empty. When set and the server offers XCLIENT (the
  /// greeting's "[XCLIENT]" code, as Dovecot writes it for a trusted
  /// client, else a CAPA line), Open sends "XCLIENT ADDR=" the address
  /// before USER, so that the server's login delays and logs are per
  /// client. A server without CAPA or XCLIENT, or one that refuses the
  /// command, gets the login as without it. A value that is not an address
  /// is never sent.
  const std::string &ClientAddress() const { return FClientAddress; }
  void SetClientAddress(std::string Value) { FClientAddress = std::move(Value); }

  // Results.
  const std::string &ErrorMessage() const { return FErrorMessage; }
  const std::string &LastResponse() const { return FLastResponse; }
  /// The line in LastResponse continues the one before it: a line longer
  /// than MaxLinePiece bytes comes in pieces of that size.
  bool LinePiece() const { return FLinePiece; }
  TPop3ProtocolState ProtocolState() const { return FProtocolState; }
  TPop3State State() const { return FState; }
  int MsgCount() const { return FMsgCount; }
  int MsgSize() const { return FMsgSize; }
  const std::string &MsgUidl() const { return FMsgUidl; }
  /// 0 when the last reply began with "+", else 500.
  int StatusCode() const { return FStatusCode; }
  /// The greeting's "<...>" timestamp, or "" when it had none.
  const std::string &TimeStamp() const { return FTimeStamp; }
  bool Connected() const { return FConnected; }
  /// The last QUIT's own outcome, which its request-done (0 once the
  /// connection has gone) does not tell: 0 when the server said "+OK", 500
  /// when it refused, 10004 when the connection went before a reply, 10060
  /// when no reply came in time. What makes DELE final hangs on it.
  int QuitResult() const { return FQuitResult; }

  // Header values of the message being read by Retr or Top (raw text).
  const std::string &HeaderFrom() const { return FHeaderFrom; }
  const std::string &HeaderTo() const { return FHeaderTo; }
  const std::string &HeaderSubject() const { return FHeaderSubject; }
  const std::string &HeaderDate() const { return FHeaderDate; }
  const std::string &HeaderMessageId() const { return FHeaderMessageId; }
  const std::string &HeaderReplyTo() const { return FHeaderReplyTo; }
  const std::string &HeaderInReplyTo() const { return FHeaderInReplyTo; }
  const std::string &HeaderReturnPath() const { return FHeaderReturnPath; }

  /// Trace: "> " + command sent, "< " + single-line reply, error texts.
  TPop3Display OnDisplay;
  /// Every line received, before it is processed.
  TPop3Display OnResponse;
  TPop3RequestDone OnRequestDone;
  TNotifyEvent OnStateChange;
  TPop3SessionEvent OnSessionConnected;
  TPop3SessionEvent OnSessionClosed;
  TNotifyEvent OnMessageBegin, OnMessageLine, OnMessageEnd;
  TNotifyEvent OnListBegin, OnListLine, OnListEnd;
  TNotifyEvent OnUidlBegin, OnUidlLine, OnUidlEnd;
  TNotifyEvent OnHeaderEnd;

  /// Receive buffer size, and the longest piece of a line delivered at once.
  static constexpr int RcvBufSize = 4096;
  static constexpr int MaxLinePiece = RcvBufSize - 3;

protected:
  using TStep = void (TCustomPop3Cli::*)();

private:
  // Steps of a high-level series, in the order the runner takes them.
  enum TPop3Fct : unsigned {
    pop3FctNone = 0,
    pop3FctConnect = 1u << 0,
    pop3FctUser = 1u << 1,
    pop3FctPass = 1u << 2,
    pop3FctRPop = 1u << 3,
    pop3FctDele = 1u << 4,
    pop3FctNoop = 1u << 5,
    pop3FctList = 1u << 6,
    pop3FctRSet = 1u << 7,
    pop3FctAPop = 1u << 8,
    pop3FctRetr = 1u << 9,
    pop3FctTop = 1u << 10,
    pop3FctStat = 1u << 11,
    pop3FctUidl = 1u << 12,
    pop3FctLast = 1u << 13,
    pop3FctQuit = 1u << 14,
    pop3FctClientAddress = 1u << 15,
  };

  void SetState(TPop3State Value);
  void Display(const std::string &Msg);
  void SetErrorMessage();
  void CheckReady() const;
  void CheckCommand() const;
  void ProtocolError(const char *Word);
  void CheckTransaction(const char *Word);
  void ExecAsync(TPop3Request RqType, const std::string &Cmd, TPop3ProtocolState NextState, TStep DoneAsync,
                 std::size_t SecretFrom = std::string::npos);
  void SocketError(int ErrCode);
  /// Ends the request in flight with Code, Text as its reply, and drops the
  /// connection: nothing more of what the server says is read.
  void DropWithError(std::uint16_t Code, const std::string &Text);
  void ResponseTimedOut();
  /// Counts a line of a RETR or TOP reply against the bounds; false (the
  /// request ended) when it passes one.
  bool WithinReplyLimits();

  // Socket events.
  void WSocketDnsLookupDone(std::uint16_t Error);
  void WSocketSessionConnected(std::uint16_t Error);
  void WSocketDataAvailable();
  void WSocketSessionClosed(std::uint16_t Error);
  void WSocketTlsDone(std::uint16_t Error);
  void StartTls();
  void StlsReply();
  /// Ends the connection request with a TLS failure and drops the line.
  void TlsFailed(std::uint16_t Code, const std::string &Text);
  bool ProcessLine(const mail::TLine &Line);
  void ProcessGreeting();

  // Pending-reply handlers and continuations.
  void SingleLineResponse();
  void MultiLineResponse();
  void StatDone();
  void ListSingleDone();
  void UidlSingleDone();
  void LastDone();
  void StartMessage();
  void StartList();
  void StartUidl();
  void ParseListLine();
  void ParseUidlLine();
  void AuthLoginNext();
  void AuthLoginPass();
  void AuthCramNext();
  void DoHighLevel();
  /// Open's step between the greeting and USER: CAPA, then XCLIENT when
  /// announced; both replies are taken as they come.
  void ClientAddressStep();
  void CapaReply();
  void CapaLine();
  /// XCLIENT with the client's address, when it is one; otherwise the
  /// step ends at once.
  void SendClientAddress();
  void XClientReply();
  void ClearHeaders();
  /// Takes a line of the header part; true when it went into a header
  /// value (so that the pieces of a long line follow it there).
  bool ProcessHeaderLine(const std::string &Line);
  void AppendToHeader(std::string_view Text);
  std::string *HeaderSlot();

  std::unique_ptr<TWSocket> FWSocket;
  std::unique_ptr<mail::TLineChannel> FLines;
  std::unique_ptr<mail::TRequestDone> FDone; // expires with the client: posted messages stop
  std::unique_ptr<mail::TSeriesRunner<TCustomPop3Cli>> FSeries;
  std::unique_ptr<mail::TResponseTimer> FTimer;

  std::string FHost, FLocalAddr = "0.0.0.0", FPort = "pop3", FUserName, FPassWord;
  TPop3AuthType FAuthType = popAuthNone;
  TTlsMode FTlsMode = tlsNone;
  std::string FCaPath;
  std::string FClientAddress;
  bool FServerXClient = false;
  std::string FErrorMessage, FLastResponse, FMsgUidl, FTimeStamp;
  TPop3ProtocolState FProtocolState = pop3Disconnected;
  TPop3ProtocolState FNextProtocolState = pop3Disconnected;
  TPop3State FState = pop3Ready;
  int FMsgCount = 0, FMsgSize = 0, FMsgLines = 0, FMsgNum = 0, FTag = 0;
  int FStatusCode = 0;
  int FRequestResult = 0;
  TPop3Request FRequestType = pop3Connect;
  bool FConnected = false;
  bool FQuitFlag = false;
  int FQuitResult = 0;
  std::size_t FReplyLineLimit = 0, FReplyByteLimit = 0;
  std::size_t FReplyLines = 0, FReplyBytes = 0;

  // The line in LastResponse continues a line too long for the receive
  // buffer; such a piece is never a terminator and is not unstuffed.
  bool FLinePiece = false;
  // The start of the line being received in pieces went to the multi-line
  // handler (and, within the headers, to a header value).
  bool FPiecesToMultiLine = false;
  bool FPiecesToHeader = false;

  TStep FNext = nullptr;      // handles the next line while waiting
  TStep FDoneAsync = nullptr; // runs after a positive reply
  TStep FWhenDone = nullptr;  // runs instead of request-done in a series
  TStep FMultiLineLine = nullptr;
  TNotifyEvent *FMultiLineProcess = nullptr;
  TNotifyEvent *FMultiLineEnd = nullptr;

  int FHighLevelResult = 0;
  bool FHighLevelFlag = false;

  bool FHeaderPart = false;
  std::string FHeaderKeyword, FHeaderValue;
  std::string FHeaderFrom, FHeaderTo, FHeaderSubject, FHeaderDate, FHeaderMessageId, FHeaderReplyTo, FHeaderInReplyTo,
      FHeaderReturnPath;
};

/// The POP3 client component the application places on its data module.
class TPop3Cli : public TCustomPop3Cli {
public:
  using TCustomPop3Cli::TCustomPop3Cli;
};

} // namespace tarvo
