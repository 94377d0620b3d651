/*
 * Runs an SMTP session as a chain of asynchronous requests on one socket. ExecAsync sends a
 * command with the reply codes it accepts and a continuation; the reply comes back through
 * DataAvailable, ProcessLine and HandleReply, which runs the continuation or ends the request in
 * NotifyRequestDone. For Open and Mail, FDoneAsync turns the end of a step into a call of
 * NextStep, and the caller hears of the series once, at its end. The message itself is pulled a
 * line at a time as the socket reports data sent: composed headers first, then body lines from
 * NotifyGetData. TSmtpCli overrides that source to deliver its stored text, lines from a handler
 * and base64 attachments, in that order.
 */
#include "mail/SmtpProt.h"

#include "mail/Charset.h"
#include "mail/LineChannel.h"
#include "mail/MimeUtil.h"
#include "mail/ProtocolCore.h"
#include "platform/MessageLoop.h"
#include "platform/SysUtils.h"
#include "platform/WSocket.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tarvo {

namespace {

/// Header and body lines travel through a buffer of this size (one line of
/// at most LineBufferSize - 1 bytes and its terminating zero).
constexpr int LineBufferSize = 1024;
// One byte of the buffer is kept for the zero, so 1024 leaves 1023. The value is also handed to
// NotifyGetData as MaxLen, so a zero written at MsgLine[MaxLen] still lands on the last byte of
// the buffer.
constexpr int MaxLineLength = LineBufferSize - 1;
using mail::CodeAborted;
using mail::CodeClosed;
using mail::CodeRefused;

// ResponseTimedOut reports the mail:: constant, while users of this client see the Smtp name; the
// two must stay equal for a comparison to work.
static_assert(SmtpTimedOut == mail::CodeTimedOut);

// ChangeState indexes this table with the state's value, so the order must follow TSmtpState. A
// state added without a name here would be traced as "?".
constexpr std::string_view StateNames[] = {"smtpReady",           "smtpDnsLookup",     "smtpConnecting",
                                           "smtpConnected",       "smtpInternalReady", "smtpWaitingBanner",
                                           "smtpWaitingResponse", "smtpAbort"};
constexpr std::string_view MaskedCredentials = "********";
constexpr const char *QuotedPrintableName = "quoted-printable";

// Indexed by DayOfWeek, where 0 is Sunday. The names are fixed English ones because a mail date
// does not follow the user's locale.
constexpr const char *DayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char *MonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct TShareFlag {
  TSmtpShareMode Mode;
  unsigned Flag;
};
// Read in both directions: SetShareMode looks up a flag by mode, ShareMode a mode by flag. A value
// without a row falls back to deny-write either way.
constexpr TShareFlag ShareFlags[] = {
    {smtpShareCompat, fmShareCompat},       {smtpShareExclusive, fmShareExclusive},
    {smtpShareDenyWrite, fmShareDenyWrite}, {smtpShareDenyRead, fmShareDenyRead},
    {smtpShareDenyNone, fmShareDenyNone},
};

/// Reads an attachment through a buffer, so that the 54 bytes of each base64
/// line do not cost a system call each.
class TReadAheadStream : public TStream {
public:
  explicit TReadAheadStream(std::unique_ptr<TStream> Inner) : FInner(std::move(Inner)) {}
  // Refills only when the buffer is used up, so a read can return less than Count before the file
  // ends. With full refills of 65536 bytes, 1213 reads of 54 bytes take 65502, the next one gets
  // the remaining 34, and the one after that refills.
  std::int64_t Read(void *Buffer, std::int64_t Count) override {
    if (FPos == FBuf.size()) {
      FBuf.resize(ReadAheadBytes);
      const std::int64_t N = FInner->Read(FBuf.data(), static_cast<std::int64_t>(FBuf.size()));
      // A failed or empty read leaves an empty buffer with FPos at 0, so the next Read asks the
      // inner stream again and does not hand out stale bytes.
      FBuf.resize(N > 0 ? static_cast<std::size_t>(N) : 0);
      FPos = 0;
      if (N <= 0)
        return N;
    }
    const auto N = std::min<std::size_t>(static_cast<std::size_t>(Count), FBuf.size() - FPos);
    std::memcpy(Buffer, FBuf.data() + FPos, N);
    FPos += N;
    return static_cast<std::int64_t>(N);
  }
  std::int64_t Write(const void *, std::int64_t) override { throw EStreamError("attachment streams are read-only"); }
  std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) override {
    if (Offset != 0 || Origin != TSeekOrigin::soCurrent)
      throw EStreamError("attachment streams only read forward");
    // The inner stream is ahead by what is buffered but not yet handed out. After one full refill
    // and one read of 54 bytes this gives 65536 - 65482 = 54, the position the reader expects.
    return FInner->Position() - static_cast<std::int64_t>(FBuf.size() - FPos);
  }

private:
  // NOLINTNEXTLINE(bugprone-implicit-widening-of-multiplication-result): a constant; int holds it
  static constexpr std::size_t ReadAheadBytes = 64 * 1024;
  std::unique_ptr<TStream> FInner;
  std::string FBuf;
  std::size_t FPos = 0;
};

/// Keeps commands and headers from being injected: a value that would end a
/// line of its own is refused before anything goes out.
void RequireSingleLine(std::string_view What, std::string_view Value) {
  if (HasLineBreak(Value))
    throw SmtpException("CR or LF not allowed in " + std::string(What));
}

/// Copies S into a line buffer of Size bytes, cut to fit, zero-terminated.
void CopyToBuffer(std::string_view S, char *Buffer, int Size) {
  // Size must be at least 1, since one byte goes to the zero. A Size of 1024 copies at most 1023
  // bytes.
  const auto N = std::min<std::size_t>(S.size(), static_cast<std::size_t>(Size - 1));
  std::memcpy(Buffer, S.data(), N);
  Buffer[N] = '\0';
}

/// The request result of a refused reply: its code, or 500 for a line that
/// carries none (or one no reply code can be), so that a malformed reply is
/// never taken for success.
std::uint16_t RefusalCode(int Code) {
  // 550 stays 550. A line without digits gives 0 and a run of digits capped by SmtpReplyCode gives
  // 99999; both become 500, as neither is a usable 16-bit code. The result is therefore never 0,
  // which would read as success.
  return Code > 0 && Code <= 0xFFFF ? static_cast<std::uint16_t>(Code) : CodeRefused;
}

/// The display name of a mailbox written "Name <address>" or "\"Name\"
/// <address>", unquoted, and its angle address; false for a bare address,
/// which has no name to encode.
bool SplitMailbox(std::string_view Value, std::string &Phrase, std::string &Address) {
  const std::string Mailbox = Trim(Value);
  if (Mailbox.empty() || Mailbox.back() != '>')
    return false;
  std::size_t Open = std::string::npos;
  bool Quoted = false;
  // Finds the last '<' outside quotes, so in "a<b" <c@d> the first one stays part of the name. A
  // backslash inside quotes skips the character after it, so that an escaped quote does not end
  // the quoted part.
  for (std::size_t I = 0; I < Mailbox.size(); ++I) {
    if (Mailbox[I] == '\\' && Quoted)
      ++I;
    else if (Mailbox[I] == '"')
      Quoted = !Quoted;
    else if (Mailbox[I] == '<' && !Quoted)
      Open = I;
  }
  if (Open == std::string::npos)
    return false;
  Phrase.clear();
  Quoted = false;
  // The second pass drops the quotes and resolves the escapes, so "A\"B" becomes A"B. The I + 1 <
  // Open test keeps an escape from swallowing the '<' that starts the address.
  for (std::size_t I = 0; I < Open; ++I) {
    if (Mailbox[I] == '"')
      Quoted = !Quoted;
    else if (Mailbox[I] == '\\' && Quoted && I + 1 < Open)
      Phrase += Mailbox[++I];
    else
      Phrase += Mailbox[I];
  }
  Phrase = Trim(Phrase);
  // The address keeps its angle brackets, because AddMailboxHeader writes it back as it stands. A
  // value that is just <a@b> has an empty phrase and gives false, so it goes out unchanged.
  Address = Mailbox.substr(Open);
  return !Phrase.empty();
}

void AddLines(const std::vector<std::string> &From, TStringList &Lines) {
  for (const auto &Line : From)
    Lines.Add(Line);
}

/// Lead + Value as one line; when Value holds bytes of 128 and up, its
/// words that need it as encoded words in Charset, folded. An empty Charset
/// encodes nothing.
void AddTextHeader(std::string_view Lead, std::string_view Value, std::string_view Charset, TStringList &Lines) {
  if (Charset.empty() || !HasEightBit(Value)) {
    Lines.Add(std::string(Lead) + std::string(Value));
    return;
  }
  AddLines(EncodedHeaderLines(Lead, Value, {}, Charset, THeaderWords::Text), Lines);
}

/// Lead + Value + Tail as one line; when the display name of the mailbox
/// Value holds bytes of 128 and up, the name as encoded words in Charset
/// before the angle address, folded. An address itself is never encoded:
/// there is no such form for it. An empty Charset encodes nothing.
void AddMailboxHeader(std::string_view Lead, std::string_view Value, std::string_view Tail, std::string_view Charset,
                      TStringList &Lines) {
  std::string Phrase, Address;
  // The order of the tests matters: SplitMailbox fills Phrase before the last test reads it. Bytes
  // of 128 and up that occur only in the address end here as well, and the value is written as
  // given.
  if (Charset.empty() || !HasEightBit(Value) || !SplitMailbox(Value, Phrase, Address) || !HasEightBit(Phrase)) {
    Lines.Add(std::string(Lead) + std::string(Value) + std::string(Tail));
    return;
  }
  AddLines(EncodedHeaderLines(Lead, Phrase, " " + Address + std::string(Tail), Charset, THeaderWords::Phrase), Lines);
}

std::string TwoDigits(int V) {
  char B[8];
  std::snprintf(B, sizeof B, "%02d", V);
  return B;
}

} // namespace

// ---------------------------------------------------------------------------
// Composition helpers

std::string AddressOfName(std::string_view Name) {
  // Accepts a quoted name with an address, Name <a@x>, Name a@x and a bare a@x; each of them gives
  // a@x. Text with neither an address part nor an '@' gives an empty string.
  const auto Start = Name.find_first_not_of(' ');
  if (Start == std::string_view::npos)
    return {};
  std::string_view S = Name.substr(Start);
  std::string Display, Address;
  const char First = S.front();
  if (First == '"' || First == '\'') {
    const auto Close = S.find(First, 1);
    Display = std::string(S.substr(1, Close == std::string_view::npos ? std::string_view::npos : Close - 1));
    const std::string_view Rest = Close == std::string_view::npos ? std::string_view{} : S.substr(Close + 1);
    // The '<' is looked for after the closing quote, so that one inside the display name is not
    // taken for the start of the address. Without a closing quote Rest is empty, and the fallback
    // at the end decides.
    const auto Lt = Rest.find('<');
    if (S.find('<') == std::string_view::npos || Lt == std::string_view::npos) {
      Address = Trim(Rest);
    } else {
      const auto Gt = Rest.find('>', Lt + 1);
      Address = std::string(Rest.substr(Lt + 1, Gt == std::string_view::npos ? std::string_view::npos : Gt - Lt - 1));
    }
  } else if (const auto Lt = S.find('<'); Lt == std::string_view::npos) {
    const auto Space = S.find(' ');
    Display = Trim(S.substr(0, Space));
    Address = Space == std::string_view::npos ? std::string() : Trim(S.substr(Space + 1));
  } else {
    Display = Trim(S.substr(0, Lt));
    const auto Gt = S.find('>', Lt + 1);
    Address = std::string(S.substr(Lt + 1, Gt == std::string_view::npos ? std::string_view::npos : Gt - Lt - 1));
  }
  // A bare address has no blank and no '<', so it was taken for the display name above; the '@'
  // tells it from a real name. The same holds for an address that stands alone inside quotes.
  if (Address.empty() && Display.find('@') != std::string::npos)
    return Display;
  return Address;
}

// Splits on commas and semicolons outside quotes and writes one element per line, the later ones
// folded with a tab. For "To:" the value a@x; "B, C" <b@y> gives the lines To: a@x, and, after a
// tab, "B, C" <b@y>. Empty elements are dropped, and a value with nothing else adds no line.
void AddAddressListLines(std::string_view HeaderName, std::string_view Value, TStringList &Lines,
                         std::string_view Charset) {
  std::vector<std::string> Elements;
  std::string Current;
  bool Quoted = false;
  auto Flush = [&] {
    // An element still inside quotes here never closed them.
    if (std::string T = Trim(Current); !T.empty() && !Quoted)
      Elements.push_back(std::move(T));
    Current.clear();
  };
  for (const char C : Value) {
    if (C == '"')
      Quoted = !Quoted;
    if (!Quoted && (C == ',' || C == ';')) {
      Flush();
      continue;
    }
    Current += C;
  }
  Flush();
  for (std::size_t I = 0; I < Elements.size(); ++I)
    AddMailboxHeader(I == 0 ? std::string(HeaderName) + " " : "\t", Elements[I], I + 1 < Elements.size() ? "," : "",
                     Charset, Lines);
}

// The time is broken down in UTC, which is what lets the text end in a fixed GMT on a machine in
// another time zone. The day is not padded: Mon, 5 Jan 2026 08:03:09 GMT.
std::string SmtpDateText(std::chrono::system_clock::time_point T) {
  const TLocalTime U = UniversalTimeOf(T);
  char B[64];
  std::snprintf(B, sizeof B, "%s, %d %s %4d %02d:%02d:%02d GMT", DayNames[U.DayOfWeek], U.Day, MonthNames[U.Month - 1],
                U.Year, U.Hour, U.Minute, U.Second);
  return B;
}

// Joins a UTC timestamp down to the millisecond, a dot, four random numbers in hex and the host
// name. 08:03:09.007 on 5 January 2026 starts the id with 20260105080309007. Random keeps its
// state between calls, so two ids made in the same millisecond still draw different numbers.
std::string SmtpMessageId(std::chrono::system_clock::time_point T, std::minstd_rand &Random,
                          std::string_view HostName) {
  const TLocalTime U = UniversalTimeOf(T);
  char B[64];
  std::snprintf(B, sizeof B, "%04d%02d%02d%02d%02d%02d%03d.", U.Year, U.Month, U.Day, U.Hour, U.Minute, U.Second,
                U.Millisecond);
  std::string Id = B;
  // The largest value, 32766, is 7FFE in hex, so each number fills exactly four digits and the
  // random part is 16 characters long.
  std::uniform_int_distribution<int> Pick(0, 32766);
  for (int I = 0; I < 4; ++I) {
    std::snprintf(B, sizeof B, "%04X", Pick(Random));
    Id += B;
  }
  Id += "@";
  Id += HostName;
  return Id;
}

// Skips leading white space and one sign, then reads digits. "250-SIZE" gives 250 with Continues
// set, since the '-' directly follows the digits; "250 OK" gives 250 and ends the reply; a line
// that starts with a word gives 0.
int SmtpReplyCode(std::string_view Line, bool &Continues) {
  std::size_t I = 0;
  while (I < Line.size() && IsSpaceOrLineBreak(Line[I]))
    ++I;
  if (I < Line.size() && (Line[I] == '+' || Line[I] == '-'))
    ++I;
  int Code = 0;
  // The cap keeps a long run of digits from overflowing the int: the largest intermediate value is
  // 99999 * 10 + 9. The loop still reads on to the end of the digits, so that the '-' test below
  // looks at the right character.
  for (; I < Line.size() && Line[I] >= '0' && Line[I] <= '9'; ++I)
    Code = std::min(Code * 10 + (Line[I] - '0'), 99999);
  Continues = I < Line.size() && Line[I] == '-';
  return Code;
}

// ---------------------------------------------------------------------------
// TCustomSmtpClient

TCustomSmtpClient::TCustomSmtpClient(TComponent *AOwner)
    : TComponent(AOwner),
      FRandom(static_cast<std::minstd_rand::result_type>(std::chrono::system_clock::now().time_since_epoch().count())),
      FSocket(std::make_unique<TWSocket>(nullptr)),
      FLines(std::make_unique<mail::TLineChannel>(*FSocket, mail::TLineCut::SmtpCut)),
      FDone(std::make_unique<mail::TRequestDone>()),
      FSeries(std::make_unique<mail::TSeriesRunner<TCustomSmtpClient>>()) {
  // This handler is set once and stays for the client's life, while the others are set when a
  // connection is started. A close can thus be reported in whatever state the client is.
  FSocket->OnSessionClosed = [this](TObject *, std::uint16_t E) { SessionClosed(E); };
}

TCustomSmtpClient::~TCustomSmtpClient() {
  // No event of the socket may reach a client being destroyed.
  FSocket->OnSessionClosed = nullptr;
  FSocket->OnDataAvailable = nullptr;
  FSocket->OnDataSent = nullptr;
  FSocket->OnDnsLookupDone = nullptr;
  FSocket->OnSessionConnected = nullptr;
}

void TCustomSmtpClient::SetContentType(TSmtpContentType Value) {
  if (Value == FContentType)
    return;
  FContentType = Value;
  // The text goes into the Content-Type line of the header block, or of the text part when there
  // are attachments, so it must change together with FContentType.
  FContentTypeText = Value == smtpHtml ? "text/html" : "text/plain";
}

// ChangeState stores and traces the new state first, so a handler of OnStateChange already sees
// it. Setting the state the client is already in raises nothing.
void TCustomSmtpClient::SetState(TSmtpState NewState) {
  if (mail::ChangeState(this, FState, NewState, StateNames))
    NotifyStateChange();
}

// smtpReady is the rest state between requests, smtpInternalReady the one between the steps of a
// series. In the other states a request is still under way, and a second command would mix its
// reply with that of the first.
void TCustomSmtpClient::CheckReady() const {
  if (FState != smtpReady && FState != smtpInternalReady)
    throw SmtpException("SMTP component not ready");
}

void TCustomSmtpClient::CheckCommand() const {
  CheckReady();
  if (!FConnected)
    throw SmtpException("SMTP component not connected");
}

// Keeps the first message, so a later failure in the same series does not hide the cause. Connect
// and StartHighLevel clear it for a new run.
void TCustomSmtpClient::SetError() {
  if (FErrorMessage.empty())
    FErrorMessage = FLastResponse;
}

std::string TCustomSmtpClient::SignOnName() const {
  std::string Name = SignOn.empty() ? LocalHostName() : SignOn;
  // HELO and EHLO take one argument, so a blank must not split the name: "my pc" is sent as my_pc.
  std::replace(Name.begin(), Name.end(), ' ', '_');
  return Name;
}

// Mail calls this before its first step, so that a bad value throws straight to the caller. Found
// inside a step, the same value would be caught by NextStep and reported as a 500 result after
// part of the series had run.
void TCustomSmtpClient::CheckLineProperties() const {
  RequireSingleLine("SignOn", SignOn);
  RequireSingleLine("FromName", FromName);
  for (const auto &Line : FRcptName.Lines())
    RequireSingleLine("RcptName", Line);
  RequireSingleLine("HdrFrom", HdrFrom);
  RequireSingleLine("HdrTo", HdrTo);
  RequireSingleLine("HdrCc", HdrCc);
  RequireSingleLine("HdrReplyTo", HdrReplyTo);
  RequireSingleLine("HdrReturnPath", HdrReturnPath);
  RequireSingleLine("HdrSubject", HdrSubject);
  RequireSingleLine("HdrSender", HdrSender);
  RequireSingleLine("CharSet", CharSet);
}

// --- notifications

void TCustomSmtpClient::NotifyDisplay(const std::string &Msg) {
  if (OnDisplay)
    OnDisplay(this, Msg);
}

void TCustomSmtpClient::NotifyCommand(const std::string &Msg) {
  if (OnCommand)
    OnCommand(this, Msg);
}

void TCustomSmtpClient::NotifyResponse(const std::string &Msg) {
  // The first four characters are the code and its separator, so "250-STARTTLS" leaves STARTTLS to
  // compare. The size test keeps substr within the line.
  if (FTlsAgreeing && Msg.size() > 4 && SameText(Trim(std::string_view(Msg).substr(4)), "STARTTLS"))
    FTlsOffered = true;
  // Collects the mechanisms the server offers while the reply to EHLO comes in. "250-AUTH LOGIN
  // PLAIN" adds LOGIN and PLAIN; the form "AUTH=LOGIN" gives the same names once the '=' is turned
  // into a blank. Upper case matches the spelling Auth looks for, and a name given in both forms
  // is added once.
  if (FCollectAuth) {
    std::string S = Trim(UpperCase(Msg));
    S.erase(0, std::min<std::size_t>(4, S.size()));
    if (StartsWithNoCase(S, "AUTH ") || StartsWithNoCase(S, "AUTH=")) {
      std::string Rest = S.substr(4);
      std::replace(Rest.begin(), Rest.end(), '=', ' ');
      std::size_t Pos = 0;
      while (Pos < Rest.size()) {
        // For the last item find returns npos, and the minimum turns that into the end of the
        // text. Pos then becomes one past the end and the loop stops.
        const auto End = std::min(Rest.find(' ', Pos), Rest.size());
        if (std::string Item = Trim(Rest.substr(Pos, End - Pos));
            !Item.empty() && FAuthTypesSupported.IndexOf(Item) < 0)
          FAuthTypesSupported.Add(std::move(Item));
        Pos = End + 1;
      }
    }
  }
  if (OnResponse)
    OnResponse(this, Msg);
}

void TCustomSmtpClient::NotifyStateChange() {
  if (OnStateChange)
    OnStateChange(this);
}

void TCustomSmtpClient::NotifyGetData(int LineNum, char *MsgLine, int MaxLen, bool &More) {
  // Without a handler there is no body line to give, so the message ends right after what was sent
  // before.
  if (!OnGetData) {
    More = false;
    return;
  }
  OnGetData(this, LineNum, MsgLine, MaxLen, More);
}

void TCustomSmtpClient::NotifyHeaderLine(char *Msg, int Size) {
  if (OnHeaderLine)
    OnHeaderLine(this, Msg, Size);
}

void TCustomSmtpClient::NotifyProcessHeader(TStringList &HdrLines) {
  if (OnProcessHeader)
    OnProcessHeader(this, HdrLines);
}

void TCustomSmtpClient::NotifySessionConnected(std::uint16_t ErrCode) {
  if (OnSessionConnected)
    OnSessionConnected(this, ErrCode);
}

void TCustomSmtpClient::NotifySessionClosed(std::uint16_t ErrCode) {
  if (OnSessionClosed)
    OnSessionClosed(this, ErrCode);
}

void TCustomSmtpClient::NotifyRequestDone(std::uint16_t ErrorCode) {
  // A reply, a closed connection and the timer can all try to end the same request; the first one
  // wins and the rest are ignored until the next Begin.
  if (!FDone->Claim())
    return;
  if (FTimer)
    FTimer->Stop();
  FLastDoneCode = ErrorCode;
  // Inside a series the end of a step runs the next one directly. The abort state must be left as
  // it is, because NextStep recognizes an abort by it and drops the remaining steps.
  if (FDoneAsync) {
    if (FState != smtpAbort)
      SetState(smtpInternalReady);
    (this->*FDoneAsync)();
    return;
  }
  // The client is back to ready before the event is queued, so a handler of OnRequestDone can
  // start the next request at once. Through Post the event arrives from the message loop, not from
  // inside the socket event that ended the request.
  SetState(smtpReady);
  FHighLevelFlag = false;
  FDone->Post([this, ErrorCode] { WindowProc(ErrorCode); });
}

void TCustomSmtpClient::WindowProc(std::uint16_t ErrorCode) {
  if (OnRequestDone)
    OnRequestDone(this, FRequestType, ErrorCode);
}

// --- sending

void TCustomSmtpClient::SendCommand(const std::string &Cmd) {
  // Every value that reaches a command is checked when its operation starts;
  // this is the last line of defence, before anything is written.
  RequireSingleLine("an SMTP command", Cmd);
  // With TLS asked for, a command on a connected but unencrypted line is refused. FTlsAgreeing
  // makes the one exception: the EHLO and STARTTLS that have to travel before encryption can
  // start.
  if (TlsMode != tlsNone && FConnected && !FSocket->TlsActive() && !FTlsAgreeing)
    throw SmtpException("SMTP TLS not established");
  std::string Shown = Cmd;
  // Masking changes what the handlers are shown, while Cmd is sent whole. MaskArgument keeps the
  // text up to the last blank, so "AUTH PLAIN abc" is shown as "AUTH PLAIN ********". The setting
  // lasts for one command and must be made again before the next secret.
  if (FMaskCommand == MaskWhole)
    Shown = MaskedCredentials;
  else if (FMaskCommand == MaskArgument)
    Shown = Cmd.substr(0, Cmd.rfind(' ') + 1) + std::string(MaskedCredentials);
  FMaskCommand = MaskNone;
  NotifyCommand(Shown);
  NotifyDisplay("> " + Shown);
  if (FConnected && !FLines->SendLine(Cmd))
    throw SmtpException("CR or LF not allowed in an SMTP command");
}

void TCustomSmtpClient::ExecAsync(TSmtpRequest Kind, const std::string &Cmd, std::initializer_list<int> Accepted,
                                  TContinuation Next) {
  // Within a series the type stays that of the series, so that the final event reports smtpMail
  // and not the smtpData of its last step.
  if (!FHighLevelFlag)
    FRequestType = Kind;
  FOkCount = 0;
  for (const int Code : Accepted)
    FOkResponses[FOkCount++] = Code;
  // The accepted codes, the continuation, the fresh request and the waiting state are in place
  // before the command goes out, since HandleReply relies on them. A null continuation makes
  // HandleReply end the request itself.
  FNext = Next;
  FRequestResult = 0;
  FDone->Begin();
  SetState(smtpWaitingResponse);
  if (FTimer)
    FTimer->Arm();
  SendCommand(Cmd);
}

// The timer object exists only after this has been called, which is why its other uses test FTimer
// first. A new limit counts from the next command or Connect; a wait already running keeps its old
// end.
void TCustomSmtpClient::SetResponseTimeout(std::chrono::milliseconds Value) {
  if (!FTimer)
    FTimer = std::make_unique<mail::TResponseTimer>([this] { ResponseTimedOut(); });
  FTimer->SetLimit(Value);
}

void TCustomSmtpClient::ResponseTimedOut() {
  FLastResponse = mail::SocketErrorText("500 ", mail::CodeTimedOut);
  SetError();
  FRequestResult = mail::CodeTimedOut;
  NotifyDisplay(FLastResponse);
  // Not connected from here on, so that a series' QUIT completes at once;
  // the request ends before the socket goes, so its closing adds nothing.
  FConnected = false;
  FSendingData = false;
  FQuitSent = false;
  FSocket->OnDataSent = nullptr;
  NotifyRequestDone(mail::CodeTimedOut);
  FSocket->Abort();
}

// --- socket events

void TCustomSmtpClient::DnsLookupDone(std::uint16_t Error) {
  if (Error != 0) {
    FLastResponse = mail::SocketErrorText("500 ", Error);
    FStatusCode = CodeRefused;
    SetError();
    FRequestResult = Error;
    // Although no session came about, both session events are raised with the error before the
    // request ends, so that a handler waiting for either one hears of the failed lookup.
    NotifySessionConnected(Error);
    NotifySessionClosed(Error);
    NotifyRequestDone(Error);
    return;
  }
  FSocket->SetAddr(FSocket->DnsResult());
  FSocket->SetLocalAddr(LocalAddr);
  FSocket->SetProto("tcp");
  FSocket->SetPort(Port);
  FSocket->OnSessionConnected = [this](TObject *, std::uint16_t E) { SessionConnected(E); };
  FSocket->OnDataAvailable = [this](TObject *, std::uint16_t) { DataAvailable(); };
  FSocket->OnTlsDone = [this](TObject *, std::uint16_t E) { TlsDone(E); };
  SetState(smtpConnecting);
  try {
    FSocket->Connect();
  } catch (const std::exception &E) {
    FLastResponse = std::string("500 ESocketException: ") + E.what();
    FStatusCode = CodeRefused;
    FRequestResult = CodeRefused;
    SetError();
    // A connect that could not start is a failure even when the socket has
    // no error code to give for it.
    const int Code = FSocket->LastError();
    NotifyRequestDone(static_cast<std::uint16_t>(Code != 0 ? Code : CodeRefused));
  }
}

void TCustomSmtpClient::SessionConnected(std::uint16_t Error) {
  if (Error != 0) {
    FLastResponse = mail::SocketErrorText("500 ", Error);
    FStatusCode = CodeRefused;
    FConnected = false;
    FRequestResult = CodeRefused;
    SetError();
    // The request is ended before the socket is closed, so a close event that follows finds it
    // already claimed and cannot report a second result.
    NotifyRequestDone(Error);
    FSocket->Close();
    SetState(smtpReady);
    return;
  }
  // With implicit TLS the handshake comes before the greeting. FConnected stays false until
  // TlsDone sets it and starts the wait for the banner.
  if (TlsMode == tlsImplicit)
    return StartTls();
  FConnected = true;
  SetState(smtpWaitingBanner);
}

void TCustomSmtpClient::StartTls() {
  FLines->Reset(); // what came before in the clear is not looked at
  // Ends the exception SendCommand makes for clear text: from here on a command needs an active
  // TLS layer.
  FTlsAgreeing = false;
  try {
    FSocket->StartTls(Host, CaPath);
  } catch (const std::exception &E) {
    TlsFailed(TLS_E_HANDSHAKE, mail::TlsErrorText("500 ", TLS_E_HANDSHAKE, E.what()));
  }
}

void TCustomSmtpClient::StartTlsEhloDone() {
  if (FRequestResult != 0 || !FTlsOffered) {
    TlsFailed(TLS_E_NOT_OFFERED, mail::TlsErrorText("500 ", TLS_E_NOT_OFFERED, "no STARTTLS in: " + FLastResponse));
    return;
  }
  // Sent as smtpConnect, because this exchange is part of connecting: the caller's request goes on
  // through the STARTTLS reply and the handshake that follows.
  ExecAsync(smtpConnect, "STARTTLS", {220}, &TCustomSmtpClient::StartTlsReply);
}

void TCustomSmtpClient::StartTlsReply() {
  if (FRequestResult != 0) {
    TlsFailed(TLS_E_NOT_OFFERED, mail::TlsErrorText("500 ", TLS_E_NOT_OFFERED, "STARTTLS refused: " + FLastResponse));
    return;
  }
  StartTls();
}

void TCustomSmtpClient::TlsDone(std::uint16_t Error) {
  if (Error != 0) {
    TlsFailed(Error, mail::TlsErrorText("500 ", Error, FSocket->TlsErrorDetail()));
    return;
  }
  FRequestResult = 0;
  // Under implicit TLS the server has yet to greet, so HandleBanner will end the request. After
  // STARTTLS no second greeting comes, and the request has to be ended here.
  if (TlsMode == tlsImplicit) {
    FConnected = true;
    SetState(smtpWaitingBanner);
    return;
  }
  // STARTTLS: the greeting came before; what the server said in the clear
  // is forgotten, and the next EHLO asks again.
  FESmtpSupported = false;
  FAuthTypesSupported.Clear();
  SetState(smtpConnected);
  NotifySessionConnected(0);
  NotifyRequestDone(0);
}

void TCustomSmtpClient::TlsFailed(std::uint16_t Code, const std::string &Text) {
  FTlsAgreeing = false;
  FLastResponse = Text;
  FStatusCode = CodeRefused;
  FRequestResult = Code;
  SetError();
  NotifyDisplay(Text);
  FConnected = false; // a series has nothing to say on this line, not even QUIT
  FQuitSent = false;
  // Ended before Close for the same reason as a failed connection: the closing of the socket must
  // not add a result of its own.
  NotifyRequestDone(Code);
  FSocket->Close();
  SetState(smtpReady);
}

void TCustomSmtpClient::DataAvailable() {
  FLines->Receive([this](const mail::TLine &Received) {
    const std::string Line(Received.Text);
    FLastResponse = Line;
    // Taken before the handler runs, since FDone goes away with the client. The weak pointer lives
    // on the stack and can still be asked afterwards.
    const std::weak_ptr<int> Alive = FDone->Watch();
    NotifyResponse(Line);
    if (Alive.expired())
      return false; // the handler destroyed the client
    if (!Received.StartsLine) {
      // The rest of a reply line cut at the end of the buffer: its code
      // came with the start of the line.
      NotifyDisplay("< " + Line);
      return true;
    }
    ProcessLine(Line);
    return true;
  });
}

void TCustomSmtpClient::ProcessLine(const std::string &Line) {
  switch (FState) {
  case smtpWaitingBanner:
    HandleBanner(Line);
    break;
  case smtpWaitingResponse:
    HandleReply(Line);
    break;
  // A line that arrives while no reply is awaited is shown but decides nothing, so it cannot end a
  // request or start a continuation.
  default:
    NotifyDisplay("< " + Line);
    break;
  }
}

void TCustomSmtpClient::HandleBanner(const std::string &Line) {
  NotifyDisplay("< " + Line);
  bool Continues = false;
  FStatusCode = SmtpReplyCode(Line, Continues);
  if (Continues)
    return;
  // A refused greeting does not end the request here. Its code stays in FRequestResult and
  // SessionClosed reports it, so a 554 reaches the caller as 554 and not as 10004.
  if (FStatusCode != 220) {
    SetError();
    FRequestResult = RefusalCode(FStatusCode);
    FSocket->Close();
    return;
  }
  if (TlsMode == tlsStartTls && !FSocket->TlsActive()) {
    FTlsAgreeing = true;
    FTlsOffered = false;
    ExecAsync(smtpConnect, "EHLO " + SignOnName(), {250}, &TCustomSmtpClient::StartTlsEhloDone);
    return;
  }
  SetState(smtpConnected);
  NotifySessionConnected(0);
  NotifyRequestDone(0);
}

void TCustomSmtpClient::HandleReply(const std::string &Line) {
  NotifyDisplay("< " + Line);
  bool Continues = false;
  FStatusCode = SmtpReplyCode(Line, Continues);
  // The lines before the last one of a reply have been shown and scanned by NotifyResponse; the
  // last line alone decides the outcome.
  if (Continues)
    return;
  // Only the codes of the current command count. After RCPT TO, with 250 and 251 accepted, a 251
  // gives the result 0, while a 252 is treated as a refusal and becomes the result.
  const bool Accepted = std::find(FOkResponses, FOkResponses + FOkCount, FStatusCode) != FOkResponses + FOkCount;
  if (Accepted) {
    FRequestResult = 0;
  } else {
    FRequestResult = RefusalCode(FStatusCode);
    SetError();
  }
  FCollectAuth = false;
  if (FNext) {
    // Cleared before the call, because the continuation may itself call ExecAsync and set the next
    // one; clearing it afterwards would wipe that out.
    const TContinuation Next = FNext;
    FNext = nullptr;
    (this->*Next)();
    return;
  }
  // QUIT is done when the server has closed the connection.
  if (FQuitSent && FConnected)
    return;
  NotifyRequestDone(FRequestResult);
}

void TCustomSmtpClient::SessionClosed(std::uint16_t Error) {
  FConnected = false;
  FSendingData = false;
  FSocket->OnDataSent = nullptr;
  NotifySessionClosed(Error);
  // A closed connection is the expected answer to QUIT, so the request succeeds whatever error the
  // socket gives.
  if (FRequestType == smtpQuit || FQuitSent) {
    FQuitSent = false;
    NotifyRequestDone(0);
    return;
  }
  // A server that refused the greeting closes after saying why: report its
  // code rather than a bare interruption.
  NotifyRequestDone(FRequestResult != 0 ? FRequestResult : CodeClosed);
}

void TCustomSmtpClient::DataSent() {
  // Each report of data sent asks for one more line, so the message is produced at the pace of the
  // connection and not built in memory. The flag stops this once the body has ended or the
  // connection has gone.
  if (FSendingData)
    SendNextDataLine();
}

// --- operations

void TCustomSmtpClient::Connect() {
  CheckReady();
  if (FConnected)
    throw SmtpException("SMTP component already connected");
  if (!FHighLevelFlag)
    FRequestType = smtpConnect;
  // Begin comes before the lookup so that a failure at any later point, including one inside
  // DnsLookup itself, can be reported.
  FDone->Begin();
  FLines->Reset();
  FRequestResult = 0;
  FESmtpSupported = false;
  FQuitSent = false;
  FTlsAgreeing = false;
  FErrorMessage.clear();
  FLastResponse.clear();
  SetState(smtpDnsLookup);
  if (FTimer)
    FTimer->Arm(); // lookup, connection and greeting together
  FSocket->OnDataSent = nullptr;
  FSocket->OnDnsLookupDone = [this](TObject *, std::uint16_t E) { DnsLookupDone(E); };
  try {
    FSocket->DnsLookup(Host);
  } catch (const std::exception &) {
    // No name to look up (an empty Host): the same end as a failed lookup,
    // so the client does not stay busy.
    DnsLookupDone(WSAHOST_NOT_FOUND);
  }
}

void TCustomSmtpClient::Helo() {
  CheckCommand();
  RequireSingleLine("SignOn", SignOn);
  ExecAsync(smtpHelo, "HELO " + SignOnName(), {250}, nullptr);
}

void TCustomSmtpClient::Ehlo() {
  CheckCommand();
  RequireSingleLine("SignOn", SignOn);
  FAuthTypesSupported.Clear();
  // NotifyResponse gathers the AUTH lines while this is set, and HandleReply clears it with the
  // last line of the reply, so later replies are not searched.
  FCollectAuth = true;
  ExecAsync(smtpEhlo, "EHLO " + SignOnName(), {250}, &TCustomSmtpClient::EhloNext);
}

void TCustomSmtpClient::EhloNext() {
  // Auth refuses to start without this flag, so an accepted EHLO must come first on each
  // connection.
  if (FRequestResult == 0 && FConnected)
    FESmtpSupported = true;
  NotifyRequestDone(FRequestResult);
}

void TCustomSmtpClient::Vrfy() {
  CheckCommand();
  RequireSingleLine("HdrTo", HdrTo);
  ExecAsync(smtpVrfy, "VRFY " + HdrTo, {250}, nullptr);
}

void TCustomSmtpClient::MailFrom() {
  CheckCommand();
  RequireSingleLine("FromName", FromName);
  // A FromName of Name <a@x> is sent as MAIL FROM:<a@x>. An empty one gives MAIL FROM:<>, the
  // empty return path.
  ExecAsync(smtpMailFrom, "MAIL FROM:<" + AddressOfName(FromName) + ">", {250}, nullptr);
}

void TCustomSmtpClient::RcptTo() {
  CheckCommand();
  if (FRcptName.Count() == 0)
    throw SmtpException("RcptName list is empty");
  for (const auto &Line : FRcptName.Lines())
    RequireSingleLine("RcptName", Line);
  // RcptToNext moves to the next index before it sends, so -1 makes the first recipient index 0.
  FItemCount = -1;
  RcptToNext();
}

void TCustomSmtpClient::RcptToNext() {
  ++FItemCount;
  const bool Last = FItemCount + 1 >= FRcptName.Count();
  ExecAsync(smtpRcptTo, "RCPT TO:<" + AddressOfName(FRcptName[FItemCount]) + ">", {250, 251},
            Last ? nullptr : &TCustomSmtpClient::RcptToDone);
}

void TCustomSmtpClient::RcptToDone() {
  if (FRequestResult != 0) {
    // Abort is the default, so without a handler a refused recipient ends the request with the
    // server's code.
    TSmtpRcptToErrorAction Action = smtpRcptToAbort;
    if (OnRcptToError)
      OnRcptToError(this, FRequestResult, FItemCount, Action);
    if (Action == smtpRcptToRetry) {
      // Cancels the step forward RcptToNext is about to make: index 2 goes back to 1, then to 2
      // again, and the same recipient is sent once more.
      --FItemCount;
    } else if (Action != smtpRcptToContinue) {
      NotifyRequestDone(FRequestResult);
      return;
    }
  }
  SetState(smtpInternalReady);
  RcptToNext();
}

void TCustomSmtpClient::ComposeHeaders(TStringList &Lines) {
  // Text and names with bytes of 128 and up go out as encoded words in the
  // body's charset; 7-bit values are written as they are.
  if (!Trim(HdrReplyTo).empty())
    AddAddressListLines("Reply-To:", HdrReplyTo, Lines, CharSet);
  if (!Trim(HdrReturnPath).empty())
    Lines.Add("Return-Path: " + HdrReturnPath);
  if (!HdrFrom.empty())
    AddMailboxHeader("From: ", HdrFrom, {}, CharSet, Lines);
  if (!HdrTo.empty())
    AddAddressListLines("To:", HdrTo, Lines, CharSet);
  if (!HdrCc.empty())
    AddAddressListLines("Cc:", HdrCc, Lines, CharSet);
  AddTextHeader("Subject: ", HdrSubject, CharSet, Lines);
  if (!Trim(HdrSender).empty())
    AddMailboxHeader("Sender: ", HdrSender, {}, CharSet, Lines);
  else if (!Trim(HdrFrom).empty())
    AddMailboxHeader("Sender: ", HdrFrom, {}, CharSet, Lines);
  Lines.Add("Mime-Version: 1.0");
  Lines.Add("Content-Type: " + FContentTypeText + "; charset=\"" + CharSet + "\"");
  if (!FTransferEncoding.empty())
    Lines.Add("Content-Transfer-Encoding: " + FTransferEncoding);
  // Read once, so that the Date and Message-ID lines carry the same moment.
  const auto Now = std::chrono::system_clock::now();
  Lines.Add("Date: " + SmtpDateText(Now));
  if (HdrPriority != smtpPriorityNone) {
    // Writes the enumerator's own number and then compares by order, so the values must run from
    // the most to the least urgent, with none left out of the comparison by the test above.
    Lines.Add("X-Priority: " + std::to_string(static_cast<int>(HdrPriority)));
    if (HdrPriority <= smtpPriorityHigh) {
      Lines.Add("Priority: urgent");
      Lines.Add("X-MSMail-Priority: High");
    } else if (HdrPriority == smtpPriorityNormal) {
      Lines.Add("Priority: Normal");
      Lines.Add("X-MSMail-Priority: Normal");
    } else {
      Lines.Add("Priority: non-urgent");
      Lines.Add("X-MSMail-Priority: Low");
    }
  }
  Lines.Add("Message-ID: <" + SmtpMessageId(Now, FRandom, LocalHostName()) + ">");
  if (ConfirmReceipt && !Trim(HdrFrom).empty())
    AddMailboxHeader("Disposition-Notification-To: ", Trim(HdrFrom), {}, CharSet, Lines);
  Lines.Add(std::string(SmtpXMailerLine));
  for (const auto &Line : Lines.Lines())
    RequireSingleLine("a header line", Line);
  NotifyProcessHeader(Lines);
  // The blank line that ends the header block comes after the handler has run, so that lines the
  // handler appends still belong to the header.
  Lines.Add("");
}

void TCustomSmtpClient::Data() {
  CheckCommand();
  FHdrLines.Clear();
  // A value that cannot go into a header throws here, before DATA has been sent. With OwnHeaders
  // the list stays empty, and the body lines have to bring the headers themselves.
  if (!OwnHeaders)
    ComposeHeaders(FHdrLines);
  FHdrIndex = 0;
  FLineNum = 0;
  FMoreLines = true;
  ExecAsync(smtpData, "DATA", {354}, &TCustomSmtpClient::DataNext);
}

void TCustomSmtpClient::DataNext() {
  if (FRequestResult != 0) {
    NotifyRequestDone(FRequestResult);
    return;
  }
  SetState(smtpInternalReady);
  FSendingData = true;
  // Set for the length of the message only, so that reports of sent commands do not pull lines.
  // The first line is sent directly below; DataSent asks for the others.
  FSocket->OnDataSent = [this](TObject *, std::uint16_t) { DataSent(); };
  SendNextDataLine();
}

void TCustomSmtpClient::SendNextDataLine() {
  if (!FConnected) {
    FSendingData = false;
    return;
  }
  char Buffer[LineBufferSize];
  if (FHdrIndex < FHdrLines.Count()) {
    CopyToBuffer(FHdrLines[FHdrIndex++], Buffer, LineBufferSize);
    NotifyHeaderLine(Buffer, LineBufferSize);
    // The handler was given the raw buffer and may have filled it to the end. This zero keeps the
    // conversion to a string within the array.
    Buffer[LineBufferSize - 1] = '\0';
    const std::string Line = Buffer;
    NotifyDisplay("> " + Line);
    // The lines of a message need no answer each: they may share segments
    // until the final "." (a command line) pushes them out.
    FLines->SendFramed(Line + std::string(CRLF), true);
    return;
  }
  ++FLineNum;
  Buffer[0] = '\0';
  try {
    NotifyGetData(FLineNum, Buffer, MaxLineLength, FMoreLines);
  } catch (const std::exception &) {
    FMoreLines = false;
  }
  if (!FConnected || !FSendingData) { // aborted while supplying the line
    FSendingData = false;
    return;
  }
  // What the supplier left in the buffer along with a false More is not sent. The final dot goes
  // out as a command, so the server's 250 for the whole message ends the request; OnDataSent is
  // cleared first, so that sending the dot asks for no further line.
  if (!FMoreLines) {
    FSendingData = false;
    FSocket->OnDataSent = nullptr;
    ExecAsync(smtpData, ".", {250}, nullptr);
    return;
  }
  Buffer[LineBufferSize - 1] = '\0';
  // A line break inside a supplied line starts a new line on the wire, and
  // that line is dot-stuffed too: a body can never end the message early
  // and smuggle commands after it.
  std::string_view Rest = Buffer;
  std::string Out;
  // Each piece gets its own CRLF, and one that starts with a dot gets a second dot. The text ".a",
  // LF, "b" goes out as the lines "..a" and "b". Text that ends in a break yields one more, empty
  // line.
  for (;;) {
    const auto Break = Rest.find_first_of("\r\n");
    const std::string_view Piece = Rest.substr(0, Break);
    if (!Piece.empty() && Piece.front() == '.')
      Out += '.';
    Out.append(Piece);
    Out.append(CRLF);
    if (Break == std::string_view::npos)
      break;
    // CRLF is skipped as a single break, while a lone CR or LF counts as one by itself. Without
    // the distinction, each CRLF would add an empty line.
    Rest.remove_prefix(Break + (Rest.compare(Break, 2, CRLF) == 0 ? 2 : 1));
  }
  NotifyDisplay("> " + Out.substr(0, Out.size() - CRLF.size()));
  FLines->SendFramed(Out, true);
}

void TCustomSmtpClient::Quit() {
  CheckReady();
  if (FConnected) {
    // Tells HandleReply to wait for the server's close after the 221, and SessionClosed to report
    // that close as success.
    FQuitSent = true;
    ExecAsync(smtpQuit, "QUIT", {221}, nullptr);
    return;
  }
  if (!FHighLevelFlag)
    FRequestType = smtpQuit;
  // Without a connection there is nothing to say, so the request succeeds at once. A Quit step
  // thus also completes after the line has been lost.
  FDone->Begin();
  NotifyRequestDone(0);
}

void TCustomSmtpClient::Rset() {
  CheckCommand();
  ExecAsync(smtpRset, "RSET", {250}, nullptr);
}

void TCustomSmtpClient::Abort() {
  if (FTimer)
    FTimer->Stop();
  // Read before SetState overwrites it, since a running lookup has to be cancelled separately from
  // the socket.
  const bool LookingUp = FState == smtpDnsLookup;
  // Set before the lookup and the socket are stopped: if that ends a step of a series, NextStep
  // finds this state, drops the other steps and reports 426.
  SetState(smtpAbort);
  FSendingData = false;
  if (LookingUp)
    FSocket->CancelDnsLookup(); // ends the request with 10004
  FSocket->Abort();
  SetState(smtpReady);
}

// --- authentication

void TCustomSmtpClient::Auth() {
  CheckCommand();
  if (!FHighLevelFlag)
    FRequestType = smtpAuth;
  FDone->Begin();
  if (!FESmtpSupported) {
    FLastResponse = "500 ESMTP not supported.";
    SetError();
    FRequestResult = CodeRefused;
    NotifyRequestDone(CodeRefused);
    return;
  }
  FAutoSelect = AuthType == smtpAuthAutoSelect;
  TSmtpAuthType Type = AuthType;
  if (FAutoSelect) {
    // CRAM-MD5 is tried when the server named none of the four. Otherwise the first match in the
    // order below wins: a server that offers PLAIN and LOGIN gets LOGIN.
    Type = smtpAuthCramMD5;
    for (const auto &[Name, Kind] : {std::pair{"CRAM-SHA1", smtpAuthCramSha1}, std::pair{"CRAM-MD5", smtpAuthCramMD5},
                                     std::pair{"LOGIN", smtpAuthLogin}, std::pair{"PLAIN", smtpAuthPlain}}) {
      if (FAuthTypesSupported.IndexOf(Name) >= 0) {
        Type = Kind;
        break;
      }
    }
  }
  switch (Type) {
  case smtpAuthPlain:
    AuthPlain();
    return;
  case smtpAuthLogin:
    AuthLogin();
    return;
  case smtpAuthCramMD5:
    AuthCram(false);
    return;
  case smtpAuthCramSha1:
    AuthCram(true);
    return;
  default:
    FLastResponse = "500 No Authentication Type Selected.";
    SetError();
    FRequestResult = CodeRefused;
    NotifyRequestDone(CodeRefused);
    return;
  }
}

void TCustomSmtpClient::AuthPlain() {
  // The user is both the identity to act as and the one authenticated.
  std::string Token = Username;
  // Appended as a character, because the literal "\0" would be taken as an empty string and add
  // nothing. User u with password p gives u, zero, u, zero, p.
  Token += '\0';
  Token += Username;
  Token += '\0';
  Token += Password;
  FMaskCommand = MaskArgument;
  ExecAsync(smtpAuth, "AUTH PLAIN " + EncodeBase64(Token), {235}, &TCustomSmtpClient::AuthNextPlain);
}

void TCustomSmtpClient::AuthNextPlain() {
  // PLAIN is the last method of the automatic choice, so nothing is tried after it. A 504 keeps
  // the server's own message; another refusal gets the general text.
  if (FRequestResult != 0 && FAutoSelect && FRequestResult != 504)
    FErrorMessage = "500 Authentication Type could not be determined.";
  NotifyRequestDone(FRequestResult);
}

void TCustomSmtpClient::AuthLogin() {
  ExecAsync(smtpAuth, "AUTH LOGIN", {334}, &TCustomSmtpClient::AuthNextLogin);
}

void TCustomSmtpClient::AuthNextLogin() {
  if (FRequestResult != 0) {
    // 504 means that the server does not know this method, so the automatic choice goes on to
    // PLAIN. Another code, such as 535 for bad credentials, ends the attempt.
    if (FAutoSelect && FRequestResult == 504) {
      SetState(smtpInternalReady);
      AuthPlain();
      return;
    }
    if (FAutoSelect)
      FErrorMessage = "500 Authentication Type could not be determined.";
    NotifyRequestDone(FRequestResult);
    return;
  }
  SetState(smtpInternalReady);
  ExecAsync(smtpAuth, EncodeBase64(Username), {334}, &TCustomSmtpClient::AuthNextLoginUser);
}

void TCustomSmtpClient::AuthNextLoginUser() {
  if (FRequestResult != 0) {
    NotifyRequestDone(FRequestResult);
    return;
  }
  SetState(smtpInternalReady);
  FMaskCommand = MaskWhole;
  ExecAsync(smtpAuth, EncodeBase64(Password), {235}, nullptr);
}

void TCustomSmtpClient::AuthCram(bool Sha1) {
  // Kept for AuthNextCram, which runs when the challenge arrives and must choose the matching
  // digest.
  FCramSha1 = Sha1;
  ExecAsync(smtpAuth, Sha1 ? "AUTH CRAM-SHA1" : "AUTH CRAM-MD5", {334}, &TCustomSmtpClient::AuthNextCram);
}

void TCustomSmtpClient::AuthNextCram() {
  if (FRequestResult != 0) {
    if (FAutoSelect && !FCramSha1) {
      if (FRequestResult == 504) {
        SetState(smtpInternalReady);
        AuthLogin();
        return;
      }
      FErrorMessage = "500 Authentication Type could not be determined.";
    }
    NotifyRequestDone(FRequestResult);
    return;
  }
  const std::string Reply = FLastResponse;
  // The challenge starts after the code and its blank, four characters in all. A reply that is no
  // longer than that carries none, and is turned into a refusal.
  if (Reply.size() <= 4) {
    FLastResponse = std::string(FCramSha1 ? "500 Malformed SHA1 Challege: " : "500 Malformed MD5 Challege: ") + Reply;
    SetError();
    FRequestResult = CodeRefused;
    NotifyRequestDone(CodeRefused);
    return;
  }
  const std::string Challenge = DecodeBase64(std::string_view(Reply).substr(4));
  // The password is the key of the digest over the challenge, so what goes to the server is the
  // user name and the hex digest, never the password itself.
  const std::string Digest = FCramSha1 ? HmacSHA1HexDigest(Password, Challenge) : HmacMD5HexDigest(Password, Challenge);
  SetState(smtpInternalReady);
  FMaskCommand = MaskWhole;
  ExecAsync(smtpAuth, EncodeBase64(Username + " " + Digest), {235}, nullptr);
}

// --- high-level requests

void TCustomSmtpClient::Open() {
  const bool WithAuth = AuthType != smtpAuthNone;
  if (FConnected)
    throw SmtpException("SMTP component already connected");
  CheckReady();
  RequireSingleLine("SignOn", SignOn);
  // EHLO is sent when authentication is wanted, since its reply lists the methods; otherwise HELO
  // is enough.
  StartHighLevel(smtpOpen, WithAuth ? (stepConnect | stepEhlo | stepAuth) : (stepConnect | stepHelo));
}

void TCustomSmtpClient::Mail() {
  CheckCommand();
  if (FRcptName.Count() == 0)
    throw SmtpException("RcptName list is empty");
  CheckLineProperties();
  // The series holds no Quit step, so the connection stays open and Mail can be called again for
  // another message.
  StartHighLevel(smtpMail, stepMailFrom | stepRcptTo | stepData);
}

void TCustomSmtpClient::StartHighLevel(TSmtpRequest Kind, unsigned Steps) {
  FRequestType = Kind;
  FRequestResult = 0;
  FHighLevelResult = 0;
  FHighLevelFlag = true;
  FLastResponse.clear();
  FErrorMessage.clear();
  FSeries->Start(Steps);
  FDoneAsync = &TCustomSmtpClient::NextStep;
  // Called directly for the first step. Last() is still 0 then, which keeps NextStep from judging
  // an FLastDoneCode left by an earlier request.
  NextStep();
}

void TCustomSmtpClient::NextStep() {
  if (FState == smtpAbort) {
    FSeries->Replace(0);
    FErrorMessage = "426 Operation aborted.";
    FHighLevelResult = CodeAborted;
  } else if (FSeries->Last() != 0 && FLastDoneCode != 0) {
    // A refused EHLO ends Open like any other refusal: Open sends EHLO only
    // to authenticate, and going on with HELO would let the mail out
    // without the authentication it was asked to give.
    FHighLevelResult = FLastDoneCode;
    // Leaves at most a Quit step to run. If that succeeds, its code 0 does not touch
    // FHighLevelResult, so the series still reports the failure that stopped it.
    FSeries->Failed(stepQuit);
  }
  using TStepOp = mail::TSeriesRunner<TCustomSmtpClient>::TStep;
  // The order of this table, not the value of the bits, decides the order of the steps. Open with
  // authentication thus runs Connect, Ehlo and Auth.
  static constexpr TStepOp Order[] = {
      {stepConnect, &TCustomSmtpClient::Connect}, {stepHelo, &TCustomSmtpClient::Helo},
      {stepEhlo, &TCustomSmtpClient::Ehlo},       {stepAuth, &TCustomSmtpClient::Auth},
      {stepVrfy, &TCustomSmtpClient::Vrfy},       {stepMailFrom, &TCustomSmtpClient::MailFrom},
      {stepRcptTo, &TCustomSmtpClient::RcptTo},   {stepData, &TCustomSmtpClient::Data},
      {stepQuit, &TCustomSmtpClient::Quit},
  };
  if (const TStepOp *Step = FSeries->Next(Order)) {
    try {
      (this->*Step->Run)();
    } catch (const std::exception &E) {
      // A step that cannot start ends the request like a refused one.
      FLastResponse = std::string("500 ") + E.what();
      SetError();
      // The step may have thrown before its own Begin, with the previous step's end still claimed.
      // Without a new Begin the report below would be ignored and the series would hang.
      FDone->Begin();
      NotifyRequestDone(CodeRefused);
    }
    return;
  }
  // Cleared first, so that the report below takes the path of a single request: back to smtpReady
  // and one OnRequestDone from the loop. Begin is needed because the last step has already claimed
  // its end.
  FDoneAsync = nullptr;
  FDone->Begin();
  NotifyRequestDone(FHighLevelResult);
}

// ---------------------------------------------------------------------------
// TSmtpCli

TSmtpCli::TSmtpCli(TComponent *AOwner) : TCustomSmtpClient(AOwner) {}

TSmtpCli::~TSmtpCli() {
  CloseFile();
}

void TSmtpCli::SetEmailFiles(const TStringList &Value) {
  // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): a copy, as Value may be this very list
  const TStringList Given = Value;
  FEmailFiles.Clear();
  for (const auto &Line : Given.Lines()) {
    std::string Name = Trim(Line);
    if (Name.empty())
      continue;
    // The name is checked when the list is set, but the file is opened only when its part is due,
    // in OpenAttachment, which handles a file that has gone by then.
    if (!FileExists(Name))
      throw SmtpException("File not found '" + Name + "'");
    FEmailFiles.Add(std::move(Name));
  }
}

TSmtpShareMode TSmtpCli::ShareMode() const {
  for (const auto &S : ShareFlags)
    if (S.Flag == FShareFlag)
      return S.Mode;
  return smtpShareDenyWrite;
}

void TSmtpCli::SetShareMode(TSmtpShareMode Value) {
  FShareFlag = fmShareDenyWrite;
  for (const auto &S : ShareFlags)
    if (S.Mode == Value)
      FShareFlag = S.Flag;
}

void TSmtpCli::Data() {
  // A file's name goes into its part header; refused here, before DATA,
  // rather than when the part is due and the message would go out cut short.
  for (const auto &Path : FEmailFiles.Lines())
    RequireSingleLine("an attachment name", ExtractFileName(Path));
  // Must run before the base class composes the headers: it sets the transfer encoding they name
  // and the boundary NotifyHeaderLine puts in.
  PrepareEmail();
  TCustomSmtpClient::Data();
}

void TSmtpCli::Abort() {
  CloseFile();
  TCustomSmtpClient::Abort();
}

void TSmtpCli::CloseFile() {
  CloseBase64File(FEncoding);
  FFileStarted = false;
}

void TSmtpCli::PrepareEmail() {
  FBodyLines.Clear();
  FBodyIdx = 0;
  FEmailFileIdx = 0;
  CloseFile();
  FGetDataMore = true;
  FGetDataLine = 0;
  FMimeBoundary.clear();
  // 8-bit text goes as quoted-printable, so that it reaches its readers
  // through any relay; 7-bit text as it is. The header block says so, or,
  // with files, the text part's header (a multipart body itself is 7-bit).
  const bool Attached = FEmailFiles.Count() > 0;
  const auto &Text = FMailMessage.Lines();
  // Text is encoded only where a header written here can say so. With OwnHeaders and no files
  // there is no such header, and the lines go out as given.
  FQuotedPrintable = (Attached || !OwnHeaders) && std::any_of(Text.begin(), Text.end(), HasEightBit);
  // With files the encoding is named in the text part's own header, so the main header gets no
  // such line.
  FTransferEncoding = FQuotedPrintable && !Attached ? QuotedPrintableName : "";
  if (Attached) {
    const TLocalTime T = LocalNow();
    // Built from month, day, two-digit year, hour and minute: 08:03 on 5 January 2026 gives "=
    // Multipart Boundary 0105260803".
    FMimeBoundary = "= Multipart Boundary " + TwoDigits(T.Month) + TwoDigits(T.Day) + TwoDigits(T.Year % 100) +
                    TwoDigits(T.Hour) + TwoDigits(T.Minute);
    FBodyLines.Add("This is a multipart MIME message.");
    FBodyLines.Add("");
    FBodyLines.Add("--" + FMimeBoundary);
    FBodyLines.Add("Content-Type: " + ContentTypeText() + "; charset=\"" + CharSet + "\"");
    FBodyLines.Add("Content-Transfer-Encoding: " + std::string(FQuotedPrintable ? QuotedPrintableName : "7bit"));
    FBodyLines.Add("");
  }
  for (const auto &Line : Text)
    AddTextLine(Line);
}

void TSmtpCli::AddTextLine(std::string_view Line) {
  if (FQuotedPrintable)
    AppendQuotedPrintable(Line, FBodyLines);
  else
    FBodyLines.Add(std::string(Line));
}

void TSmtpCli::NotifyHeaderLine(char *Msg, int Size) {
  // The boundary is set only when there are files. The Content-Type line from ComposeHeaders is
  // then replaced as it goes out, before the handler sees it; the folded second line travels in
  // the same buffer.
  if (!FMimeBoundary.empty() && StartsWithNoCase(Msg, "CONTENT-TYPE:"))
    CopyToBuffer("Content-Type: multipart/mixed;\r\n\tboundary=\"" + FMimeBoundary + "\"", Msg, Size);
  TCustomSmtpClient::NotifyHeaderLine(Msg, Size);
}

void TSmtpCli::NotifyAttachContentType(int FileNumber, std::string &FileName, std::string &ContentType) {
  if (OnAttachContentType)
    OnAttachContentType(this, FileNumber, FileName, ContentType);
}

void TSmtpCli::NotifyAttachHeader(int FileNumber, const std::string &FileName, TStringList &HdrLines) {
  if (OnAttachHeader)
    OnAttachHeader(this, FileNumber, FileName, HdrLines);
}

void TSmtpCli::NextFile() {
  CloseFile();
  ++FEmailFileIdx;
  // The closing boundary follows the last file, whether it was sent or
  // skipped.
  if (FEmailFileIdx >= FEmailFiles.Count()) {
    FBodyLines.Add("");
    FBodyLines.Add("--" + FMimeBoundary + "--");
  }
}

void TSmtpCli::NotifyGetData(int /*LineNum*/, char *MsgLine, int MaxLen, bool &More) {
  // The limit counts the zero too: a MaxLen of 1023 gives 1024, the full buffer. The sources below
  // are tried in the order their lines must have in the message.
  const int Limit = std::min(MaxLen, MaxLineLength) + 1;
  More = true;
  if (TakePreparedLine(MsgLine, Limit))
    return;
  if (TakeSuppliedLine(MsgLine, MaxLen))
    return;
  if (FFileStarted) {
    bool FileMore = false;
    CopyToBuffer(NextBase64Line(*FEncoding, FileMore), MsgLine, Limit);
    // More stays true even for the last line of a file, because either the closing boundary or the
    // next attachment still has to follow.
    if (!FileMore)
      NextFile();
    return;
  }
  if (FEmailFileIdx >= FEmailFiles.Count()) {
    More = false;
    return;
  }
  // An empty line precedes each attachment's boundary line.
  MsgLine[0] = '\0';
  // When a file is skipped or is to be retried, this call still delivers its empty line, and the
  // next call goes on from FEmailFileIdx. An abort has set More to false instead.
  if (OpenAttachment(More))
    StartPart();
}

bool TSmtpCli::TakePreparedLine(char *MsgLine, int Limit) {
  if (FBodyIdx >= FBodyLines.Count())
    return false;
  CopyToBuffer(FBodyLines[FBodyIdx++], MsgLine, Limit);
  if (FBodyIdx == FBodyLines.Count()) { // taken from the front, cleared when used up
    FBodyLines.Clear();
    FBodyIdx = 0;
  }
  return true;
}

bool TSmtpCli::TakeSuppliedLine(char *MsgLine, int MaxLen) {
  if (!FGetDataMore)
    return false;
  bool Supplied = true;
  TCustomSmtpClient::NotifyGetData(++FGetDataLine, MsgLine, MaxLen, Supplied);
  if (Supplied && FQuotedPrintable) {
    // In the text part's encoding too: its first line now, the rest next.
    MsgLine[MaxLen] = '\0';
    // The encoder may turn one line into several. If it makes three, the first is returned now and
    // removed from the queue, and TakePreparedLine hands out the other two before the handler is
    // asked again.
    const int Queued = FBodyLines.Count();
    AddTextLine(MsgLine);
    CopyToBuffer(FBodyLines[Queued], MsgLine, MaxLen + 1);
    FBodyLines.Delete(Queued);
  }
  if (Supplied)
    return true;
  // The handler is not asked again for this message. The buffer is emptied because the handler may
  // have written to it before it declined.
  FGetDataMore = false;
  MsgLine[0] = '\0';
  return false;
}

// Returns true when the file is open and its part can start. On false, More tells the cases apart:
// still true after a skip or a retry, false after an abort.
bool TSmtpCli::OpenAttachment(bool &More) {
  const int Idx = FEmailFileIdx;
  const std::string Path = FEmailFiles[Idx];
  auto AbortHere = [&] {
    More = false;
    Abort();
    return false;
  };
  auto Skip = [&] {
    NextFile();
    return false;
  };
  TSmtpBeforeOpenFileAction Before = smtpBeforeOpenFileNone;
  if (OnBeforeFileOpen)
    OnBeforeFileOpen(this, Idx, Path, Before);
  if (Before == smtpBeforeOpenFileNext)
    return Skip();
  if (Before == smtpBeforeOpenFileAbort)
    return AbortHere();
  try {
    FEncoding = std::make_unique<TReadAheadStream>(OpenFileForBase64(Path, FShareFlag));
  } catch (const std::exception &E) {
    if (!OnAfterFileOpen)
      throw;
    TSmtpAfterOpenFileAction After = smtpAfterOpenFileNone;
    OnAfterFileOpen(this, Idx, Path, &E, After);
    switch (After) {
    case smtpAfterOpenFileNext:
      return Skip();
    case smtpAfterOpenFileRetry:
      // FEmailFileIdx is unchanged, so the next request for a line tries the same file again.
      return false;
    case smtpAfterOpenFileAbort:
      return AbortHere();
    default:
      throw;
    }
  }
  if (!OnAfterFileOpen)
    return true;
  TSmtpAfterOpenFileAction After = smtpAfterOpenFileNone;
  // The null exception pointer tells the handler that the file was opened. It may still turn the
  // file down, in which case the stream is closed again.
  OnAfterFileOpen(this, Idx, Path, nullptr, After);
  switch (After) {
  case smtpAfterOpenFileNext:
    return Skip();
  case smtpAfterOpenFileRetry:
    CloseFile();
    return false;
  case smtpAfterOpenFileAbort:
    CloseFile();
    return AbortHere();
  default:
    return true;
  }
}

void TSmtpCli::StartPart() {
  const int Idx = FEmailFileIdx;
  std::string FileName = ExtractFileName(FEmailFiles[Idx]);
  std::string Type = ContentTypeFromFileName(FileName);
  NotifyAttachContentType(Idx, FileName, Type);
  // Checked after the handler, which may have replaced either value; a line break in one would add
  // a header line of its own.
  if (HasLineBreak(FileName) || HasLineBreak(Type)) {
    CloseFile();
    throw SmtpException("CR or LF not allowed in an attachment header");
  }
  FBodyLines.Add("--" + FMimeBoundary);
  FBodyLines.Add("Content-Type: " + Type + ";");
  FBodyLines.Add("\tname=\"" + FileName + "\"");
  FBodyLines.Add("Content-Transfer-Encoding: base64");
  FBodyLines.Add("Content-Disposition: attachment;");
  FBodyLines.Add("\tfilename=\"" + FileName + "\"");
  // The handler gets the queue itself, so the lines it adds follow the part's header lines and
  // come before the blank line that ends them.
  NotifyAttachHeader(Idx, FileName, FBodyLines);
  FBodyLines.Add("");
  // From now on NotifyGetData reads from the file, but only once the header lines queued here are
  // used up, since it empties FBodyLines first.
  FFileStarted = true;
}

} // namespace tarvo
