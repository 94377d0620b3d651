/*
 * Runs a POP3 session as an event-driven state machine over an asynchronous socket. Each command
 * method checks the session state and hands its line to ExecAsync, which records the reply handler
 * in FNext and the follow-up step in FDoneAsync. Incoming data reaches ProcessLine, which gives
 * each line to the greeting code or to FNext. NotifyRequestDone ends a request: it either posts
 * the completion event or, while FWhenDone is set, calls DoHighLevel, which runs the steps that
 * Open chose. FState tells what the component is busy with and FProtocolState how far the login
 * has come, and a command needs both to fit.
 */
#include "mail/Pop3Prot.h"

#include <climits>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "mail/LineChannel.h"
#include "mail/MimeUtil.h"
#include "mail/ProtocolCore.h"
#include "platform/MessageLoop.h"
#include "platform/WSocket.h"

namespace tarvo {

namespace {

/// The response code of a greeting that offers XCLIENT.
constexpr char XClientCode[] = "[XCLIENT]";

/// Whether Text is an IPv4 or IPv6 address and nothing else, so that it
/// can stand in a command line as one parameter.
bool IsAddress(const std::string &Text) {
  // An in6_addr has 16 bytes, so the same buffer also takes the 4 bytes of an IPv4 address. The
  // parsed value is dropped, as only the success of the parse counts.
  in6_addr Buffer{};
  return ::inet_pton(AF_INET, Text.c_str(), &Buffer) == 1 || ::inet_pton(AF_INET6, Text.c_str(), &Buffer) == 1;
}

using mail::CodeAborted;
using mail::CodeClosed;
using mail::CodeRefused;
using mail::CodeTimedOut;
using mail::CodeTooLong;

// The code below reports the shared mail codes while callers compare with the Pop3 names, so the
// two sets must stay equal.
static_assert(Pop3Refused == CodeRefused && Pop3Closed == CodeClosed && Pop3TimedOut == CodeTimedOut &&
              Pop3TooLong == CodeTooLong);

constexpr std::string_view StateNames[] = {"pop3Ready",           "pop3DnsLookup",     "pop3Connecting",
                                           "pop3Connected",       "pop3InternalReady", "pop3WaitingBanner",
                                           "pop3WaitingResponse", "pop3Abort"};

bool IsDigit(char C) {
  return C >= '0' && C <= '9';
}

/// Reads decimal digits at Pos (none reads as 0); stops at the first
/// non-digit. Values beyond the integer range stay at its top.
int ReadNumber(const std::string &S, std::size_t &Pos) {
  // The value is capped after each digit, so the product never leaves the range of long long.
  // "99999999999" reaches 2147483647 at its tenth digit and stays there for the eleventh.
  long long Value = 0;
  for (; Pos < S.size() && IsDigit(S[Pos]); ++Pos)
    Value = std::min<long long>(Value * 10 + (S[Pos] - '0'), INT_MAX);
  return static_cast<int>(Value);
}

/// Skips to the first digit of S; false when it has none.
bool SkipToDigit(const std::string &S, std::size_t &Pos) {
  // Pos is set here, so callers may pass it uninitialised. In "+OK 2 320" it ends at 4, the index
  // of the "2".
  Pos = 0;
  while (Pos < S.size() && !IsDigit(S[Pos]))
    ++Pos;
  return Pos < S.size();
}

/// "+OK 2 320" gives 2 and 320; one number or none gives 0 and 0.
void ParseTwoNumbers(const std::string &S, int &First, int &Second) {
  std::size_t Pos;
  First = Second = 0;
  if (!SkipToDigit(S, Pos))
    return;
  int A = ReadNumber(S, Pos);
  while (Pos < S.size() && IsSpaceOrLineBreak(S[Pos]))
    ++Pos;
  if (Pos >= S.size())
    return;
  // The first number is stored only when something follows it, so "+OK 2" leaves both at 0. "+OK 2
  // messages" gives 2 and 0, because ReadNumber meets no digit at the "m".
  First = A;
  Second = ReadNumber(S, Pos);
}

/// "+OK 3 abc" gives 3 and the printable run "abc".
void ParseNumberAndId(const std::string &S, int &Number, std::string &Id) {
  std::size_t Pos;
  Number = 0;
  Id.clear();
  if (!SkipToDigit(S, Pos))
    return;
  Number = ReadNumber(S, Pos);
  while (Pos < S.size() && S[Pos] == ' ')
    ++Pos;
  // The id ends at the first byte outside "!" to "~", so a further word is ignored: "+OK 3 abc
  // def" gives "abc". When nothing printable follows the number, the id stays empty.
  std::size_t Start = Pos;
  while (Pos < S.size() && S[Pos] >= '!' && S[Pos] <= '~')
    ++Pos;
  Id.assign(S, Start, Pos - Start);
}

/// Refuses a value that would end the command line early: a CR or LF in a
/// user name or password would let it carry a second command.
void CheckLineSafe(const std::string &Value, const char *What) {
  // Open calls this before it connects, so a bad value fails in the caller's hands. ExecAsync
  // tests the complete line again for commands that are issued singly.
  if (HasLineBreak(Value))
    throw Pop3Exception(std::string("POP3 ") + What + " must not contain CR or LF");
}

// Names the exception for the "-ERR" text of a connection that could not be started. Classes other
// than these two are reported as plain "Exception".
std::string ExceptionClassName(const std::exception &E) {
  if (dynamic_cast<const ESocketException *>(&E))
    return "ESocketException";
  if (dynamic_cast<const Pop3Exception *>(&E))
    return "Pop3Exception";
  return "Exception";
}

} // namespace

// FLines is built from *FWSocket, and members are initialised in the order of their declaration,
// so FWSocket must be declared before FLines. The closing handler is set here once, whereas
// Connect and WSocketDnsLookupDone set the other socket handlers for each connection.
TCustomPop3Cli::TCustomPop3Cli(TComponent *AOwner)
    : TComponent(AOwner), FWSocket(std::make_unique<TWSocket>(nullptr)),
      FLines(std::make_unique<mail::TLineChannel>(*FWSocket, mail::TLineCut::Pop3Pieces)),
      FDone(std::make_unique<mail::TRequestDone>()), FSeries(std::make_unique<mail::TSeriesRunner<TCustomPop3Cli>>()),
      FTimer(std::make_unique<mail::TResponseTimer>([this] { ResponseTimedOut(); })) {
  static_assert(MaxLinePiece == mail::TLineChannel::PieceBytes && RcvBufSize == mail::TLineChannel::BufferBytes);
  FWSocket->OnSessionClosed = [this](TObject *, std::uint16_t E) { WSocketSessionClosed(E); };
}

TCustomPop3Cli::~TCustomPop3Cli() {
  // Posted notifications find the request-done helper gone; the socket
  // raises nothing while it is destroyed.
  FTimer.reset();
  // ProcessLine holds a weak_ptr from FDone->Watch() and stops when it has expired, which is how
  // it notices that an event handler destroyed the component.
  FDone.reset();
}

std::chrono::milliseconds TCustomPop3Cli::ResponseTimeout() const {
  return FTimer->Limit();
}

void TCustomPop3Cli::SetResponseTimeout(std::chrono::milliseconds Value) {
  FTimer->SetLimit(Value);
}

// ---------------------------------------------------------------------------
// Events and common steps

void TCustomPop3Cli::WindowProc(unsigned Msg, std::uintptr_t WParam) {
  // Delivers the completion that NotifyRequestDone posted. WParam carries the error code, while
  // the kind of request is read from FRequestType at the time of delivery.
  if (Msg != WM_POP3_REQUEST_DONE)
    return;
  if (OnRequestDone)
    OnRequestDone(this, FRequestType, static_cast<std::uint16_t>(WParam));
}

void TCustomPop3Cli::NotifySessionConnected(std::uint16_t ErrCode) {
  if (OnSessionConnected)
    OnSessionConnected(this, ErrCode);
}

void TCustomPop3Cli::NotifyResponse(const std::string &Msg) {
  if (OnResponse)
    OnResponse(this, Msg);
}

void TCustomPop3Cli::NotifyStateChange() {
  if (OnStateChange)
    OnStateChange(this);
}

void TCustomPop3Cli::SetState(TPop3State Value) {
  if (mail::ChangeState(this, FState, Value, StateNames))
    NotifyStateChange();
}

void TCustomPop3Cli::Display(const std::string &Msg) {
  if (OnDisplay)
    OnDisplay(this, Msg);
}

// Keeps the first error, so a failure during the closing steps of a series does not hide the one
// that caused them. Connect and Open clear the text for a new session.
void TCustomPop3Cli::SetErrorMessage() {
  if (FErrorMessage.empty())
    FErrorMessage = FLastResponse;
}

// pop3Ready is the idle state and pop3InternalReady the one between two steps of a series.
// pop3Connected does not count, so a command issued from OnSessionConnected is refused; the
// request must complete first.
void TCustomPop3Cli::CheckReady() const {
  if (FState != pop3Ready && FState != pop3InternalReady)
    throw Pop3Exception("POP3 component not ready");
}

void TCustomPop3Cli::CheckCommand() const {
  CheckReady();
  if (!FConnected)
    throw Pop3Exception("POP3 component not connected");
}

// Does not return: callers rely on the throw to keep the command from being sent. Unlike
// SetErrorMessage it replaces an earlier error text.
void TCustomPop3Cli::ProtocolError(const char *Word) {
  FErrorMessage = std::string("-ERR ") + Word + " command invalid now";
  Display(FErrorMessage);
  throw Pop3Exception(FErrorMessage);
}

// Common entry check of the commands that need a completed login. The headers are cleared only
// after the checks pass, so a refused call leaves those of the last message readable.
void TCustomPop3Cli::CheckTransaction(const char *Word) {
  CheckCommand();
  if (FProtocolState != pop3Transaction)
    ProtocolError(Word);
  ClearHeaders();
}

// Starts one command and returns before its reply is handled. The checks that throw come before
// the first change of state, so a refused line leaves the component as it was. FNext is set to
// SingleLineResponse here, so a caller with its own reply handler, such as ClientAddressStep, must
// set FNext after this call. DoneAsync runs after a positive reply and then has to complete the
// request itself; without one, SingleLineResponse completes it.
void TCustomPop3Cli::ExecAsync(TPop3Request RqType, const std::string &Cmd, TPop3ProtocolState NextState,
                               TStep DoneAsync, std::size_t SecretFrom) {
  if (HasLineBreak(Cmd))
    throw Pop3Exception("POP3 command line must not contain CR or LF");
  // In both TLS modes nothing but STLS may go out before encryption is active, which keeps user
  // names and passwords off a clear line.
  if (FTlsMode != tlsNone && !FWSocket->TlsActive() && Cmd != "STLS")
    throw Pop3Exception("POP3 TLS not established");
  // Inside a series the request keeps the kind pop3Open, so the final event names the series and
  // not its last step.
  if (!FHighLevelFlag)
    FRequestType = RqType;
  FDone->Begin();
  FNext = &TCustomPop3Cli::SingleLineResponse;
  FNextProtocolState = NextState;
  FDoneAsync = DoneAsync;
  SetState(pop3WaitingResponse);
  if (OnDisplay) {
    std::string Shown = Cmd;
    // Only the displayed copy is masked, and its length is kept: "PASS abc" with SecretFrom 5 is
    // shown as "PASS ***".
    if (SecretFrom < Shown.size())
      Shown.replace(SecretFrom, std::string::npos, Shown.size() - SecretFrom, '*');
    Display("> " + Shown);
  }
  FTimer->Arm();
  static_cast<void>(FLines->SendLine(Cmd)); // checked above
}

void TCustomPop3Cli::SocketError(int ErrCode) {
  FLastResponse = mail::SocketErrorText("-ERR ", ErrCode);
  FStatusCode = CodeRefused;
  FRequestResult = ErrCode;
  SetErrorMessage();
}

// Ends the request and the connection from this side, after a timeout or a reply that is too long.
// The code goes into FRequestResult, which makes a running series take its failure path.
void TCustomPop3Cli::DropWithError(std::uint16_t Code, const std::string &Text) {
  FLastResponse = Text;
  FStatusCode = CodeRefused;
  FRequestResult = Code;
  SetErrorMessage();
  Display(Text);
  if (FRequestType == pop3Quit) {
    // FQuitResult still has the CodeClosed that Quit put there when no reply to QUIT has been
    // handled yet.
    if (FQuitResult == CodeClosed) // a refusal that came first stands
      FQuitResult = Code;
    FQuitFlag = true; // no closing will come to pair with: complete now
  }
  // Not connected from here on: a series' Quit step completes at once. The
  // request ends before the socket goes, so that its closing reports nothing
  // more.
  FConnected = false;
  FNext = nullptr;
  NotifyRequestDone(Code);
  FLines->Reset();
  FWSocket->Abort();
  FProtocolState = pop3Disconnected;
}

void TCustomPop3Cli::ResponseTimedOut() {
  DropWithError(CodeTimedOut, mail::SocketErrorText("-ERR ", CodeTimedOut));
}

// Counts the current line against both limits, where a limit of 0 means none and a reply of
// exactly the limit still passes. The line end adds 2 bytes once per line: "abcd" followed by the
// piece "ef" counts 6 + 2 = 8 bytes, the size of "abcdef" with CR LF. A piece raises the line
// count as well. On false the request has already been ended, so the caller must just return.
bool TCustomPop3Cli::WithinReplyLimits() {
  ++FReplyLines;
  FReplyBytes += FLastResponse.size() + (FLinePiece ? 0 : 2);
  if (FReplyLineLimit > 0 && FReplyLines > FReplyLineLimit) {
    DropWithError(CodeTooLong, "-ERR reply longer than " + std::to_string(FReplyLineLimit) + " lines");
    return false;
  }
  if (FReplyByteLimit > 0 && FReplyBytes > FReplyByteLimit) {
    DropWithError(CodeTooLong, "-ERR reply longer than " + std::to_string(FReplyByteLimit) + " bytes");
    return false;
  }
  return true;
}

// The single exit of every request. Several events can report the same end, such as an error and
// the closing it causes; Claim lets only the first one through after each FDone->Begin.
void TCustomPop3Cli::NotifyRequestDone(std::uint16_t Error) {
  if (FRequestType == pop3Quit) {
    // QUIT ends twice: with its reply and with the closing. Only the
    // second completes the request, and it always completes it well.
    if (!FQuitFlag) {
      FQuitFlag = true;
      return;
    }
    FQuitFlag = false;
    Error = 0;
  }
  if (!FDone->Claim())
    return;
  FTimer->Stop();

  // In a series the next step starts right here, inside the current event. pop3Abort is left
  // standing because DoHighLevel recognises an abort by it.
  if (FWhenDone) {
    if (FState != pop3Abort)
      SetState(pop3InternalReady);
    (this->*FWhenDone)();
    return;
  }
  // The component is made idle before the event is posted, so the handler can start the next
  // request at once.
  SetState(pop3Ready);
  FHighLevelFlag = false;
  FDone->Post([this, Error] { WindowProc(WM_POP3_REQUEST_DONE, Error); });
}

// ---------------------------------------------------------------------------
// Connection

void TCustomPop3Cli::Connect() {
  CheckReady();
  if (FConnected)
    throw Pop3Exception("POP3 component already connected");
  if (!FHighLevelFlag)
    FRequestType = pop3Connect;
  // Begin must come before anything that can end the request, since NotifyRequestDone needs an
  // open request to claim.
  FDone->Begin();
  FLines->Reset();
  FRequestResult = 0;
  FTimeStamp.clear();
  FErrorMessage.clear();

  FWSocket->OnDataSent = nullptr;
  FWSocket->OnDnsLookupDone = [this](TObject *, std::uint16_t E) { WSocketDnsLookupDone(E); };
  SetState(pop3DnsLookup);
  FTimer->Arm(); // lookup, connection and greeting together
  // A lookup that cannot start ends in pop3Ready through Abort, and the exception goes on to the
  // caller. For a series that is DoHighLevel, which passes it on to the caller of Open.
  try {
    FWSocket->DnsLookup(FHost);
  } catch (...) {
    Abort();
    throw;
  }
}

void TCustomPop3Cli::WSocketDnsLookupDone(std::uint16_t Error) {
  if (Error != 0) {
    SocketError(Error);
    NotifyRequestDone(Error);
    return;
  }
  FWSocket->SetAddr(FWSocket->DnsResult());
  FWSocket->SetProto("tcp");
  FWSocket->SetPort(FPort);
  FWSocket->SetLocalAddr(FLocalAddr);
  FWSocket->OnSessionConnected = [this](TObject *, std::uint16_t E) { WSocketSessionConnected(E); };
  FWSocket->OnDataAvailable = [this](TObject *, std::uint16_t) { WSocketDataAvailable(); };
  FWSocket->OnTlsDone = [this](TObject *, std::uint16_t E) { WSocketTlsDone(E); };
  SetState(pop3Connecting);
  // This runs inside a socket event, where no caller could catch the exception, so it is turned
  // into a failed request.
  try {
    FWSocket->Connect();
  } catch (const std::exception &E) {
    FLastResponse = "-ERR " + ExceptionClassName(E) + ": " + E.what();
    FStatusCode = CodeRefused;
    FRequestResult = CodeRefused;
    SetErrorMessage();
    NotifyRequestDone(CodeRefused);
  }
}

// On failure the request is completed before the socket is closed. The closing then finds it
// already claimed and cannot report it a second time under another code.
void TCustomPop3Cli::WSocketSessionConnected(std::uint16_t Error) {
  if (Error != 0) {
    SocketError(Error);
    FConnected = false;
    NotifyRequestDone(Error);
    FWSocket->Close();
    SetState(pop3Ready);
    return;
  }
  // With implicit TLS the greeting comes only after the handshake, so FConnected stays false until
  // WSocketTlsDone sets it.
  if (FTlsMode == tlsImplicit)
    return StartTls();
  FConnected = true;
  SetState(pop3WaitingBanner);
}

void TCustomPop3Cli::StartTls() {
  FLines->Reset(); // what came before in the clear is not looked at
  try {
    FWSocket->StartTls(FHost, FCaPath);
  } catch (const std::exception &E) {
    TlsFailed(TLS_E_HANDSHAKE, mail::TlsErrorText("-ERR ", TLS_E_HANDSHAKE, E.what()));
  }
}

// Stands in for SingleLineResponse, which would complete the connect request on a positive reply.
// Here the request stays open until the handshake ends in WSocketTlsDone or TlsFailed.
void TCustomPop3Cli::StlsReply() {
  Display("< " + FLastResponse);
  if (FLastResponse.empty() || FLastResponse[0] != '+') {
    TlsFailed(TLS_E_NOT_OFFERED, mail::TlsErrorText("-ERR ", TLS_E_NOT_OFFERED, "STLS refused: " + FLastResponse));
    return;
  }
  StartTls();
}

void TCustomPop3Cli::WSocketTlsDone(std::uint16_t Error) {
  if (Error != 0) {
    TlsFailed(Error, mail::TlsErrorText("-ERR ", Error, FWSocket->TlsErrorDetail()));
    return;
  }
  // Implicit TLS still has the greeting ahead, and ProcessGreeting will complete the request.
  // After STLS no second greeting is awaited, so the request completes below.
  if (FTlsMode == tlsImplicit) {
    FConnected = true;
    SetState(pop3WaitingBanner);
    return;
  }
  // STLS: the greeting came before; the session starts now.
  FStatusCode = 0;
  FProtocolState = pop3WaitingUser;
  SetState(pop3Connected);
  NotifySessionConnected(0);
  NotifyRequestDone(0);
}

// The order matters: FConnected is cleared before the completion, because a series moves on inside
// NotifyRequestDone and its Quit step must not try to send. The socket is closed after it, so that
// the closing finds the request already ended.
void TCustomPop3Cli::TlsFailed(std::uint16_t Code, const std::string &Text) {
  FLastResponse = Text;
  FStatusCode = CodeRefused;
  FRequestResult = Code;
  SetErrorMessage();
  Display(Text);
  FConnected = false; // a series has nothing to say on this line, not even QUIT
  FProtocolState = pop3Disconnected;
  NotifyRequestDone(Code);
  FWSocket->Close();
  SetState(pop3Ready);
}

// FConnected is cleared first, so handlers and series steps run from here see the line as gone. A
// result that was set earlier, such as CodeRefused from a refused greeting, is not replaced by
// CodeClosed.
void TCustomPop3Cli::WSocketSessionClosed(std::uint16_t Error) {
  FConnected = false;
  if (OnSessionClosed)
    OnSessionClosed(this, Error);
  // A request cut off by the closing fails with 10004, also as a step of a
  // series (unless it is being aborted, which reports 426). The closing
  // always completes a QUIT, whether its reply came or not.
  if (FRequestType == pop3Quit)
    FQuitFlag = true;
  else if (!FDone->Reported() && FRequestResult == 0 && FState != pop3Abort)
    FRequestResult = CodeClosed;
  NotifyRequestDone(CodeClosed);
  FProtocolState = pop3Disconnected;
}

void TCustomPop3Cli::Abort() {
  FTimer->Stop();
  // The state is set before the socket is aborted, so that a closing reported meanwhile is taken
  // as an abort: DoHighLevel then drops the remaining steps instead of trying a Quit.
  SetState(pop3Abort);
  FWSocket->CancelDnsLookup();
  FWSocket->Abort();
  SetState(pop3Ready);
}

// ---------------------------------------------------------------------------
// Receiving

void TCustomPop3Cli::WSocketDataAvailable() {
  FLines->Receive([this](const mail::TLine &Line) { return ProcessLine(Line); });
}

/// Hands one line (or piece of a line) to the current state. False when the
/// connection went away meanwhile (what is left is dropped).
bool TCustomPop3Cli::ProcessLine(const mail::TLine &Line) {
  std::weak_ptr<int> Alive = FDone->Watch();
  FLastResponse.assign(Line.Text);
  FLinePiece = !Line.StartsLine;
  NotifyResponse(FLastResponse);
  if (Alive.expired())
    return false;
  // Later pieces of a long line count only when the line itself began as part of a multi-line
  // reply. A long "+OK ..." to RETR makes FNext MultiLineResponse, and without the flag the rest
  // of that reply would be taken for message text.
  if (FLinePiece &&
      !(FState == pop3WaitingResponse && FPiecesToMultiLine && FNext == &TCustomPop3Cli::MultiLineResponse)) {
    // The rest of a long greeting or single-line reply: already answered.
    Display("< " + FLastResponse);
  } else {
    // Must be evaluated before the handler runs, because the handler may change both FState and
    // FNext.
    if (!FLinePiece)
      FPiecesToMultiLine = FState == pop3WaitingResponse && FNext == &TCustomPop3Cli::MultiLineResponse;
    switch (FState) {
    case pop3WaitingBanner:
      ProcessGreeting();
      break;
    case pop3WaitingResponse:
      if (!FNext)
        throw Pop3Exception("Program error: FNext is nil");
      (this->*FNext)();
      break;
    default:
      Display("< " + FLastResponse);
      break;
    }
  }
  if (Alive.expired())
    return false;
  // A handler may have closed the socket, and lines still buffered from the old connection must
  // not reach the next request.
  if (FWSocket->State() != wsConnected) {
    FLines->Reset();
    return false;
  }
  return true;
}

void TCustomPop3Cli::ProcessGreeting() {
  Display("< " + FLastResponse);
  // Only the result is noted here; the request completes when the closing arrives in
  // WSocketSessionClosed.
  if (FLastResponse.empty() || FLastResponse[0] != '+') {
    FStatusCode = CodeRefused;
    SetErrorMessage();
    FRequestResult = CodeRefused;
    FWSocket->Close();
    return;
  }
  FStatusCode = 0;
  // The angle brackets belong to the APOP timestamp: "+OK ready <12.34@host>" stores
  // "<12.34@host>". Without a "<" both positions are npos and FTimeStamp stays empty, which APop
  // reports as not supported.
  auto Lt = FLastResponse.find('<');
  auto Gt = Lt == std::string::npos ? Lt : FLastResponse.find('>', Lt);
  if (Gt != std::string::npos)
    FTimeStamp = FLastResponse.substr(Lt, Gt - Lt + 1);
  FServerXClient = FLastResponse.find(XClientCode) != std::string::npos;
  if (FTlsMode == tlsStartTls) {
    // The connect request goes on under the STLS command. pop3Disconnected has no effect, since
    // StlsReply does not apply FNextProtocolState.
    ExecAsync(pop3Connect, "STLS", pop3Disconnected, nullptr);
    FNext = &TCustomPop3Cli::StlsReply;
    return;
  }
  FProtocolState = pop3WaitingUser;
  SetState(pop3Connected);
  NotifySessionConnected(0);
  NotifyRequestDone(0);
}

// Handles the one-line reply of a command. Only a leading "+" counts as success, which includes
// the "+ " challenges of AUTH. FProtocolState advances on success alone, so after a refused PASS
// the command can be tried again.
void TCustomPop3Cli::SingleLineResponse() {
  Display("< " + FLastResponse);
  bool Positive = !FLastResponse.empty() && FLastResponse[0] == '+';
  FStatusCode = Positive ? 0 : CodeRefused;
  if (FRequestType == pop3Quit)
    FQuitResult = FStatusCode;
  if (!Positive) {
    FRequestResult = CodeRefused;
    SetErrorMessage();
    NotifyRequestDone(CodeRefused);
    return;
  }
  FRequestResult = 0;
  FProtocolState = FNextProtocolState;
  if (TStep Done = FDoneAsync) {
    // Cleared before the call, because a continuation such as AuthLoginNext sends another command
    // and sets FDoneAsync anew; clearing it afterwards would lose that step.
    FDoneAsync = nullptr;
    (this->*Done)();
    return;
  }
  NotifyRequestDone(0);
}

void TCustomPop3Cli::MultiLineResponse() {
  if (!FConnected) {
    FErrorMessage = "-ERR Disconneced unexpectedly";
    FRequestResult = CodeRefused;
    Display(FErrorMessage);
    NotifyRequestDone(CodeRefused);
    return;
  }
  // A piece that happens to be "." lies inside a long line and does not end the reply.
  if (!FLinePiece && FLastResponse == ".") {
    if (FMultiLineEnd && *FMultiLineEnd)
      (*FMultiLineEnd)(this);
    FLastResponse.clear();
    FNext = nullptr;
    NotifyRequestDone(0);
    return;
  }
  // The address of OnMessageLine marks a RETR or TOP reply, so the limits apply to messages and
  // not to LIST or UIDL. The check comes before the stuffed dot is removed, so that dot is
  // counted.
  if (FMultiLineProcess == &OnMessageLine && !WithinReplyLimits())
    return;
  if (FLinePiece) {
    // Only the start of a line can end the reply or carry a stuffed dot.
    if (FHeaderPart && FPiecesToHeader)
      AppendToHeader(FLastResponse);
  } else {
    // The server doubles a dot that starts a line, so "..end" becomes ".end".
    if (FLastResponse.size() >= 2 && FLastResponse[0] == '.' && FLastResponse[1] == '.')
      FLastResponse.erase(0, 1);
    if (FHeaderPart)
      FPiecesToHeader = ProcessHeaderLine(FLastResponse);
  }
  // Parsing comes before the event, so an OnListLine or OnUidlLine handler finds the fields of its
  // own line already filled.
  if (FMultiLineLine)
    (this->*FMultiLineLine)();
  if (FMultiLineProcess && *FMultiLineProcess)
    (*FMultiLineProcess)(this);
}

void TCustomPop3Cli::ClearHeaders() {
  for (std::string *H : {&FHeaderFrom, &FHeaderTo, &FHeaderSubject, &FHeaderDate, &FHeaderMessageId, &FHeaderReplyTo,
                         &FHeaderInReplyTo, &FHeaderReturnPath, &FHeaderKeyword, &FHeaderValue})
    H->clear();
  FHeaderPart = true;
}

// Keywords are compared in lower case, the form ProcessHeaderLine stores. Null means a header
// without a field of its own, whose value is still kept in FHeaderValue.
std::string *TCustomPop3Cli::HeaderSlot() {
  struct THeaderSlot {
    const char *Keyword;
    std::string TCustomPop3Cli::*Value;
  };
  static constexpr THeaderSlot Slots[] = {
      {"from", &TCustomPop3Cli::FHeaderFrom},
      {"to", &TCustomPop3Cli::FHeaderTo},
      {"subject", &TCustomPop3Cli::FHeaderSubject},
      {"date", &TCustomPop3Cli::FHeaderDate},
      {"message-id", &TCustomPop3Cli::FHeaderMessageId},
      {"reply-to", &TCustomPop3Cli::FHeaderReplyTo},
      {"in-reply-to", &TCustomPop3Cli::FHeaderInReplyTo},
      {"return-path", &TCustomPop3Cli::FHeaderReturnPath},
  };
  for (const auto &S : Slots)
    if (FHeaderKeyword == S.Keyword)
      return &(this->*S.Value);
  return nullptr;
}

void TCustomPop3Cli::AppendToHeader(std::string_view Text) {
  FHeaderValue.append(Text);
  // The whole value is copied each time, so the field is current after every piece. When a header
  // occurs twice, the later one replaces the earlier.
  if (std::string *Slot = HeaderSlot())
    *Slot = FHeaderValue;
}

// Takes one header line and returns whether further pieces of the same line belong to a header
// value. The empty line that ends the headers turns FHeaderPart off, so body lines no longer come
// here until ClearHeaders turns it on again.
bool TCustomPop3Cli::ProcessHeaderLine(const std::string &Line) {
  if (Line.empty()) {
    FHeaderPart = false;
    if (OnHeaderEnd)
      OnHeaderEnd(this);
    return false;
  }
  if (Line[0] == ' ' || Line[0] == '\t') {
    AppendToHeader(std::string_view(Line).substr(1));
    return true;
  }
  auto Colon = Line.find(':');
  if (Colon == std::string::npos)
    return false;
  FHeaderKeyword = LowerCase(Trim(std::string_view(Line).substr(0, Colon)));
  std::size_t From = Colon + 1;
  if (From < Line.size() && Line[From] == ' ')
    ++From;
  FHeaderValue.clear();
  AppendToHeader(std::string_view(Line).substr(From));
  return true;
}

// ---------------------------------------------------------------------------
// Continuations

void TCustomPop3Cli::StatDone() {
  // Like the other continuations, this one must call NotifyRequestDone itself, since
  // SingleLineResponse returns right after running it. "+OK 2 320" gives a count of 2 and a size
  // of 320.
  ParseTwoNumbers(FLastResponse, FMsgCount, FMsgSize);
  NotifyRequestDone(static_cast<std::uint16_t>(FRequestResult));
}

void TCustomPop3Cli::ListSingleDone() {
  ParseTwoNumbers(FLastResponse, FMsgNum, FMsgSize);
  NotifyRequestDone(static_cast<std::uint16_t>(FRequestResult));
}

void TCustomPop3Cli::UidlSingleDone() {
  ParseNumberAndId(FLastResponse, FMsgNum, FMsgUidl);
  NotifyRequestDone(static_cast<std::uint16_t>(FRequestResult));
}

// Does not use ParseTwoNumbers, which would drop a number that stands alone: "+OK 5" must give
// message 5, here with size 0.
void TCustomPop3Cli::LastDone() {
  std::size_t Pos;
  FMsgNum = FMsgSize = 0;
  if (SkipToDigit(FLastResponse, Pos)) {
    FMsgNum = ReadNumber(FLastResponse, Pos);
    while (Pos < FLastResponse.size() && IsSpaceOrLineBreak(FLastResponse[Pos]))
      ++Pos;
    FMsgSize = ReadNumber(FLastResponse, Pos);
  }
  NotifyRequestDone(static_cast<std::uint16_t>(FRequestResult));
}

// Turns the positive reply into the start of a message and leaves the request open until
// MultiLineResponse meets the closing ".". The event members are stored by address, so a handler
// assigned while the message arrives takes effect.
void TCustomPop3Cli::StartMessage() {
  FReplyLines = FReplyBytes = 0;
  FMultiLineLine = nullptr;
  FMultiLineProcess = &OnMessageLine;
  FMultiLineEnd = &OnMessageEnd;
  if (OnMessageBegin)
    OnMessageBegin(this);
  FNext = &TCustomPop3Cli::MultiLineResponse;
}

void TCustomPop3Cli::StartList() {
  FMultiLineLine = &TCustomPop3Cli::ParseListLine;
  FMultiLineProcess = &OnListLine;
  FMultiLineEnd = &OnListEnd;
  if (OnListBegin)
    OnListBegin(this);
  FNext = &TCustomPop3Cli::MultiLineResponse;
}

void TCustomPop3Cli::StartUidl() {
  FMultiLineLine = &TCustomPop3Cli::ParseUidlLine;
  FMultiLineProcess = &OnUidlLine;
  FMultiLineEnd = &OnUidlEnd;
  if (OnUidlBegin)
    OnUidlBegin(this);
  FNext = &TCustomPop3Cli::MultiLineResponse;
}

void TCustomPop3Cli::ParseListLine() {
  ParseTwoNumbers(FLastResponse, FMsgNum, FMsgSize);
}

void TCustomPop3Cli::ParseUidlLine() {
  ParseNumberAndId(FLastResponse, FMsgNum, FMsgUidl);
}

// ---------------------------------------------------------------------------
// Commands

void TCustomPop3Cli::User() {
  CheckCommand();
  // This comparison and those in Pass, RPop and Auth depend on the order of the TPop3ProtocolState
  // enumerators; reordering them changes which commands are accepted.
  if (FProtocolState > pop3WaitingUser)
    ProtocolError("USER");
  ExecAsync(pop3User, "USER " + Trim(FUserName), pop3WaitingPass, nullptr);
}

void TCustomPop3Cli::Pass() {
  CheckCommand();
  if (FProtocolState > pop3WaitingPass)
    ProtocolError("PASS");
  // The 5 is the length of "PASS ", so everything after it is masked in the display.
  ExecAsync(pop3Pass, "PASS " + Trim(FPassWord), pop3Transaction, nullptr, 5);
}

void TCustomPop3Cli::RPop() {
  CheckCommand();
  if (FProtocolState > pop3WaitingPass)
    ProtocolError("RPOP");
  ExecAsync(pop3RPop, "RPOP " + Trim(FPassWord), pop3Transaction, nullptr, 5);
}

void TCustomPop3Cli::APop() {
  CheckCommand();
  if (FProtocolState != pop3WaitingUser)
    ProtocolError("APOP");
  if (FTimeStamp.empty()) {
    FErrorMessage = "-ERR Server does not support APOP (no timestamp)";
    Display(FErrorMessage);
    throw Pop3Exception(FErrorMessage);
  }
  // The digest covers the timestamp with its brackets, directly followed by the password.
  // MD5HexDigest writes upper-case digits while APOP uses lower-case ones.
  std::string Digest = LowerCase(MD5HexDigest(FTimeStamp + FPassWord));
  ExecAsync(pop3APop, "APOP " + Trim(FUserName) + " " + Digest, pop3Transaction, nullptr);
}

void TCustomPop3Cli::Auth() {
  CheckCommand();
  if (FProtocolState > pop3WaitingUser)
    ProtocolError("AUTH");
  switch (FAuthType) {
  case popAuthNone:
    User();
    return;
  case popAuthLogin:
    // The next state remains pop3WaitingUser, as a positive reply here is only a prompt. The reply
    // to the last line of the exchange moves the session to pop3Transaction.
    ExecAsync(pop3Auth, "AUTH LOGIN", pop3WaitingUser, &TCustomPop3Cli::AuthLoginNext);
    return;
  case popAuthCramMD5:
    ExecAsync(pop3Auth, "AUTH CRAM-MD5", pop3WaitingUser, &TCustomPop3Cli::AuthCramNext);
    return;
  case popAuthCramSHA1:
    break;
  }
  throw std::runtime_error("POP3 authentication CRAM-SHA1 is not available");
}

void TCustomPop3Cli::AuthLoginNext() {
  SetState(pop3InternalReady);
  // Outside a series the request kind changes with each line of the exchange, so a completed AUTH
  // LOGIN is reported as pop3Pass.
  ExecAsync(pop3User, EncodeBase64(FUserName), pop3WaitingUser, &TCustomPop3Cli::AuthLoginPass);
}

void TCustomPop3Cli::AuthLoginPass() {
  SetState(pop3InternalReady);
  // This line has no command word, so masking starts at 0 and hides all of it.
  ExecAsync(pop3Pass, EncodeBase64(FPassWord), pop3Transaction, nullptr, 0);
}

void TCustomPop3Cli::AuthCramNext() {
  // A challenge needs at least one character after "+ ". The reply was already taken as positive,
  // so the failure has to be recorded here.
  if (FLastResponse.size() <= 2) {
    FLastResponse = "500 Malformed MD5 Challenge: " + FLastResponse;
    FRequestResult = CodeRefused;
    SetErrorMessage();
    NotifyRequestDone(CodeRefused);
    return;
  }
  // The first two characters, "+ ", are not part of the base64 text. The answer is the user name,
  // a space and the 32 hex digits of the HMAC keyed with the password, all encoded as one line.
  std::string Challenge = DecodeBase64(std::string_view(FLastResponse).substr(2));
  std::string Response = FUserName + " " + HmacMD5HexDigest(FPassWord, Challenge);
  SetState(pop3InternalReady);
  ExecAsync(pop3Pass, EncodeBase64(Response), pop3Transaction, nullptr);
}

// A single QUIT completes on the second of two events, the reply and the closing, which FQuitFlag
// pairs in NotifyRequestDone. In a series the kind is not pop3Quit, so the reply alone completes
// the step.
void TCustomPop3Cli::Quit() {
  CheckReady();
  if (!FConnected) {
    // As a step of a series the series keeps its kind.
    if (!FHighLevelFlag)
      FRequestType = pop3Quit;
    FDone->Begin();
    FQuitResult = CodeClosed; // no QUIT went out
    FQuitFlag = true;         // nothing to pair with: completes at once
    NotifyRequestDone(0);
    return;
  }
  FQuitFlag = false;
  FQuitResult = CodeClosed; // until a reply says otherwise
  ExecAsync(pop3Quit, "QUIT", pop3Disconnected, nullptr);
}

void TCustomPop3Cli::Stat() {
  CheckTransaction("STAT");
  ExecAsync(pop3Stat, "STAT", pop3Transaction, &TCustomPop3Cli::StatDone);
}

void TCustomPop3Cli::List() {
  CheckTransaction("LIST");
  // A message number asks for one entry, answered on a single line; otherwise the reply is a list.
  // ParseListLine writes FMsgNum for each entry, so after a list it holds the number of the last
  // one.
  if (FMsgNum > 0)
    ExecAsync(pop3List, "LIST " + std::to_string(FMsgNum), pop3Transaction, &TCustomPop3Cli::ListSingleDone);
  else
    ExecAsync(pop3List, "LIST", pop3Transaction, &TCustomPop3Cli::StartList);
}

void TCustomPop3Cli::Uidl() {
  CheckTransaction("UIDL");
  if (FMsgNum > 0)
    ExecAsync(pop3Uidl, "UIDL " + std::to_string(FMsgNum), pop3Transaction, &TCustomPop3Cli::UidlSingleDone);
  else
    ExecAsync(pop3Uidl, "UIDL", pop3Transaction, &TCustomPop3Cli::StartUidl);
}

void TCustomPop3Cli::Retr() {
  CheckTransaction("RETR");
  ExecAsync(pop3Retr, "RETR " + std::to_string(FMsgNum), pop3Transaction, &TCustomPop3Cli::StartMessage);
}

void TCustomPop3Cli::Top() {
  CheckCommand();
  // Tested before CheckTransaction, so a bad count leaves the stored headers alone. 0 is valid and
  // asks for the headers without body lines.
  if (FMsgLines < 0)
    throw Pop3Exception("Invalid MsgLines for TOP command");
  CheckTransaction("TOP");
  ExecAsync(pop3Top, "TOP " + std::to_string(FMsgNum) + " " + std::to_string(FMsgLines), pop3Transaction,
            &TCustomPop3Cli::StartMessage);
}

void TCustomPop3Cli::Dele() {
  CheckTransaction("DELE");
  ExecAsync(pop3Dele, "DELE " + std::to_string(FMsgNum), pop3Transaction, nullptr);
}

void TCustomPop3Cli::Noop() {
  CheckTransaction("NOOP");
  ExecAsync(pop3Noop, "NOOP", pop3Transaction, nullptr);
}

void TCustomPop3Cli::Last() {
  CheckTransaction("LAST");
  ExecAsync(pop3Last, "LAST", pop3Transaction, &TCustomPop3Cli::LastDone);
}

void TCustomPop3Cli::RSet() {
  CheckTransaction("RSET");
  ExecAsync(pop3RSet, "RSET", pop3Transaction, nullptr);
}

// ---------------------------------------------------------------------------
// High-level series

void TCustomPop3Cli::Open() {
  if (FConnected)
    throw Pop3Exception("pop3 component already connected");
  CheckReady();
  CheckLineSafe(FUserName, "user name");
  CheckLineSafe(FPassWord, "password");
  FRequestType = pop3Open;
  FRequestResult = 0;
  FHighLevelFlag = true;
  FHighLevelResult = 0;
  FLastResponse.clear();
  FErrorMessage.clear();
  // The address step is included only when an address is set, so other sessions send neither CAPA
  // nor XCLIENT.
  FSeries->Start(pop3FctConnect | pop3FctUser | pop3FctPass |
                 (FClientAddress.empty() ? pop3FctNone : pop3FctClientAddress));
  DoHighLevel();
}

// Runs the next step of the series. Open calls it first, and after that NotifyRequestDone calls it
// through FWhenDone at the end of each step. The loop goes round again only when a step throws.
void TCustomPop3Cli::DoHighLevel() {
  using TStepEntry = mail::TSeriesRunner<TCustomPop3Cli>::TStep;
  static constexpr TStepEntry Steps[] = {
      {pop3FctConnect, &TCustomPop3Cli::Connect}, {pop3FctClientAddress, &TCustomPop3Cli::ClientAddressStep},
      {pop3FctUser, &TCustomPop3Cli::User},       {pop3FctPass, &TCustomPop3Cli::Pass},
      {pop3FctRPop, &TCustomPop3Cli::RPop},       {pop3FctDele, &TCustomPop3Cli::Dele},
      {pop3FctNoop, &TCustomPop3Cli::Noop},       {pop3FctList, &TCustomPop3Cli::List},
      {pop3FctRSet, &TCustomPop3Cli::RSet},       {pop3FctAPop, &TCustomPop3Cli::APop},
      {pop3FctRetr, &TCustomPop3Cli::Retr},       {pop3FctTop, &TCustomPop3Cli::Top},
      {pop3FctStat, &TCustomPop3Cli::Stat},       {pop3FctUidl, &TCustomPop3Cli::Uidl},
      {pop3FctLast, &TCustomPop3Cli::Last},       {pop3FctQuit, &TCustomPop3Cli::Quit},
  };

  for (;;) {
    if (FState == pop3Abort) {
      FSeries->Replace(pop3FctNone);
      if (FErrorMessage.empty())
        FErrorMessage = "426 Operation aborted.";
      FHighLevelResult = FRequestResult != 0 ? FRequestResult : CodeAborted;
    } else if (FSeries->Last() != pop3FctNone && FRequestResult != 0) {
      // The result is kept apart because the Quit that follows resets FRequestResult when it
      // succeeds.
      FHighLevelResult = FRequestResult;
      FSeries->Failed(pop3FctQuit);
    }

    const TStepEntry *Next = FSeries->Next(Steps);
    if (!Next) {
      // With FWhenDone cleared and a request opened, NotifyRequestDone takes its other path and
      // posts the completion of the whole series.
      FWhenDone = nullptr;
      FDone->Begin();
      NotifyRequestDone(static_cast<std::uint16_t>(FHighLevelResult));
      return;
    }
    // Set before the step runs, because a step may complete within its own call, as Quit does
    // without a connection, and the series must still move on.
    FWhenDone = &TCustomPop3Cli::DoHighLevel;
    try {
      (this->*Next->Run)();
      return;
    } catch (const std::exception &E) {
      // A step that cannot start fails the series like a refused one; the
      // runner is inside an event here, so the caller could not catch it.
      // The first step runs from Open itself, whose caller can.
      if (FSeries->Last() == pop3FctConnect) {
        FWhenDone = nullptr;
        FHighLevelFlag = false;
        throw;
      }
      if (FErrorMessage.empty())
        FErrorMessage = E.what();
      // A non-zero result sends the next turn of the loop into the failure branch above.
      FRequestResult = CodeRefused;
    }
  }
}

// ---------------------------------------------------------------------------
// The client's address, for a server that takes it (Dovecot's XCLIENT).

void TCustomPop3Cli::ClientAddressStep() {
  CheckCommand();
  // Dovecot announces XCLIENT in its greeting to a trusted client; others
  // may list it in CAPA.
  if (FServerXClient) {
    SendClientAddress();
    return;
  }
  // FProtocolState is passed as the next state because asking for capabilities does not move the
  // login. CapaReply then replaces the default handler, which would complete the step at the first
  // line.
  ExecAsync(pop3Connect, "CAPA", FProtocolState, nullptr);
  FNext = &TCustomPop3Cli::CapaReply;
}

void TCustomPop3Cli::SendClientAddress() {
  if (!IsAddress(FClientAddress)) {
    // Nothing is sent, so no ExecAsync has opened a request; Begin does it, and the step counts as
    // done. A value that is not an address is skipped without failing the login.
    FDone->Begin();
    FRequestResult = 0;
    NotifyRequestDone(0);
    return;
  }
  ExecAsync(pop3Connect, "XCLIENT ADDR=" + FClientAddress, FProtocolState, nullptr);
  FNext = &TCustomPop3Cli::XClientReply;
}

void TCustomPop3Cli::CapaReply() {
  Display("< " + FLastResponse);
  if (!FLastResponse.empty() && FLastResponse[0] == '+') {
    FNext = &TCustomPop3Cli::CapaLine;
    return;
  }
  // A server without CAPA announces nothing: the login goes on as usual.
  FRequestResult = 0;
  NotifyRequestDone(0);
}

void TCustomPop3Cli::CapaLine() {
  if (FLastResponse != ".") {
    // The first word names the capability: "XCLIENT ADDR" gives "XCLIENT". A line without a space
    // is taken whole, since find then returns npos.
    const std::string Word = FLastResponse.substr(0, FLastResponse.find(' '));
    FServerXClient = FServerXClient || SameText(Word, "XCLIENT");
    return;
  }
  if (!FServerXClient) {
    FRequestResult = 0;
    NotifyRequestDone(0);
    return;
  }
  SendClientAddress();
}

void TCustomPop3Cli::XClientReply() {
  // A refusal only means the server keeps the gateway's own address.
  Display("< " + FLastResponse);
  // Whatever the reply, the step ends with result 0, so the series goes on to the login.
  FRequestResult = 0;
  NotifyRequestDone(0);
}

} // namespace tarvo
