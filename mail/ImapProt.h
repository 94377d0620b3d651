// Non-blocking IMAP client, in the shape of the POP3 one. Every operation
// sends one tagged command (Open a fixed series) and returns at once; the
// outcome arrives as OnRequestDone, raised from the thread's message loop,
// while State tells when the next operation may start. Misuse throws
// ImapException; protocol and network failures end the request with an
// error code:
//   0      the tagged OK came;
//   500    the server answered NO or BAD (ErrorMessage holds the tagged
//          line, which says which), or Open could not log in (LOGINDISABLED
//          and no AUTH=PLAIN), or a response that was asked for did not
//          parse;
//   426    Abort stopped the request;
//   10004  the server said BYE or the connection went in the middle
//          (ErrorMessage holds the BYE line when there was one);
//   10055  a line, a literal or the whole reply passed its bound
//          (SetReplyLimits): nothing more is read, the connection dropped;
//   10060  no answer within ResponseTimeout: the connection dropped;
//   the socket's own codes (10061 refused, 11001 host not found, ...) and
//   TLS_E_ codes (certificate, handshake, STARTTLS refused or not offered).
// Untagged EXISTS, RECENT, EXPUNGE and FETCH responses are taken at any
// point, also between the FETCH responses of a request.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "mail/ImapParse.h"
#include "platform/Classes.h"
#include "platform/WSocket.h"

namespace tarvo {

namespace mail {
class TLineChannel;
struct TLine;
class TRequestDone;
class TResponseTimer;
} // namespace mail

/// Where the session stands with the server.
enum TImapProtocolState { imapDisconnected = 0, imapNotAuthenticated = 1, imapAuthenticated = 2, imapSelected = 3 };

/// Busy state: operations may start only in imapReady.
enum TImapState {
  imapReady = 0,
  imapDnsLookup = 1,
  imapConnecting = 2,
  imapWaitingGreeting = 3,
  imapWaitingResponse = 4,
  imapInternalReady = 5,
  imapAbort = 6
};

/// The kind of request OnRequestDone reports.
enum TImapRequest {
  imapOpen = 0,
  imapCapability = 1,
  imapList = 2,
  imapSelect = 3,
  imapExamine = 4,
  imapUidSearch = 5,
  imapUidFetchHeaders = 6,
  imapUidFetchStructure = 7,
  imapUidFetchPart = 8,
  imapUidStore = 9,
  imapUidExpunge = 10,
  imapExpunge = 11,
  imapLogout = 12,
  imapNoop = 13,
  imapCreate = 14
};

/// Request-done codes of the client's own (the socket's error codes come
/// as they are).
inline constexpr std::uint16_t ImapRefused = 500;
inline constexpr std::uint16_t ImapAborted = 426;
inline constexpr std::uint16_t ImapClosed = 10004;
inline constexpr std::uint16_t ImapTimedOut = 10060;
inline constexpr std::uint16_t ImapTooLong = 10055;

using TImapDisplay = std::function<void(TObject *Sender, const std::string &Msg)>;
using TImapRequestDone = std::function<void(TObject *Sender, TImapRequest RqType, std::uint16_t Error)>;
using TImapSessionEvent = std::function<void(TObject *Sender, std::uint16_t ErrCode)>;
/// A message sequence number (OnExpunge) or a count (OnExists).
using TImapNumberEvent = std::function<void(TObject *Sender, std::uint32_t Number)>;
/// The flags of message SeqNum (Uid 0 when the response did not say).
using TImapFlagsEvent = std::function<void(TObject *Sender, std::uint32_t SeqNum, std::uint32_t Uid,
                                           const std::vector<std::string> &Flags)>;
/// A piece of a fetched part, in order; valid until the handler returns.
using TImapDataEvent = std::function<void(TObject *Sender, std::string_view Bytes)>;

/// Misuse of the client: not ready, not connected, not in the protocol
/// state a command needs, or an argument that cannot go on the wire (a UID
/// set that is not one, CR or LF in a criterion, a NUL in a password).
class ImapException : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class TCustomImapCli : public TComponent {
public:
  explicit TCustomImapCli(TComponent *AOwner);
  ~TCustomImapCli() override;

  /// Id of the posted request-done notification handled by WindowProc.
  static constexpr unsigned WM_IMAP_REQUEST_DONE = 0x0400 + 3;
  /// The hidden message target: raises OnRequestDone for a posted
  /// request-done notification (WParam is the error code).
  virtual void WindowProc(unsigned Msg, std::uintptr_t WParam);

  // Requests. Each throws ImapException when the client is not ready (or
  // not connected, or not logged in, or no mailbox is selected, as the
  // command needs) or an argument cannot be sent.

  /// Looks up Host, connects to Port (TLS from the first byte with
  /// tlsImplicit), takes the greeting (OK or PREAUTH; BYE fails with
  /// 10004), asks CAPABILITY unless the greeting carried them, with
  /// tlsStartTls sends STARTTLS (a refusal, or a server that does not
  /// offer it, fails with TLS_E_NOT_OFFERED before anything else is sent)
  /// and asks CAPABILITY again over TLS, then logs in: AUTHENTICATE PLAIN
  /// when offered (the initial response on the command line with SASL-IR,
  /// else after the continuation), else LOGIN (refused at once, 500, under
  /// LOGINDISABLED). Capabilities are asked again after the login unless
  /// its OK carried them. A PREAUTH greeting skips the login. One request
  /// of kind imapOpen; ends with the first failing step's code.
  virtual void Open();
  /// CAPABILITY: Capabilities.
  virtual void Capability();
  /// LIST "" "*": Folders, in the order they came.
  virtual void List();
  /// CREATE the mailbox FolderUtf8 (UTF-8; sent in modified UTF-7).
  virtual void Create(const std::string &FolderUtf8);
  /// SELECT the mailbox FolderUtf8 (UTF-8; sent in modified UTF-7): Mailbox.
  /// A refusal leaves no mailbox selected.
  virtual void Select(const std::string &FolderUtf8);
  /// EXAMINE: as Select, read-only.
  virtual void Examine(const std::string &FolderUtf8);
  /// "UID SEARCH " Criteria (for instance "ALL", "UNSEEN", "UID 10:*"):
  /// SearchUids, ascending, without repeats. Criteria go out as written:
  /// CR, LF and bytes outside printable ASCII are refused.
  virtual void UidSearch(const std::string &Criteria);
  /// UID FETCH UidSet (UID FLAGS RFC822.SIZE BODY.PEEK[HEADER.FIELDS
  /// (Fields)]): Messages, one per message in the order they came, Header
  /// holding the raw header bytes the server gave. UidSet is a UID set
  /// ("7", "3:9,12", "20:*"); Fields header names separated by spaces.
  virtual void UidFetchHeaders(const std::string &UidSet, const std::string &Fields = "FROM TO CC SUBJECT DATE");
  /// UID FETCH Uid (UID FLAGS RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER]):
  /// Messages holds the message, its whole header in Header and its
  /// structure in Body (HasBody); none when the UID is not there.
  virtual void UidFetchStructure(std::uint32_t Uid);
  /// UID FETCH Uid (BODY.PEEK[Section]<Offset.Length>): the part's bytes
  /// from Offset, at most Length of them (Length 0: the whole part, bounded
  /// by the literal limit). The bytes go to OnPartData as they come when it
  /// is assigned, else into PartData; either way no more than Length bytes
  /// are ever held. A server that announces more than Length bytes has
  /// ignored the window: the request ends at once with 10055 and the
  /// connection is dropped, nothing of it read. Section is a part's
  /// Section ("1", "2.1"), or "TEXT", "HEADER", "1.MIME", ... .
  virtual void UidFetchPart(std::uint32_t Uid, const std::string &Section, std::uint64_t Offset, std::uint64_t Length);
  /// "UID STORE " UidSet " " Action " " Flags, for instance
  /// UidStore("12", "+FLAGS.SILENT", "(\\Seen)"). Flag changes the server
  /// reports come through OnFlags.
  virtual void UidStore(const std::string &UidSet, const std::string &Action, const std::string &Flags);
  /// UID EXPUNGE UidSet when the server offers UIDPLUS; else EXPUNGE,
  /// which removes every message marked \Deleted. Expunged tells which
  /// went.
  virtual void UidExpunge(const std::string &UidSet);
  /// EXPUNGE.
  virtual void Expunge();
  /// NOOP: a chance for the server to report changes.
  virtual void Noop();
  /// LOGOUT; completes with 0 once the tagged OK came or the server closed
  /// (at once when not connected), and drops the connection.
  virtual void Logout();
  /// Drops the connection at once; a running request ends with 426.
  virtual void Abort();

  // Settings.
  const std::string &Host() const { return FHost; }
  void SetHost(std::string Value) { FHost = std::move(Value); }
  const std::string &LocalAddr() const { return FLocalAddr; }
  void SetLocalAddr(std::string Value) { FLocalAddr = std::move(Value); }
  /// Service name or decimal port; "143" by default (use "993" with
  /// tlsImplicit).
  const std::string &Port() const { return FPort; }
  void SetPort(std::string Value) { FPort = std::move(Value); }
  const std::string &UserName() const { return FUserName; }
  void SetUserName(std::string Value) { FUserName = std::move(Value); }
  /// Never traced: OnDisplay shows asterisks in its place.
  const std::string &PassWord() const { return FPassWord; }
  void SetPassWord(std::string Value) { FPassWord = std::move(Value); }
  /// TLS from the first byte, or STARTTLS after the greeting; the server's
  /// certificate is always verified for Host against CaPath.
  TTlsMode TlsMode() const { return FTlsMode; }
  void SetTlsMode(TTlsMode Value) { FTlsMode = Value; }
  /// CA file or folder to verify the server against; empty: the system's.
  const std::string &CaPath() const { return FCaPath; }
  void SetCaPath(std::string Value) { FCaPath = std::move(Value); }
  /// How long the server may take to answer, counted from each command's
  /// send (from the start, for the connection). Past it the connection is
  /// dropped and the request ends with 10060. Zero, the default: no limit.
  std::chrono::milliseconds ResponseTimeout() const;
  void SetResponseTimeout(std::chrono::milliseconds Value);
  /// Bounds, in bytes: one line outside literals (default 64 KiB), one
  /// literal (default 4 MiB; a fetched part is bounded by its Length
  /// instead), and everything one request receives (default 16 MiB). Past
  /// any the client reads no further: the connection is dropped and the
  /// request ends with 10055, ErrorMessage saying which bound it passed; a
  /// literal announced past its bound fails before any of it is read. Zero:
  /// no bound.
  void SetReplyLimits(std::size_t LineBytes, std::size_t LiteralBytes, std::size_t RequestBytes);

  // Results.
  const std::string &ErrorMessage() const { return FErrorMessage; }
  /// The last line received (a literal's bytes are not lines).
  const std::string &LastResponse() const { return FLastResponse; }
  TImapProtocolState ProtocolState() const { return FProtocolState; }
  TImapState State() const { return FState; }
  bool Connected() const { return FConnected; }
  /// The capabilities last announced, as sent ("IMAP4rev1", "AUTH=PLAIN").
  const std::vector<std::string> &Capabilities() const { return FCapabilities; }
  /// Whether Capabilities holds Name, ignoring ASCII case.
  bool HasCapability(std::string_view Name) const;
  const std::vector<TImapFolder> &Folders() const { return FFolders; }
  /// The mailbox selected (or examined) last; Exists follows the server.
  const TImapMailbox &Mailbox() const { return FMailbox; }
  std::uint32_t Exists() const { return FMailbox.Exists; }
  const std::vector<std::uint32_t> &SearchUids() const { return FSearchUids; }
  const std::vector<TImapMessage> &Messages() const { return FMessages; }
  /// The bytes of the last UidFetchPart, when OnPartData was not assigned.
  const std::string &PartData() const { return FPartData; }
  /// How many bytes the last UidFetchPart delivered (either way).
  std::uint64_t PartBytes() const { return FPartBytes; }
  /// Sequence numbers of the expunged messages, in the order the server
  /// reported them (each one valid at its time), since Open or the last
  /// ClearExpunged.
  const std::vector<std::uint32_t> &Expunged() const { return FExpunged; }
  void ClearExpunged() { FExpunged.clear(); }

  /// Trace: "> " + command sent (the password as asterisks, a literal's
  /// bytes as "{n bytes}"), "< " + line received, error texts.
  TImapDisplay OnDisplay;
  TImapRequestDone OnRequestDone;
  TNotifyEvent OnStateChange;
  TImapSessionEvent OnSessionConnected;
  TImapSessionEvent OnSessionClosed;
  /// A message went (its sequence number, at the time); Exists is already
  /// one less.
  TImapNumberEvent OnExpunge;
  /// The server gave a new message count (Exists holds it).
  TImapNumberEvent OnExists;
  /// A FETCH response told a message's flags, outside a reply that asked
  /// for them (another client's change, a STORE without .SILENT).
  TImapFlagsEvent OnFlags;
  /// Pieces of the part UidFetchPart asked for.
  TImapDataEvent OnPartData;

private:
  struct TCommand;
  using TStep = void (TCustomImapCli::*)();

  void SetState(TImapState Value);
  void Display(const std::string &Msg);
  void CheckReady() const;
  void CheckConnected() const;
  void CheckAuthenticated() const;
  void CheckSelected() const;
  /// A request starts: results and bounds as for a new one.
  void Begin(TImapRequest RqType);
  /// Tags Command and sends its first part; OnOk runs on the tagged OK
  /// (nullptr: the request ends with 0).
  void Send(TCommand Command, TStep OnOk);
  /// Sends the next part of the command in flight.
  void SendPart();
  /// Ends the request with Error, once; an Open that fails drops the
  /// connection.
  void Finish(std::uint16_t Error);
  /// Finish with Text as ErrorMessage (unless one is set) and in the trace.
  void Fail(std::uint16_t Error, const std::string &Text);
  /// Fail, and drop the connection: nothing more of it is read.
  void DropWithError(std::uint16_t Code, const std::string &Text);
  /// Closes the connection without a request to end.
  void DropConnection();
  void ResponseTimedOut();
  void TooLong();

  // Socket events.
  void WSocketDnsLookupDone(std::uint16_t Error);
  void WSocketSessionConnected(std::uint16_t Error);
  void WSocketDataAvailable();
  void WSocketSessionClosed(std::uint16_t Error);
  void WSocketTlsDone(std::uint16_t Error);
  void StartTls();
  void TlsFailed(std::uint16_t Code, const std::string &Text);

  // Reading.
  bool ProcessLine(const mail::TLine &Line);
  /// Counts bytes against the request's bound; false (the request ended)
  /// past it.
  bool CountReply(std::size_t Bytes);
  bool LiteralAnnounced();
  /// The literal announced is the value of the part UidFetchPart asked for.
  bool IsPartLiteral() const;
  bool TakeLiteral(const mail::TLine &Line);
  void DeliverPart(std::string_view Bytes);
  void ResponseReady();
  void Malformed(const mail::imap::TResponse &R, const std::string &Why);
  void HandleResponse(const mail::imap::TResponse &R);
  void HandleGreeting(const mail::imap::TResponse &R);
  void HandleContinuation(const mail::imap::TResponse &R);
  void HandleStatusCode(const mail::imap::TResponse &R);
  void HandleUntagged(const mail::imap::TResponse &R);
  void HandleFetch(const mail::imap::TResponse &R);
  static std::uint32_t FetchedUid(const mail::imap::TFetchItems &F);
  /// Takes a FETCH response into the results of the fetch in flight; false
  /// when it is not one the request asked for.
  bool TakeFetched(const mail::imap::TFetchItems &F, const std::string &Line);
  void TakePart(const mail::imap::TValue &Part);
  void HandleTagged(const mail::imap::TResponse &R);
  /// The request in flight takes its result from responses named Name.
  bool ReadsResponse(const std::string &Name) const;
  /// A SELECT or EXAMINE is in flight: what the server tells of a mailbox
  /// is of the one being opened.
  bool Selecting() const;

  // Steps after a tagged OK.
  void OpenCapabilities();
  void OpenStartTls();
  void OpenLogin();
  void OpenLoggedIn();
  void OpenMailbox(TImapRequest RqType, const std::string &FolderUtf8);
  void SelectDone();
  void SearchDone();
  void LogoutDone();

  std::unique_ptr<TWSocket> FWSocket;
  std::unique_ptr<mail::TLineChannel> FLines;
  std::unique_ptr<mail::TRequestDone> FDone; // expires with the client: posted messages stop
  std::unique_ptr<mail::TResponseTimer> FTimer;
  std::unique_ptr<mail::imap::TResponseReader> FReader;
  std::unique_ptr<TCommand> FCommand; // the command in flight

  std::string FHost, FLocalAddr = "0.0.0.0", FPort = "143", FUserName, FPassWord;
  TTlsMode FTlsMode = tlsNone;
  std::string FCaPath;
  std::size_t FLiteralLimit = mail::imap::TLimits{}.LiteralBytes;
  std::size_t FRequestLimit = 16 * 1024 * 1024;
  std::size_t FRequestBytes = 0;

  std::string FErrorMessage, FLastResponse, FByeLine;
  /// Why the request's result cannot be trusted (a response it reads did
  /// not parse); empty when it can.
  std::string FMalformed;
  TImapProtocolState FProtocolState = imapDisconnected;
  TImapState FState = imapReady;
  TImapRequest FRequestType = imapOpen;
  bool FConnected = false;
  bool FAborting = false;
  bool FLoggingOut = false;
  bool FTlsPending = false;      // the handshake runs: no byte of the clear is read
  bool FSawCapabilities = false; // since they were last cleared
  unsigned FTagCount = 0;
  std::string FTag;
  TStep FOnOk = nullptr;

  std::vector<std::string> FCapabilities;
  std::vector<TImapFolder> FFolders;
  TImapMailbox FMailbox;
  TImapMailbox FOpening; // what SELECT or EXAMINE tells, until its OK
  std::vector<std::uint32_t> FSearchUids;
  std::vector<TImapMessage> FMessages;
  std::vector<std::uint32_t> FExpunged;

  // UidFetchPart.
  std::string FPartItem; // "BODY[1.2]"
  std::uint64_t FPartLength = 0;
  std::uint64_t FPartBytes = 0;
  std::string FPartData;
  bool FStreaming = false;    // the literal being read is the part's
  bool FPartStreamed = false; // the response being read had it
};

/// The IMAP client component the application places on its data module.
class TImapCli : public TCustomImapCli {
public:
  using TCustomImapCli::TCustomImapCli;
};

} // namespace tarvo
