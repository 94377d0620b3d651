// Event-driven TCP socket on the calling thread's message loop. Every
// operation returns at once; lookups, connections, incoming data, the end of
// a send and the closing of the connection arrive as events raised from the
// loop. Error codes follow the Windows Sockets numbering (10004 interrupted,
// 10060 timed out, 10061 refused, 11001 host not found, ...), which is what
// the mail clients show and report.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/Classes.h"

namespace tarvo {

/// Windows Sockets error numbers the platform reports most often.
inline constexpr int WSAEINTR = 10004;        // interrupted: cancelled or closed
inline constexpr int WSAEWOULDBLOCK = 10035;  // nothing to read yet
inline constexpr int WSAENOTCONN = 10057;     // not connected
inline constexpr int WSAETIMEDOUT = 10060;    // connection timed out
inline constexpr int WSAECONNREFUSED = 10061; // connection refused
inline constexpr int WSAHOST_NOT_FOUND = 11001;

/// TLS failures, numbered above the Windows Sockets range, which has none.
inline constexpr int TLS_E_HANDSHAKE = 12001;   // the handshake failed (or the peer left during it)
inline constexpr int TLS_E_UNTRUSTED = 12002;   // the certificate chain does not lead to a trusted CA
inline constexpr int TLS_E_HOSTNAME = 12003;    // the certificate is not for the host name asked for
inline constexpr int TLS_E_CA_FILE = 12004;     // the named CA file or folder cannot be read
inline constexpr int TLS_E_NOT_OFFERED = 12005; // the server refused or does not offer STLS/STARTTLS
inline constexpr int TLS_E_IO = 12006;          // a TLS record failed after the handshake

/// Misuse of a socket (no address, bad port, wrong state). Network failures
/// are never thrown: they arrive as error codes in the events.
class ESocketException : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

/// How a mail client protects its connection: not at all, with TLS from the
/// first byte (POP3 on 995, SMTP on 465), or by upgrading a plain
/// connection (STLS, STARTTLS) before anything else is sent.
enum TTlsMode { tlsNone = 0, tlsImplicit = 1, tlsStartTls = 2 };

enum TSocketState { wsInvalidState, wsOpened, wsConnecting, wsConnected, wsClosed };

/// Sender and a Windows Sockets error code (0: success).
using TSocketEvent = std::function<void(TObject *Sender, std::uint16_t ErrCode)>;

class TWSocket : public TComponent {
public:
  explicit TWSocket(TComponent *AOwner);
  ~TWSocket() override;

  /// Remote address: a dotted address (or a host name, then resolved
  /// synchronously by Connect).
  const std::string &Addr() const { return FAddr; }
  void SetAddr(std::string Value) { FAddr = std::move(Value); }
  /// Service name ("pop3", "smtp") or decimal port number.
  const std::string &Port() const { return FPort; }
  void SetPort(std::string Value) { FPort = std::move(Value); }
  /// Only "tcp" is supported; Connect refuses anything else.
  const std::string &Proto() const { return FProto; }
  void SetProto(std::string Value) { FProto = std::move(Value); }
  /// Local address to bind before connecting; "0.0.0.0" or empty binds none.
  const std::string &LocalAddr() const { return FLocalAddr; }
  void SetLocalAddr(std::string Value) { FLocalAddr = std::move(Value); }

  TSocketState State() const { return FState; }
  /// Code of the last failure (0 when the last operation succeeded).
  int LastError() const { return FLastError; }

  /// Starts resolving HostName; raises OnDnsLookupDone from the loop with 0
  /// and DnsResults set to every address of the name in the resolver's
  /// order (DnsResult the first of them), or with the error code. A dotted
  /// address completes without asking a resolver. Throws ESocketException
  /// for an empty name or while a lookup runs.
  void DnsLookup(const std::string &HostName);
  /// Stops a pending lookup: OnDnsLookupDone is raised at once with 10004
  /// and never again for that lookup. Does nothing when none is pending.
  void CancelDnsLookup();
  const std::string &DnsResult() const { return FDnsResult; }
  const std::vector<std::string> &DnsResults() const { return FDnsResults; }

  /// Starts connecting to Addr:Port; OnSessionConnected follows from the loop
  /// with 0 (State wsConnected, data events begin) or with the error code
  /// (State wsClosed). When Addr is the DnsResult of the last lookup (or a
  /// host name), every address of the name is tried in order until one
  /// connects, as a name may have addresses where nothing listens (IPv6
  /// before IPv4); the error reported is the last one, once all have
  /// failed. With a LocalAddr set, only addresses of its family are tried.
  /// Throws ESocketException for a bad port, protocol or address, or when
  /// the socket is not closed.
  void Connect();

  /// Copies up to BufferSize received bytes into Buffer. Returns the count,
  /// or -1 with LastError 10035 when nothing is waiting (10057 when not
  /// connected). Never blocks.
  int Receive(void *Buffer, int BufferSize);

  /// Queues bytes for sending and returns how many were accepted (all of
  /// them), or -1 with LastError 10057 when not connected. Once everything
  /// queued has left, OnDataSent is raised from the loop. With MoreFollows
  /// the kernel is told that more data comes at once (MSG_MORE), so that a
  /// run of short sends may share segments; a send without it pushes out
  /// everything queued.
  int Send(const void *Data, int Len, bool MoreFollows = false);
  int SendStr(std::string_view Text, bool MoreFollows = false) {
    return Send(Text.data(), static_cast<int>(Text.size()), MoreFollows);
  }

  /// Closes the connection; unsent data is dropped. Over TLS, a close_notify
  /// alert goes first (unless a record is still being written), without
  /// waiting for the peer's. When the socket was connecting or connected,
  /// OnSessionClosed is raised with 0 before Close returns. Does nothing on
  /// a closed socket.
  void Close();
  /// Like Close, but also resets the connection (no orderly shutdown).
  void Abort();

  /// Starts a TLS client handshake on the connected socket: at once after
  /// connecting (implicit TLS), or after a plain exchange that agreed on
  /// it (STLS, STARTTLS). The server's certificate chain is verified
  /// against CaPath (a PEM file, or a folder of PEM files or of hashed
  /// names), or the system's store when CaPath is empty, and the
  /// certificate must be for HostName (a name, also sent as SNI, or an
  /// address); there is no way to skip either check. OnTlsDone follows
  /// from the loop: with 0, after which every Receive and Send goes
  /// through TLS, or with a TLS_E_ code (TlsErrorDetail says why), the
  /// connection then being dropped without OnSessionClosed. Bytes received
  /// in the clear and not yet read are never delivered after this call.
  /// Throws ESocketException when not connected, when TLS is already on,
  /// or while bytes queued by Send have not left.
  void StartTls(const std::string &HostName, const std::string &CaPath = {});
  /// The connection is protected by TLS (its handshake completed).
  bool TlsActive() const;
  /// What OpenSSL said about the last TLS failure ("certificate verify
  /// failed: unable to get local issuer certificate", ...).
  const std::string &TlsErrorDetail() const { return FTlsErrorDetail; }
  /// Raised with the completion of StartTls.
  TSocketEvent OnTlsDone;

  /// Raised with the completion of DnsLookup.
  TSocketEvent OnDnsLookupDone;
  /// Raised with the completion of Connect.
  TSocketEvent OnSessionConnected;
  /// Raised when the connection ends: 0 for an orderly close by either side,
  /// else the error that ended it (10054 reset, ...).
  TSocketEvent OnSessionClosed;
  /// Raised when received bytes wait for Receive. Raised again while bytes
  /// remain after a handler that called Receive; a handler that leaves them
  /// unread hears of them again after its next Receive.
  TSocketEvent OnDataAvailable;
  /// Raised when everything queued by Send has left.
  TSocketEvent OnDataSent;

private:
  struct TImpl;
  void ArmRead();
  void OnReadable();
  void ScheduleRead();
  void StartWrite();
  void FinishClose(int ErrCode, bool Reset, bool Notify = true);
  /// Opens the socket for Target's family and binds LocalAddr; Bind tells
  /// which of the two failed.
  std::error_code OpenFor(std::size_t Target, bool &Bind);
  void TryConnect(std::size_t Target);
  void Fail(int ErrCode) { FLastError = ErrCode; }
  void TlsHandshakeDone(const std::error_code &Ec);
  void TlsRead();
  void TlsWrite();

  std::string FTlsErrorDetail;

  std::string FAddr, FPort = "0", FProto = "tcp", FLocalAddr = "0.0.0.0", FDnsResult;
  std::vector<std::string> FDnsResults;
  TSocketState FState = wsClosed;
  int FLastError = 0;
  bool FReadArmed = false;       // a readiness wait is outstanding
  bool FReadPending = false;     // a readiness notification is posted
  bool FReadPaused = false;      // data left unread by the last handler
  bool FReceivedInEvent = false; // Receive was called during OnDataAvailable
  bool FInDataEvent = false;
  std::shared_ptr<TImpl> FImpl; // shared with pending TLS operations, which outlive a close
  std::shared_ptr<int> FAlive;  // expires with the socket: late callbacks stop
};

/// Text for a Windows Sockets error code ("Connection refused", ...).
std::string WSocketErrorDesc(int ErrCode);

/// Windows Sockets code for a system or resolver error; 0 for no error.
int WSocketErrorCode(const std::error_code &Ec);

/// This machine's host name.
std::string LocalHostName();

/// Port number for a service name ("pop3" is 110) or decimal text; throws
/// ESocketException when it is neither.
std::uint16_t WSocketResolvePort(const std::string &Port, const std::string &Proto = "tcp");

} // namespace tarvo
