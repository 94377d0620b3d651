/*
 * Runs an IMAP session over an event-driven socket: a request is checked, goes out as a tagged
 * command, and reports its outcome later through a posted completion event. Received lines and
 * literals pass through ProcessLine into the response reader, and each finished response is parsed
 * and dispatched by kind. Untagged responses fill the result members, while the tagged one ends
 * the request or runs the step kept in FOnOk, which is how Open chains capabilities, TLS and
 * login. FDone lets only the first of several possible endings report. Event handlers may destroy
 * the client, so code that runs on after one checks a weak pointer first.
 */
#include "mail/ImapProt.h"

#include <algorithm>

#include "mail/LineChannel.h"
#include "mail/MimeUtil.h"
#include "mail/ProtocolCore.h"
#include "platform/WSocket.h"

namespace tarvo {

namespace {

using mail::CodeAborted;
using mail::CodeClosed;
using mail::CodeRefused;
using mail::CodeTimedOut;
using mail::CodeTooLong;
using mail::imap::TFeed;
using mail::imap::TFetchItems;
using mail::imap::TResponse;
using mail::imap::TValue;

// Finish passes the shared mail codes to OnRequestDone unchanged, so the public Imap names must
// keep the same values.
static_assert(ImapRefused == CodeRefused && ImapClosed == CodeClosed && ImapTimedOut == CodeTimedOut &&
              ImapTooLong == CodeTooLong && ImapAborted == CodeAborted);

constexpr std::string_view StateNames[] = {
    "imapReady",           "imapDnsLookup",     "imapConnecting", "imapWaitingGreeting",
    "imapWaitingResponse", "imapInternalReady", "imapAbort"};

/// Longest literal sent without waiting for the server where it offers only
/// LITERAL- (non-synchronising literals up to this size).
constexpr std::size_t LiteralMinusBytes = 4096;

/// Printable ASCII: what goes into a command as written.
bool IsPrintable(std::string_view S) {
  // An empty string passes, so String sends an empty value as a pair of quotes. CR, LF, NUL and
  // bytes of 0x80 and above fail, which keeps an argument from ending the command line early.
  return std::all_of(S.begin(), S.end(), [](char C) { return C >= 0x20 && C <= 0x7E; });
}

/// A UID set: numbers, ranges and "*", separated by commas.
bool IsUidSet(std::string_view S) {
  // Looks at the edges and the characters, not at the numbers: "1:5,9" and "*" pass, while "1:",
  // ",4" and "1,,2" fail. Since a space or a letter fails too, the set stays one argument of the
  // command.
  if (S.empty() || S.front() == ',' || S.back() == ',' || S.back() == ':' || S.front() == ':')
    return false;
  return S.find_first_not_of("0123456789:,*") == std::string_view::npos && S.find(",,") == std::string_view::npos;
}

/// Header field names separated by single spaces.
bool IsFieldList(std::string_view S) {
  // The list is put between parentheses in the fetch item, so a character that could close them or
  // start another item must not pass.
  if (S.empty() || S.front() == ' ' || S.back() == ' ' || S.find("  ") != std::string_view::npos)
    return false;
  return std::all_of(S.begin(), S.end(), [](char C) {
    return C == ' ' || C == '-' || (C >= '0' && C <= '9') || (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z');
  });
}

/// A body section: part numbers and the words of a section ("1.2",
/// "2.HEADER", "TEXT").
bool IsSection(std::string_view S) {
  // Brackets and spaces fail because the section is written between "BODY.PEEK[" and "]", and the
  // same text later has to match the item name in the reply.
  return !S.empty() && std::all_of(S.begin(), S.end(), [](char C) {
    return C == '.' || (C >= '0' && C <= '9') || (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z');
  });
}

// The match ignores case, and the command carries the action as the caller wrote it.
bool IsStoreAction(const std::string &Action) {
  for (const char *A : {"FLAGS", "+FLAGS", "-FLAGS", "FLAGS.SILENT", "+FLAGS.SILENT", "-FLAGS.SILENT"})
    if (SameText(Action, A))
      return true;
  return false;
}

// Backslash and double quote are the two characters escaped: a"b becomes "a\"b". Line ends are not
// handled here, so the value must already be printable ASCII.
std::string Quoted(std::string_view Value) {
  std::string Out = "\"";
  for (const char C : Value) {
    if (C == '"' || C == '\\')
      Out += '\\';
    Out += C;
  }
  Out += '"';
  return Out;
}

/// The mailbox name as it goes on the wire: modified UTF-7, quoted.
std::string MailboxArgument(const std::string &FolderUtf8) {
  // An empty name is refused with the same exception as malformed UTF-8. Callers convert the name
  // before Begin, so a bad one throws without starting a request.
  std::string Wire;
  if (FolderUtf8.empty() || !ImapUtf7Encode(FolderUtf8, Wire))
    throw ImapException("IMAP mailbox name is not valid UTF-8");
  return Quoted(Wire);
}

} // namespace

/// A command as it goes out: its parts, each but the last ending with a
/// synchronising literal's announcement (or, for AUTHENTICATE, with the
/// command line), so that the next waits for the server's "+".
struct TCustomImapCli::TCommand {
  // Parts and Shown begin with one empty entry, so that back() is valid at once, and they must
  // grow together: SendPart uses one index for both.
  std::vector<std::string> Parts{std::string()};
  /// What the trace shows of each part.
  std::vector<std::string> Shown{std::string()};
  // Index of the part to send next. Once it equals Parts.size() the command is out completely, and
  // a further "+" from the server is an error.
  std::size_t Next = 0;
  /// The code a NO or BAD ends the request with.
  std::uint16_t Refused = CodeRefused;

  // The bytes go to the wire and to the trace alike, so secrets must be added to Parts and Shown
  // separately instead.
  void Text(std::string_view Bytes) {
    Parts.back() += Bytes;
    Shown.back() += Bytes;
  }
  /// Value as a string: quoted when it is printable ASCII, else a literal
  /// (with NonSync one that does not wait). A secret shows as asterisks.
  void String(std::string_view Value, bool NonSync, bool Secret) {
    // Three bytes that are not printable ASCII go out as "{3+}", a line end and the bytes in one
    // part when NonSync is set. Otherwise the part ends after "{3}" and its line end, and the
    // bytes open a new part that is held back until the server answers "+".
    if (IsPrintable(Value)) {
      Parts.back() += Quoted(Value);
      Shown.back() += Secret ? std::string("\"****\"") : Quoted(Value);
      return;
    }
    const std::string Size = std::to_string(Value.size());
    const std::string ShownBytes = Secret ? std::string("****") : "{" + Size + " bytes}";
    if (NonSync) {
      Parts.back() += "{" + Size + "+}\r\n";
      Parts.back() += Value;
      Shown.back() += "{" + Size + "+} " + ShownBytes;
      return;
    }
    Text("{" + Size + "}\r\n");
    // Text added the line end to the trace as well; the two characters come off again so that the
    // shown part stays on one line.
    Shown.back().resize(Shown.back().size() - 2);
    Parts.emplace_back(Value);
    Shown.push_back(ShownBytes);
  }
  /// Ends the part sent so far as a line of its own, to be followed by the
  /// next after the server's "+".
  void Wait() {
    // Send later adds the command's closing line end to the last part, so the part opened here
    // needs none of its own.
    Text("\r\n");
    Shown.back().resize(Shown.back().size() - 2);
    Parts.emplace_back();
    Shown.emplace_back();
  }
};

TCustomImapCli::TCustomImapCli(TComponent *AOwner)
    : TComponent(AOwner), FWSocket(std::make_unique<TWSocket>(nullptr)),
      FLines(std::make_unique<mail::TLineChannel>(*FWSocket, mail::TLineCut::ImapPieces)),
      FDone(std::make_unique<mail::TRequestDone>()),
      FTimer(std::make_unique<mail::TResponseTimer>([this] { ResponseTimedOut(); })),
      FReader(std::make_unique<mail::imap::TResponseReader>()) {
  // With the completion already claimed, a close or an untagged response that arrives outside a
  // request finds nothing to report.
  static_cast<void>(FDone->Claim()); // no request yet
  FWSocket->OnSessionClosed = [this](TObject *, std::uint16_t E) { WSocketSessionClosed(E); };
}

TCustomImapCli::~TCustomImapCli() {
  // The timer goes first because its callback calls into this object.
  FTimer.reset();
  FDone.reset();
}

std::chrono::milliseconds TCustomImapCli::ResponseTimeout() const {
  return FTimer->Limit();
}

void TCustomImapCli::SetResponseTimeout(std::chrono::milliseconds Value) {
  FTimer->SetLimit(Value);
}

// The literal bound is kept in FLiteralLimit besides the reader, since UidFetchPart may raise the
// reader's bound for one request and Begin puts this value back. A RequestBytes of 0 switches the
// bound on the whole reply off.
void TCustomImapCli::SetReplyLimits(std::size_t LineBytes, std::size_t LiteralBytes, std::size_t RequestBytes) {
  FReader->SetLimits({LineBytes, LiteralBytes});
  FLiteralLimit = LiteralBytes;
  FRequestLimit = RequestBytes;
}

bool TCustomImapCli::HasCapability(std::string_view Name) const {
  return std::any_of(FCapabilities.begin(), FCapabilities.end(),
                     [Name](const std::string &C) { return SameText(C, std::string(Name)); });
}

// ---------------------------------------------------------------------------
// Events and common steps

void TCustomImapCli::WindowProc(unsigned Msg, std::uintptr_t WParam) {
  // Reached through the call that Finish posts, with the request's error code in WParam.
  if (Msg != WM_IMAP_REQUEST_DONE)
    return;
  if (OnRequestDone)
    OnRequestDone(this, FRequestType, static_cast<std::uint16_t>(WParam));
}

void TCustomImapCli::SetState(TImapState Value) {
  if (mail::ChangeState(this, FState, Value, StateNames) && OnStateChange)
    OnStateChange(this);
}

void TCustomImapCli::Display(const std::string &Msg) {
  if (OnDisplay)
    OnDisplay(this, Msg);
}

// imapInternalReady, the state between two steps of a series, counts as ready here as well as
// imapReady.
void TCustomImapCli::CheckReady() const {
  if (FState != imapReady && FState != imapInternalReady)
    throw ImapException("IMAP component not ready");
}

void TCustomImapCli::CheckConnected() const {
  CheckReady();
  if (!FConnected)
    throw ImapException("IMAP component not connected");
}

void TCustomImapCli::CheckAuthenticated() const {
  // Compares by order, so the protocol states must stay ranked: a selected mailbox has to count as
  // more than imapAuthenticated, or List and Create would be refused after a Select.
  CheckConnected();
  if (FProtocolState < imapAuthenticated)
    throw ImapException("IMAP component not logged in");
}

void TCustomImapCli::CheckSelected() const {
  CheckConnected();
  if (FProtocolState != imapSelected)
    throw ImapException("IMAP component has no mailbox selected");
}

// Requests call this after their checks have passed, so an exception for a bad argument leaves the
// last request's error and results in place. It also takes back a literal bound that UidFetchPart
// raised.
void TCustomImapCli::Begin(TImapRequest RqType) {
  FRequestType = RqType;
  FDone->Begin();
  FErrorMessage.clear();
  FMalformed.clear();
  FRequestBytes = 0;
  FReader->SetLimits({FReader->Limits().LineBytes, FLiteralLimit});
}

// The tag goes before the first part and the line end after the last, which are the same string
// for a simple command: the first one of a session leaves as "a1 CAPABILITY" and a line end. OnOk
// runs when the tagged OK arrives; with nullptr that OK ends the request.
void TCustomImapCli::Send(TCommand Command, TStep OnOk) {
  FTag = "a" + std::to_string(++FTagCount);
  Command.Parts.front().insert(0, FTag + " ");
  Command.Shown.front().insert(0, FTag + " ");
  Command.Parts.back() += "\r\n";
  FCommand = std::make_unique<TCommand>(std::move(Command));
  FOnOk = OnOk;
  SetState(imapWaitingResponse);
  SendPart();
}

// Sends one part and moves Next on. Send calls it for the first part and HandleContinuation for
// each later one, and the timer is armed for every part, so a login in two parts has the time
// limit for each.
void TCustomImapCli::SendPart() {
  TCommand &C = *FCommand;
  const std::size_t I = C.Next++;
  Display("> " + C.Shown[I]);
  FTimer->Arm();
  FLines->SendFramed(C.Parts[I], false);
}

// Several paths may try to end the same request, such as an error followed by the socket's close
// event. The first claim wins and later calls return here without touching the state.
void TCustomImapCli::Finish(std::uint16_t Error) {
  if (!FDone->Claim())
    return;
  FTimer->Stop();
  FCommand.reset();
  FOnOk = nullptr;
  FStreaming = false;
  // Applies when the connection still stands, for instance after a refused LOGIN. DropWithError
  // and TlsFailed clear FConnected beforehand and deal with the socket themselves.
  if (Error != 0 && FRequestType == imapOpen && FConnected) {
    // A session that could not be opened is of no use: it goes.
    FConnected = false;
    FProtocolState = imapDisconnected;
    FLines->Reset();
    FReader->Reset();
    FWSocket->Abort();
  }
  SetState(imapReady);
  FDone->Post([this, Error] { WindowProc(WM_IMAP_REQUEST_DONE, Error); });
}

// The first error text of a request is kept, so a later failure on the way out does not hide the
// cause.
void TCustomImapCli::Fail(std::uint16_t Error, const std::string &Text) {
  if (FErrorMessage.empty())
    FErrorMessage = Text;
  Display(Text);
  Finish(Error);
}

// FConnected is cleared before Fail so that Finish leaves the socket alone. The socket is aborted
// after the request has ended, so that the close event finds it reported and cannot replace Code
// with CodeClosed.
void TCustomImapCli::DropWithError(std::uint16_t Code, const std::string &Text) {
  FConnected = false;
  FProtocolState = imapDisconnected;
  Fail(Code, Text);
  FLines->Reset();
  FReader->Reset();
  FWSocket->Abort();
}

void TCustomImapCli::ResponseTimedOut() {
  DropWithError(CodeTimedOut, mail::SocketErrorText("", CodeTimedOut));
}

// ---------------------------------------------------------------------------
// Connection

void TCustomImapCli::Open() {
  CheckReady();
  if (FConnected)
    throw ImapException("IMAP component already connected");
  // The PLAIN response separates its fields with NUL bytes, so one inside the name or the password
  // would shift the fields.
  if (FUserName.find('\0') != std::string::npos || FPassWord.find('\0') != std::string::npos)
    throw ImapException("IMAP user name and password must not contain NUL");
  Begin(imapOpen);
  FLines->Reset();
  FReader->Reset();
  FTagCount = 0;
  FCapabilities.clear();
  FSawCapabilities = false;
  FLoggingOut = false;
  FTlsPending = false;
  FByeLine.clear();
  FMailbox = {};
  FExpunged.clear();
  // Until the greeting sets it, the session counts as disconnected; nothing learned from an
  // earlier connection may survive into this one.
  FProtocolState = imapDisconnected;
  FWSocket->OnDnsLookupDone = [this](TObject *, std::uint16_t E) { WSocketDnsLookupDone(E); };
  SetState(imapDnsLookup);
  FTimer->Arm(); // lookup, connection and greeting together
  try {
    FWSocket->DnsLookup(FHost);
  } catch (...) {
    // Abort ends the request that Begin started, so the component is ready again when the
    // exception reaches the caller. The completion event is posted with CodeAborted as well.
    Abort();
    throw;
  }
}

void TCustomImapCli::WSocketDnsLookupDone(std::uint16_t Error) {
  if (Error != 0) {
    // Cancelling the lookup in Abort may come back here as an error; FAborting turns it into
    // CodeAborted instead of a lookup failure.
    Fail(FAborting ? CodeAborted : Error, mail::SocketErrorText("", Error));
    return;
  }
  FWSocket->SetAddr(FWSocket->DnsResult());
  FWSocket->SetProto("tcp");
  FWSocket->SetPort(FPort);
  FWSocket->SetLocalAddr(FLocalAddr);
  FWSocket->OnSessionConnected = [this](TObject *, std::uint16_t E) { WSocketSessionConnected(E); };
  FWSocket->OnDataAvailable = [this](TObject *, std::uint16_t) { WSocketDataAvailable(); };
  FWSocket->OnTlsDone = [this](TObject *, std::uint16_t E) { WSocketTlsDone(E); };
  SetState(imapConnecting);
  try {
    FWSocket->Connect();
  } catch (const std::exception &E) {
    Fail(CodeRefused, std::string("ESocketException: ") + E.what());
  }
}

void TCustomImapCli::WSocketSessionConnected(std::uint16_t Error) {
  if (Error != 0) {
    Fail(Error, mail::SocketErrorText("", Error));
    FWSocket->Close();
    return;
  }
  // With implicit TLS the handshake comes before the greeting, and FConnected stays false until
  // WSocketTlsDone reports success.
  if (FTlsMode == tlsImplicit) {
    StartTls();
    return;
  }
  FConnected = true;
  SetState(imapWaitingGreeting);
}

void TCustomImapCli::StartTls() {
  // What came in the clear after the STARTTLS reply is never looked at.
  FLines->Reset();
  FReader->Reset();
  // While this is set ProcessLine asks for no more lines, so the rest of a batch received before
  // the handshake is not read as part of the encrypted session.
  FTlsPending = true;
  try {
    FWSocket->StartTls(FHost, FCaPath);
  } catch (const std::exception &E) {
    FTlsPending = false;
    TlsFailed(TLS_E_HANDSHAKE, mail::TlsErrorText("", TLS_E_HANDSHAKE, E.what()));
  }
}

void TCustomImapCli::TlsFailed(std::uint16_t Code, const std::string &Text) {
  FConnected = false;
  FProtocolState = imapDisconnected;
  Fail(Code, Text);
  FWSocket->Close();
}

void TCustomImapCli::WSocketTlsDone(std::uint16_t Error) {
  FTlsPending = false;
  if (Error != 0) {
    TlsFailed(Error, mail::TlsErrorText("", Error, FWSocket->TlsErrorDetail()));
    return;
  }
  // Implicit TLS still has the greeting to come. After STARTTLS the server sends no second
  // greeting, so the client speaks first.
  if (FTlsMode == tlsImplicit) {
    FConnected = true;
    SetState(imapWaitingGreeting);
    return;
  }
  // Capabilities told in the clear may have been forged: ask again.
  SetState(imapInternalReady);
  TCommand C;
  C.Text("CAPABILITY");
  Send(std::move(C), &TCustomImapCli::OpenLogin);
}

// The connection state is cleared before the event, so a handler already sees the client as
// disconnected. What follows picks the outcome of a request still running: an abort first, then a
// logout, then an unexpected close.
void TCustomImapCli::WSocketSessionClosed(std::uint16_t Error) {
  FConnected = false;
  FProtocolState = imapDisconnected;
  FLines->Reset();
  FReader->Reset();
  const std::weak_ptr<int> Alive = FDone->Watch();
  if (OnSessionClosed)
    OnSessionClosed(this, Error);
  // The handler may have destroyed the client, in which case no member may be touched, so
  // expired() has to be tested first.
  if (Alive.expired() || FDone->Reported())
    return;
  if (FAborting) {
    Fail(CodeAborted, "Operation aborted");
    return;
  }
  // A server that closes after LOGOUT without its tagged OK has still done what was asked, so the
  // request succeeds.
  if (FLoggingOut) {
    Finish(0);
    return;
  }
  Fail(CodeClosed, FByeLine.empty() ? mail::SocketErrorText("", CodeClosed) : FByeLine);
}

// FAborting is set while the lookup and the socket are torn down, so that callbacks made from
// there report CodeAborted. If none of them ended the request, it is ended here.
void TCustomImapCli::Abort() {
  FTimer->Stop();
  SetState(imapAbort);
  FAborting = true;
  FWSocket->CancelDnsLookup();
  FWSocket->Abort();
  if (!FDone->Reported())
    Fail(CodeAborted, "Operation aborted");
  FAborting = false;
  FTlsPending = false;
  FConnected = false;
  FProtocolState = imapDisconnected;
  SetState(imapReady);
}

// ---------------------------------------------------------------------------
// Receiving

void TCustomImapCli::WSocketDataAvailable() {
  FLines->Receive([this](const mail::TLine &Line) { return ProcessLine(Line); });
}

// Returning false stops the delivery of further lines. Raw lines carry literal bytes, which the
// reader counts; the others are line pieces, which it assembles.
bool TCustomImapCli::ProcessLine(const mail::TLine &Line) {
  const std::weak_ptr<int> Alive = FDone->Watch();
  if (Line.Raw) {
    if (!CountReply(Line.Text.size()) || !TakeLiteral(Line))
      return false;
  } else {
    // The two extra bytes stand for the line end that was cut off: a whole line of 40 characters
    // counts as 42 towards the request's bound.
    if (!CountReply(Line.Text.size() + (Line.EndsLine ? 2 : 0)))
      return false;
    switch (FReader->AddLine(Line.Text, Line.EndsLine)) {
    case TFeed::NeedLine:
      return true;
    case TFeed::TooLong:
      TooLong();
      return false;
    case TFeed::NeedLiteral:
      FLastResponse = FReader->LastLine();
      Display("< " + FLastResponse);
      if (!LiteralAnnounced())
        return false;
      break;
    case TFeed::Complete:
      FLastResponse = FReader->LastLine();
      Display("< " + FLastResponse);
      ResponseReady();
      break;
    }
  }
  // Reading goes on only while the client exists and is connected and no handshake is pending. The
  // expired test comes first because the other two read members.
  return !Alive.expired() && FConnected && !FTlsPending;
}

void TCustomImapCli::TooLong() {
  // A literal size above 0 tells an oversized literal from an overlong line, which announces none.
  const std::size_t Literal = FReader->LiteralSize();
  if (Literal > 0)
    DropWithError(CodeTooLong, "literal of " + std::to_string(Literal) + " bytes passes the bound of " +
                                   std::to_string(FReader->Limits().LiteralBytes) + " bytes");
  else
    DropWithError(CodeTooLong, "line longer than " + std::to_string(FReader->Limits().LineBytes) + " bytes");
}

// Adds up everything received since Begin, streamed literals included. A reply of exactly
// FRequestLimit bytes still passes, and a limit of 0 means no bound.
bool TCustomImapCli::CountReply(std::size_t Bytes) {
  FRequestBytes += Bytes;
  if (FRequestLimit == 0 || FRequestBytes <= FRequestLimit)
    return true;
  DropWithError(CodeTooLong, "reply longer than " + std::to_string(FRequestLimit) + " bytes");
  return false;
}

bool TCustomImapCli::LiteralAnnounced() {
  const std::uint64_t Size = FReader->LiteralSize();
  // Only a literal that is the value of the requested part is streamed. Another one, such as a
  // header in an unrelated FETCH, is kept in the reader for parsing.
  FStreaming = FRequestType == imapUidFetchPart && !FDone->Reported() && IsPartLiteral();
  // FPartBytes never passes FPartLength, because both delivery paths check first, so the
  // subtraction cannot wrap. With a window of 1000 and 600 bytes delivered, a literal of 500 is
  // refused, since 400 are left.
  if (FStreaming && FPartLength > 0 && Size > FPartLength - FPartBytes) {
    DropWithError(CodeTooLong,
                  "the server sent " + std::to_string(Size) + " bytes for a window of " + std::to_string(FPartLength));
    return false;
  }
  // No bytes will arrive for an empty literal, so it is completed at once and the reader goes on
  // with the next line.
  if (Size == 0) {
    static_cast<void>(FReader->AddLiteral({}, !FStreaming));
    FStreaming = false;
    return true;
  }
  FLines->ReadBytes(static_cast<std::size_t>(Size));
  return true;
}

bool TCustomImapCli::IsPartLiteral() const {
  // The first line must be untagged, while the item name comes from the line announcing this
  // literal, which may be a later line of the same response.
  const std::string &First = FReader->FirstLine();
  if (First.size() < 2 || First[0] != '*' || First[1] != ' ')
    return false;
  const std::string_view Item = mail::imap::LiteralItem(FReader->LiteralLine());
  // A prefix is enough because FPartItem ends with "]": "BODY[1.2]" matches "BODY[1.2]<0>" but not
  // "BODY[1.2.3]".
  return Item.size() >= FPartItem.size() && SameText(std::string(Item.substr(0, FPartItem.size())), FPartItem);
}

bool TCustomImapCli::TakeLiteral(const mail::TLine &Line) {
  // Copied before the last piece clears FStreaming, since that piece still has to go to the
  // caller.
  const bool Streaming = FStreaming;
  if (Line.EndsLine)
    FStreaming = false;
  static_cast<void>(FReader->AddLiteral(Line.Text, !Streaming));
  if (!Streaming)
    return true;
  // Tells TakePart that this response's part has been delivered already, so that the value the
  // reader left empty is not delivered again.
  FPartStreamed = true;
  const std::weak_ptr<int> Alive = FDone->Watch();
  DeliverPart(Line.Text);
  return !Alive.expired();
}

void TCustomImapCli::DeliverPart(std::string_view Bytes) {
  // Counted whether or not a handler takes the bytes, since the window checks rest on this sum.
  // Without a handler the bytes gather in FPartData.
  FPartBytes += Bytes.size();
  if (OnPartData)
    OnPartData(this, Bytes);
  else
    FPartData.append(Bytes);
}

void TCustomImapCli::ResponseReady() {
  // Taken before it is handled, so that the reader is empty when a step sends the next command or
  // resets it.
  const mail::imap::TRawResponse Raw = FReader->Take();
  TResponse R;
  std::string Why;
  const std::weak_ptr<int> Alive = FDone->Watch();
  if (mail::imap::ParseResponse(Raw, R, Why))
    HandleResponse(R);
  else
    Malformed(R, Why);
  // An event handler may have destroyed the client.
  if (!Alive.expired())
    FPartStreamed = false;
}

void TCustomImapCli::Malformed(const TResponse &R, const std::string &Why) {
  Display("malformed response (" + Why + ")");
  // Without a valid greeting there is no session to go on with, so the connection is dropped at
  // once.
  if (FState == imapWaitingGreeting) {
    DropWithError(CodeRefused, "malformed greeting: " + R.Line);
    return;
  }
  // A broken reply to the current command still tells that the command is over, so the request
  // fails now instead of running into the timeout.
  if (R.Kind == TResponse::respTagged && R.Tag == FTag && !FDone->Reported()) {
    Fail(CodeRefused, "malformed response: " + R.Line);
    return;
  }
  // An untagged response of a kind the request reads makes its result
  // untrustworthy; others are not this client's business.
  if (FMalformed.empty() && ReadsResponse(R.Name))
    FMalformed = "malformed response: " + R.Line;
}

// Names the response each request takes its result from. Requests that fall to the default, such
// as a STORE, need just the tagged reply, so a malformed untagged response does not fail them.
bool TCustomImapCli::ReadsResponse(const std::string &Name) const {
  if (FDone->Reported())
    return false;
  switch (FRequestType) {
  case imapOpen:
  case imapCapability:
    return Name == "CAPABILITY";
  case imapList:
    return Name == "LIST";
  case imapSelect:
  case imapExamine:
    return Name == "FLAGS";
  case imapUidSearch:
    return Name == "SEARCH";
  case imapUidFetchHeaders:
  case imapUidFetchStructure:
  case imapUidFetchPart:
    return Name == "FETCH";
  default:
    return false;
  }
}

void TCustomImapCli::HandleResponse(const TResponse &R) {
  if (FState == imapWaitingGreeting) {
    HandleGreeting(R);
    return;
  }
  switch (R.Kind) {
  case TResponse::respContinuation:
    HandleContinuation(R);
    return;
  case TResponse::respUntagged:
    HandleUntagged(R);
    return;
  case TResponse::respTagged:
    HandleTagged(R);
    return;
  }
}

void TCustomImapCli::HandleGreeting(const TResponse &R) {
  // OK, PREAUTH and BYE are the status names that get past this test; BYE is then treated as a
  // closed connection.
  if (R.Kind != TResponse::respUntagged || !R.IsStatus() || R.Name == "NO" || R.Name == "BAD") {
    DropWithError(CodeRefused, "not an IMAP greeting: " + R.Line);
    return;
  }
  if (R.Name == "BYE") {
    DropWithError(CodeClosed, R.Line);
    return;
  }
  // A greeting may carry a CAPABILITY code. It sets FSawCapabilities, which saves the extra
  // command below.
  HandleStatusCode(R);
  FProtocolState = R.Name == "PREAUTH" ? imapAuthenticated : imapNotAuthenticated;
  SetState(imapInternalReady);
  if (OnSessionConnected)
    OnSessionConnected(this, 0);
  if (FSawCapabilities) {
    OpenCapabilities();
    return;
  }
  TCommand C;
  C.Text("CAPABILITY");
  Send(std::move(C), &TCustomImapCli::OpenCapabilities);
}

void TCustomImapCli::HandleContinuation(const TResponse &R) {
  // A "+" lets the next part go if one is left, be it a literal's bytes or the AUTHENTICATE
  // response.
  if (FCommand && FCommand->Next < FCommand->Parts.size() && !FDone->Reported()) {
    SendPart();
    return;
  }
  // Nothing of ours waits for it (a second SASL challenge, a server out of
  // step): the conversation cannot go on.
  DropWithError(CodeRefused, "unexpected continuation: " + R.Line);
}

void TCustomImapCli::HandleStatusCode(const TResponse &R) {
  // While a mailbox is being opened its data gathers in FOpening, and SelectDone moves it over on
  // success. A failed SELECT therefore leaves no half-filled FMailbox.
  TImapMailbox &Box = Selecting() ? FOpening : FMailbox;
  // Stores the code's argument only if it is a single number that fits 32 bits; otherwise the slot
  // keeps its value.
  const auto Number = [&R](std::uint32_t &Slot) {
    if (R.CodeArgs.size() == 1 && R.CodeArgs[0].Kind == TValue::valNumber && R.CodeArgs[0].Number <= UINT32_MAX)
      Slot = static_cast<std::uint32_t>(R.CodeArgs[0].Number);
  };
  if (R.Code == "CAPABILITY") {
    FCapabilities.clear();
    for (const TValue &V : R.CodeArgs)
      FCapabilities.push_back(V.Text);
    FSawCapabilities = true;
  } else if (R.Code == "UIDVALIDITY") {
    Number(Box.UidValidity);
  } else if (R.Code == "UIDNEXT") {
    Number(Box.UidNext);
  } else if (R.Code == "UNSEEN") {
    Number(Box.Unseen);
  } else if (R.Code == "PERMANENTFLAGS") {
    if (R.CodeArgs.size() == 1)
      static_cast<void>(mail::imap::DecodeFlags(R.CodeArgs[0], Box.PermanentFlags));
  } else if (R.Code == "READ-ONLY") {
    Box.ReadOnly = true;
  } else if (R.Code == "READ-WRITE") {
    Box.ReadOnly = false;
  }
}

bool TCustomImapCli::Selecting() const {
  return (FRequestType == imapSelect || FRequestType == imapExamine) && !FDone->Reported();
}

void TCustomImapCli::HandleUntagged(const TResponse &R) {
  if (R.Name == "BYE") {
    FByeLine = R.Line;
    // The server says BYE before the tagged OK of a LOGOUT, so here it is expected and the request
    // waits on.
    if (FLoggingOut)
      return;
    if (FDone->Reported()) {
      // Between requests: nothing waits to hear of it but Connected.
      FConnected = false;
      FProtocolState = imapDisconnected;
      FWSocket->Close();
      return;
    }
    DropWithError(CodeClosed, R.Line);
    return;
  }
  if (R.IsStatus()) {
    HandleStatusCode(R);
    return;
  }
  TImapMailbox &Box = Selecting() ? FOpening : FMailbox;
  // Results are gathered only while the request that asked for them is running; a late LIST or
  // SEARCH must not change them.
  const bool Asked = !FDone->Reported();
  if (R.Name == "CAPABILITY") {
    FCapabilities.clear();
    for (const TValue &V : R.Data)
      FCapabilities.push_back(V.Text);
    FSawCapabilities = true;
  } else if (R.Name == "LIST" && Asked && FRequestType == imapList) {
    TImapFolder Folder;
    if (mail::imap::DecodeList(R, Folder))
      FFolders.push_back(std::move(Folder));
    else if (FMalformed.empty())
      FMalformed = "malformed response: " + R.Line;
  } else if (R.Name == "FLAGS") {
    static_cast<void>(R.Data.size() == 1 && mail::imap::DecodeFlags(R.Data[0], Box.Flags));
  } else if (R.Name == "SEARCH" && Asked && FRequestType == imapUidSearch) {
    // Results add up over several SEARCH responses. A UID is never 0 and fits 32 bits, so another
    // value marks the whole result as malformed, and HandleTagged then fails the request despite
    // an OK.
    for (const TValue &V : R.Data) {
      if (V.Kind != TValue::valNumber || V.Number == 0 || V.Number > UINT32_MAX) {
        FMalformed = "malformed response: " + R.Line;
        break;
      }
      FSearchUids.push_back(static_cast<std::uint32_t>(V.Number));
    }
  } else if (R.Name == "EXISTS" && R.HasNumber) {
    Box.Exists = R.Number;
    // Counts for a mailbox still being opened are part of its opening and raise no event.
    if (&Box == &FMailbox && OnExists)
      OnExists(this, R.Number);
  } else if (R.Name == "RECENT" && R.HasNumber) {
    Box.Recent = R.Number;
  } else if (R.Name == "EXPUNGE" && R.HasNumber) {
    // Keeps the unsigned count from wrapping below 0 when the server reports more removals than
    // messages.
    if (Box.Exists > 0)
      --Box.Exists;
    // Each number is valid at the moment it arrives, as every removal moves the later messages
    // down by one: removing messages 3, 4 and 5 may be told as 3, 3, 3. The order must therefore
    // be kept.
    FExpunged.push_back(R.Number);
    if (OnExpunge)
      OnExpunge(this, R.Number);
  } else if (R.Name == "FETCH") {
    HandleFetch(R);
  }
}

void TCustomImapCli::HandleFetch(const TResponse &R) {
  TFetchItems F;
  if (!mail::imap::DecodeFetch(R, F)) {
    if (FMalformed.empty() && ReadsResponse(R.Name))
      FMalformed = "malformed response: " + R.Line;
    return;
  }
  // The running request has first claim on the response. If it carries none of the requested data,
  // it is read as a flag change instead.
  if (!FDone->Reported() && TakeFetched(F, R.Line))
    return;
  // Someone else's change, or one a STORE reports.
  std::vector<std::string> Changed;
  const TValue *Flags = F.Find("FLAGS");
  if (Flags && mail::imap::DecodeFlags(*Flags, Changed) && OnFlags)
    OnFlags(this, F.SeqNum, FetchedUid(F), Changed);
}

// 0 stands for a UID that is absent, not a number or too large. TakeFetched treats that as
// malformed, while OnFlags hands the 0 on.
std::uint32_t TCustomImapCli::FetchedUid(const TFetchItems &F) {
  const TValue *Uid = F.Find("UID");
  return Uid && Uid->Kind == TValue::valNumber && Uid->Number <= UINT32_MAX ? static_cast<std::uint32_t>(Uid->Number)
                                                                            : 0;
}

bool TCustomImapCli::TakeFetched(const TFetchItems &F, const std::string &Line) {
  // The prefix covers both forms requested here, "BODY[HEADER]" and "BODY[HEADER.FIELDS (...)]".
  const TValue *Header = F.FindPrefix("BODY[HEADER");
  const TValue *Body = F.Find("BODYSTRUCTURE");
  if (FRequestType == imapUidFetchPart) {
    const TValue *Part = F.FindPrefix(FPartItem);
    if (Part)
      TakePart(*Part);
    return Part != nullptr;
  }
  // A FETCH without the item this request is for may be an unrelated flag change, so it is left to
  // HandleFetch.
  if ((FRequestType != imapUidFetchHeaders || !Header) && (FRequestType != imapUidFetchStructure || !Body))
    return false;
  TImapMessage M;
  M.SeqNum = F.SeqNum;
  M.Uid = FetchedUid(F);
  const TValue *Flags = F.Find("FLAGS");
  // A message without a usable UID or with a broken flag list is still added below, but it sets
  // FMalformed, so the request fails at its tagged OK. Missing FLAGS are no error.
  bool Good = M.Uid != 0 && (!Flags || mail::imap::DecodeFlags(*Flags, M.Flags));
  if (const TValue *Size = F.Find("RFC822.SIZE"); Size && Size->Kind == TValue::valNumber)
    M.Size = Size->Number;
  if (Header) {
    Good = Good && Header->Kind != TValue::valList;
    M.Header = Header->Text;
  }
  if (Body) {
    M.HasBody = mail::imap::DecodeBodyStructure(*Body, M.Body);
    Good = Good && M.HasBody;
  }
  if (!Good && FMalformed.empty())
    FMalformed = "malformed response: " + Line;
  FMessages.push_back(std::move(M));
  return true;
}

void TCustomImapCli::TakePart(const TValue &Part) {
  // A literal went to the caller as it came; a quoted string (or NIL) is
  // handed over here.
  if (FPartStreamed || Part.Kind == TValue::valList)
    return;
  // The same window rule as for literals, applied to a part sent as a quoted string. It has to
  // come before DeliverPart, which adds to FPartBytes.
  if (FPartLength > 0 && Part.Text.size() > FPartLength - FPartBytes) {
    DropWithError(CodeTooLong, "the server sent " + std::to_string(Part.Text.size()) + " bytes for a window of " +
                                   std::to_string(FPartLength));
    return;
  }
  DeliverPart(Part.Text);
}

void TCustomImapCli::HandleTagged(const TResponse &R) {
  if (R.Tag != FTag || FDone->Reported()) {
    Display("tagged response to no command in flight: " + R.Line);
    return;
  }
  // Comes before the step below, because the tagged reply's code belongs to it: OpenLoggedIn looks
  // at FSawCapabilities, and SelectDone takes over FOpening with READ-ONLY already applied.
  HandleStatusCode(R);
  if (R.Name != "OK") {
    // Read before Fail, since Finish destroys the command.
    const std::uint16_t Code = FCommand ? FCommand->Refused : CodeRefused;
    if (Code != CodeRefused) {
      // A refused STARTTLS: nothing more goes over this connection.
      DropWithError(Code, mail::TlsErrorText("", Code, "STARTTLS refused: " + R.Line));
      return;
    }
    if (FLoggingOut) {
      // Cleared before Fail so that the later close is not taken for a logout that is still
      // running.
      FLoggingOut = false;
      Fail(CodeRefused, R.Line);
      DropConnection();
      return;
    }
    Fail(CodeRefused, R.Line);
    return;
  }
  // The command succeeded, but a response it depends on could not be read, so the result must not
  // pass as complete.
  if (!FMalformed.empty()) {
    Fail(CodeRefused, FMalformed);
    return;
  }
  if (TStep Step = FOnOk) {
    // Cleared before the call, because the step may send another command and store its own
    // successor there.
    FOnOk = nullptr;
    SetState(imapInternalReady);
    (this->*Step)();
    return;
  }
  Finish(0);
}

void TCustomImapCli::DropConnection() {
  FConnected = false;
  FProtocolState = imapDisconnected;
  FLines->Reset();
  FReader->Reset();
  FWSocket->Close();
}

// ---------------------------------------------------------------------------
// The Open series

void TCustomImapCli::OpenCapabilities() {
  // Goes straight to the login when STARTTLS is not wanted or the connection is already encrypted.
  if (FTlsMode != tlsStartTls || FWSocket->TlsActive()) {
    OpenLogin();
    return;
  }
  // Falling back to clear text would send the password unencrypted, so a missing STARTTLS ends the
  // session. PREAUTH ends it too, since STARTTLS is allowed only before authentication.
  if (FProtocolState != imapNotAuthenticated || !HasCapability("STARTTLS")) {
    DropWithError(TLS_E_NOT_OFFERED, mail::TlsErrorText("", TLS_E_NOT_OFFERED,
                                                        FProtocolState != imapNotAuthenticated
                                                            ? "the server logged in before STARTTLS (PREAUTH)"
                                                            : "the server does not offer STARTTLS"));
    return;
  }
  TCommand C;
  C.Text("STARTTLS");
  // A code other than CodeRefused makes HandleTagged drop the connection when the server says NO
  // or BAD.
  C.Refused = TLS_E_NOT_OFFERED;
  Send(std::move(C), &TCustomImapCli::OpenStartTls);
}

void TCustomImapCli::OpenStartTls() {
  FCapabilities.clear();
  FSawCapabilities = false;
  FCommand.reset();
  StartTls();
}

void TCustomImapCli::OpenLogin() {
  if (FProtocolState != imapNotAuthenticated) {
    Finish(0); // PREAUTH
    return;
  }
  // Capabilities may change with the login, so only those told from here on count; without any,
  // OpenLoggedIn asks again.
  FSawCapabilities = false;
  TCommand C;
  if (HasCapability("AUTH=PLAIN")) {
    // The PLAIN message is an empty authorization identity, the user name and the password, with a
    // NUL before each of the last two. For "ann" and "pw" that is 7 bytes, or 12 characters in
    // base64.
    std::string Response;
    Response += '\0';
    Response += FUserName;
    Response += '\0';
    Response += FPassWord;
    const std::string Encoded = EncodeBase64(Response);
    C.Text("AUTHENTICATE PLAIN");
    // SASL-IR lets the response follow on the command line and saves a round trip; otherwise it
    // waits in a second part for the server's "+". Both ways fill Parts and Shown separately to
    // keep the credentials out of the trace.
    if (HasCapability("SASL-IR")) {
      C.Parts.back() += " " + Encoded;
      C.Shown.back() += " ****";
    } else {
      C.Wait();
      C.Parts.back() += Encoded;
      C.Shown.back() += "****";
    }
  } else if (HasCapability("LOGINDISABLED")) {
    DropWithError(CodeRefused, "the server allows no LOGIN (LOGINDISABLED) and offers no AUTH=PLAIN");
    return;
  } else {
    // LITERAL+ allows a literal of any size without waiting, LITERAL- only up to 4096 bytes, so
    // under LITERAL- a name of 4097 bytes that needs a literal waits for "+".
    const bool LiteralPlus = HasCapability("LITERAL+");
    const bool LiteralMinus = HasCapability("LITERAL-");
    C.Text("LOGIN ");
    C.String(FUserName, LiteralPlus || (LiteralMinus && FUserName.size() <= LiteralMinusBytes), false);
    C.Text(" ");
    C.String(FPassWord, LiteralPlus || (LiteralMinus && FPassWord.size() <= LiteralMinusBytes), true);
  }
  Send(std::move(C), &TCustomImapCli::OpenLoggedIn);
}

void TCustomImapCli::OpenLoggedIn() {
  FProtocolState = imapAuthenticated;
  if (FSawCapabilities) {
    Finish(0);
    return;
  }
  TCommand C;
  C.Text("CAPABILITY");
  Send(std::move(C), nullptr);
}

// ---------------------------------------------------------------------------
// Requests

void TCustomImapCli::Capability() {
  CheckConnected();
  Begin(imapCapability);
  TCommand C;
  C.Text("CAPABILITY");
  Send(std::move(C), nullptr);
}

void TCustomImapCli::List() {
  CheckAuthenticated();
  Begin(imapList);
  FFolders.clear();
  TCommand C;
  // With an empty reference, "*" matches names at every level of the hierarchy.
  C.Text("LIST \"\" \"*\"");
  Send(std::move(C), nullptr);
}

void TCustomImapCli::Create(const std::string &FolderUtf8) {
  CheckAuthenticated();
  const std::string Name = MailboxArgument(FolderUtf8);
  Begin(imapCreate);
  TCommand C;
  C.Text("CREATE " + Name);
  Send(std::move(C), nullptr);
}

void TCustomImapCli::Select(const std::string &FolderUtf8) {
  OpenMailbox(imapSelect, FolderUtf8);
}

void TCustomImapCli::Examine(const std::string &FolderUtf8) {
  OpenMailbox(imapExamine, FolderUtf8);
}

// The new mailbox is built up in FOpening. ReadOnly starts as true for EXAMINE, and a READ-ONLY or
// READ-WRITE code in the reply can still change it.
void TCustomImapCli::OpenMailbox(TImapRequest RqType, const std::string &FolderUtf8) {
  CheckAuthenticated();
  const std::string Name = MailboxArgument(FolderUtf8);
  Begin(RqType);
  FOpening = {};
  FOpening.Name = FolderUtf8;
  FOpening.ReadOnly = RqType == imapExamine;
  // Whatever the outcome, the mailbox selected before is closed.
  FProtocolState = imapAuthenticated;
  FMailbox = {};
  TCommand C;
  C.Text((RqType == imapExamine ? "EXAMINE " : "SELECT ") + Name);
  Send(std::move(C), &TCustomImapCli::SelectDone);
}

// Runs after the tagged OK, so that imapSelected is set only when FMailbox is complete.
void TCustomImapCli::SelectDone() {
  FMailbox = std::move(FOpening);
  FOpening = {};
  FProtocolState = imapSelected;
  Finish(0);
}

void TCustomImapCli::UidSearch(const std::string &Criteria) {
  CheckSelected();
  // The criteria go into the command as written, so a line end among them would start a second
  // command.
  if (Criteria.empty() || !IsPrintable(Criteria))
    throw ImapException("IMAP search criteria must be printable ASCII");
  Begin(imapUidSearch);
  FSearchUids.clear();
  TCommand C;
  C.Text("UID SEARCH " + Criteria);
  Send(std::move(C), &TCustomImapCli::SearchDone);
}

void TCustomImapCli::SearchDone() {
  // Sorting comes first because unique drops only neighbouring duplicates: 9, 3, 9 becomes 3, 9.
  std::sort(FSearchUids.begin(), FSearchUids.end());
  FSearchUids.erase(std::unique(FSearchUids.begin(), FSearchUids.end()), FSearchUids.end());
  Finish(0);
}

void TCustomImapCli::UidFetchHeaders(const std::string &UidSet, const std::string &Fields) {
  CheckSelected();
  if (!IsUidSet(UidSet))
    throw ImapException("IMAP UID set is not one: " + UidSet);
  if (!IsFieldList(Fields))
    throw ImapException("IMAP header field list is not one: " + Fields);
  Begin(imapUidFetchHeaders);
  FMessages.clear();
  TCommand C;
  // BODY.PEEK reads without setting \Seen. The server names the item "BODY[...]" in its reply,
  // which is why TakeFetched looks for that form.
  C.Text("UID FETCH " + UidSet + " (UID FLAGS RFC822.SIZE BODY.PEEK[HEADER.FIELDS (" + Fields + ")])");
  Send(std::move(C), nullptr);
}

void TCustomImapCli::UidFetchStructure(std::uint32_t Uid) {
  CheckSelected();
  if (Uid == 0)
    throw ImapException("IMAP UID 0 is not one");
  Begin(imapUidFetchStructure);
  FMessages.clear();
  TCommand C;
  C.Text("UID FETCH " + std::to_string(Uid) + " (UID FLAGS RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER])");
  Send(std::move(C), nullptr);
}

// A Length of 0 asks for the whole section. Otherwise Offset 500 and Length 1000 add "<500.1000>"
// to the item, and the reader's literal bound rises to Length if that is larger: with a bound of 4
// MiB, a window of 10 MiB allows literals of 10 MiB until the next Begin. A literal limit of 0
// stays 0.
void TCustomImapCli::UidFetchPart(std::uint32_t Uid, const std::string &Section, std::uint64_t Offset,
                                  std::uint64_t Length) {
  CheckSelected();
  if (Uid == 0)
    throw ImapException("IMAP UID 0 is not one");
  if (!IsSection(Section))
    throw ImapException("IMAP body section is not one: " + Section);
  Begin(imapUidFetchPart);
  // Written as the reply names it, without ".PEEK", because IsPartLiteral and TakeFetched compare
  // it with the server's item names.
  FPartItem = "BODY[" + Section + "]";
  FPartLength = Length;
  FPartBytes = 0;
  FPartData.clear();
  FPartStreamed = false;
  // The window bounds its own literal.
  if (Length > 0)
    FReader->SetLimits(
        {FReader->Limits().LineBytes, FLiteralLimit == 0 ? 0 : std::max<std::size_t>(FLiteralLimit, Length)});
  TCommand C;
  std::string Item = "BODY.PEEK[" + Section + "]";
  if (Length > 0)
    Item += "<" + std::to_string(Offset) + "." + std::to_string(Length) + ">";
  C.Text("UID FETCH " + std::to_string(Uid) + " (" + Item + ")");
  Send(std::move(C), nullptr);
}

void TCustomImapCli::UidStore(const std::string &UidSet, const std::string &Action, const std::string &Flags) {
  CheckSelected();
  if (!IsUidSet(UidSet))
    throw ImapException("IMAP UID set is not one: " + UidSet);
  if (!IsStoreAction(Action))
    throw ImapException("IMAP STORE action is not one: " + Action);
  if (Flags.empty() || !IsPrintable(Flags))
    throw ImapException("IMAP flags must be printable ASCII");
  Begin(imapUidStore);
  TCommand C;
  // Flags go out as written, so a list must bring its own parentheses. FETCH responses the server
  // sends in return are not taken as results and reach OnFlags through HandleFetch.
  C.Text("UID STORE " + UidSet + " " + Action + " " + Flags);
  Send(std::move(C), nullptr);
}

void TCustomImapCli::UidExpunge(const std::string &UidSet) {
  CheckSelected();
  if (!IsUidSet(UidSet))
    throw ImapException("IMAP UID set is not one: " + UidSet);
  Begin(imapUidExpunge);
  TCommand C;
  C.Text(HasCapability("UIDPLUS") ? "UID EXPUNGE " + UidSet : std::string("EXPUNGE"));
  Send(std::move(C), nullptr);
}

void TCustomImapCli::Expunge() {
  CheckSelected();
  Begin(imapExpunge);
  TCommand C;
  C.Text("EXPUNGE");
  Send(std::move(C), nullptr);
}

// Needs no login or mailbox. It gives the server an occasion to send pending EXISTS, EXPUNGE or
// FETCH responses, which HandleUntagged takes in as usual.
void TCustomImapCli::Noop() {
  CheckConnected();
  Begin(imapNoop);
  TCommand C;
  C.Text("NOOP");
  Send(std::move(C), nullptr);
}

void TCustomImapCli::Logout() {
  CheckReady();
  Begin(imapLogout);
  // With no connection there is nothing to log out of, and the request still reports success
  // through the usual event.
  if (!FConnected) {
    Finish(0);
    return;
  }
  // Set before the command goes out, so that neither the server's BYE nor its closing of the
  // connection counts as an error.
  FLoggingOut = true;
  TCommand C;
  C.Text("LOGOUT");
  Send(std::move(C), &TCustomImapCli::LogoutDone);
}

// The request is finished before the connection goes, so the close event finds it already
// reported.
void TCustomImapCli::LogoutDone() {
  FLoggingOut = false;
  Finish(0);
  DropConnection();
}

} // namespace tarvo
