#include "platform/WSocket.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/ssl.hpp>
#include <asio/write.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "platform/MessageLoop.h"

namespace tarvo {

using asio::ip::tcp;

namespace {

/// A client context that speaks TLS 1.2 or newer, whatever the system's
/// OpenSSL settings allow. The floor is set before any session is made from
/// the context: a session takes its versions when it is made.
asio::ssl::context ClientContext() {
  asio::ssl::context Context(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(Context.native_handle(), TLS1_2_VERSION);
  return Context;
}

/// A connection's TLS session. Pending operations hold it (and the socket
/// below it) until they have run, also after the connection was dropped.
struct TTls {
  explicit TTls(tcp::socket &Socket) : Context(ClientContext()), Stream(Socket, Context) {}
  asio::ssl::context Context;
  asio::ssl::stream<tcp::socket &> Stream;
  bool Active = false;   // the handshake completed
  int VerifyFailure = 0; // what the verification refused, when it did
  std::string VerifyDetail;
  std::vector<char> In; // decrypted bytes not yet taken by Receive
  std::size_t InPos = 0, InEnd = 0;
  std::string Flight;  // bytes handed to the stream and not yet written
  bool Corked = false; // TCP_CORK is set on the socket
};

} // namespace

struct TWSocket::TImpl {
  explicit TImpl(asio::io_context &Context) : Loop(Context), Socket(Context), Resolver(Context) {}
  asio::io_context &Loop;
  tcp::socket Socket;
  tcp::resolver Resolver;
  bool Resolving = false;
  bool Writing = false; // a write or a wait for writability runs
  std::string Out;      // bytes queued by Send and not yet gone
  std::size_t OutPos = 0;
  bool MoreFollows = false;           // the last Send said more comes at once
  std::vector<tcp::endpoint> Targets; // what Connect tries, in order
  asio::ip::address Local;            // bound before connecting, unless unspecified
  unsigned Generation = 0;            // bumped by every connect and close
  unsigned LookupGeneration = 0;      // bumped by every lookup and its cancel
  std::shared_ptr<TTls> Tls;          // set by StartTls until the connection ends
};

namespace {

struct TErrorEntry {
  int Errno;
  int Code;
};

// System errors and their Windows Sockets numbers; the text of a number is
// the system's own for the first errno value that has it. A few errno
// values share a number where Windows has only one.
constexpr TErrorEntry ErrorTable[] = {
    {EINTR, 10004},           {ECANCELED, 10004},     {EBADF, 10009},        {EACCES, 10013},
    {EFAULT, 10014},          {EINVAL, 10022},        {EMFILE, 10024},       {EWOULDBLOCK, 10035},
    {EINPROGRESS, 10036},     {EALREADY, 10037},      {ENOTSOCK, 10038},     {EDESTADDRREQ, 10039},
    {EMSGSIZE, 10040},        {EPROTOTYPE, 10041},    {ENOPROTOOPT, 10042},  {EPROTONOSUPPORT, 10043},
    {ESOCKTNOSUPPORT, 10044}, {EOPNOTSUPP, 10045},    {EPFNOSUPPORT, 10046}, {EAFNOSUPPORT, 10047},
    {EADDRINUSE, 10048},      {EADDRNOTAVAIL, 10049}, {ENETDOWN, 10050},     {ENETUNREACH, 10051},
    {ENETRESET, 10052},       {ECONNABORTED, 10053},  {EPIPE, 10053},        {ECONNRESET, 10054},
    {ENOBUFS, 10055},         {EISCONN, 10056},       {ENOTCONN, 10057},     {ESHUTDOWN, 10058},
    {ETOOMANYREFS, 10059},    {ETIMEDOUT, 10060},     {ECONNREFUSED, 10061}, {ELOOP, 10062},
    {ENAMETOOLONG, 10063},    {EHOSTDOWN, 10064},     {EHOSTUNREACH, 10065},
};

// The resolver's failures and the getaddrinfo code whose system text they
// carry.
struct TResolverEntry {
  int Code;
  int GaiCode;
};

constexpr TResolverEntry ResolverTable[] = {
    {10109, EAI_SERVICE}, {11001, EAI_NONAME}, {11002, EAI_AGAIN}, {11003, EAI_FAIL}, {11004, EAI_NODATA},
};

struct TCodeText {
  int Code;
  const char *Text;
};

// The TLS layer's failures have no system text: these are ours.
constexpr TCodeText TlsTexts[] = {
    {TLS_E_HANDSHAKE, "TLS handshake failed"},
    {TLS_E_UNTRUSTED, "Server certificate not trusted"},
    {TLS_E_HOSTNAME, "Server certificate does not match the host name"},
    {TLS_E_CA_FILE, "CA certificates cannot be read"},
    {TLS_E_NOT_OFFERED, "Server does not offer TLS"},
    {TLS_E_IO, "TLS error"},
};

bool IsAborted(const std::error_code &Ec) {
  return Ec == asio::error::operation_aborted;
}

/// Loads the CAs to verify against: the system's store, a PEM file, or a
/// folder (hashed names as `openssl rehash` makes them, and every PEM file
/// in it). False, with Detail, when nothing could be loaded from Path.
bool LoadCertificates(asio::ssl::context &Context, const std::string &Path, std::string &Detail) {
  std::error_code Ec;
  if (Path.empty()) {
    Context.set_default_verify_paths(Ec);
    if (Ec)
      Detail = "system CA store: " + Ec.message();
    return !Ec;
  }
  namespace fs = std::filesystem;
  if (fs::is_directory(Path, Ec)) {
    // The folder is also looked up by hashed name, but only the
    // certificates found in it say that it holds any.
    Context.add_verify_path(Path, Ec);
    bool Any = false;
    for (const auto &Entry : fs::directory_iterator(Path, Ec)) {
      std::error_code FileEc;
      if (!Entry.is_regular_file(FileEc))
        continue;
      Context.load_verify_file(Entry.path().string(), FileEc);
      Any = Any || !FileEc;
    }
    if (!Any)
      Detail = Path + ": no certificates";
    return Any;
  }
  Context.load_verify_file(Path, Ec);
  if (Ec)
    Detail = Path + ": " + Ec.message();
  return !Ec;
}

/// The code a failed TLS read or write ends the connection with: the
/// socket's own for a transport error, else TLS_E_IO.
int TlsIoCode(const std::error_code &Ec) {
  if (Ec.category() == asio::error::get_ssl_category() || Ec.category() == asio::ssl::error::get_stream_category())
    return TLS_E_IO;
  return WSocketErrorCode(Ec);
}

/// An orderly end of a TLS stream; a peer that closes without its TLS
/// farewell ends it too, as the mail protocols frame their own replies.
bool IsTlsEnd(const std::error_code &Ec) {
  return Ec == asio::error::eof || Ec == asio::ssl::error::stream_truncated;
}

} // namespace

int WSocketErrorCode(const std::error_code &Ec) {
  if (!Ec)
    return 0;
  if (Ec.category() == asio::error::get_netdb_category()) {
    switch (Ec.value()) {
    case asio::error::host_not_found:
      return 11001;
    case asio::error::host_not_found_try_again:
      return 11002;
    case asio::error::no_recovery:
      return 11003;
    case asio::error::no_data:
      return 11004;
    }
  }
  if (Ec == asio::error::eof)
    return 0;
  // Resolver codes share the system category with errno values, but are
  // negative there.
  if (Ec == asio::error::service_not_found)
    return 10109;
  if (Ec == asio::error::socket_type_not_supported)
    return 10044;
  const auto &Category = Ec.category();
  if (Category == asio::system_category() || Category == std::system_category() || Category == std::generic_category())
    for (const auto &E : ErrorTable)
      if (E.Errno == Ec.value())
        return E.Code;
  return 10022;
}

std::string WSocketErrorDesc(int ErrCode) {
  for (const auto &E : ErrorTable)
    if (E.Code == ErrCode)
      return std::strerror(E.Errno);
  for (const auto &E : ResolverTable)
    if (E.Code == ErrCode)
      return gai_strerror(E.GaiCode);
  for (const auto &E : TlsTexts)
    if (E.Code == ErrCode)
      return E.Text;
  if (ErrCode == 0)
    return "No Error";
  return "Unknown Error";
}

std::string LocalHostName() {
  char Name[256] = {};
  if (gethostname(Name, sizeof Name - 1) != 0)
    return "localhost";
  return Name;
}

std::uint16_t WSocketResolvePort(const std::string &Port, const std::string &Proto) {
  std::string Text = Trim(Port);
  unsigned Value = 0;
  auto [End, Ec] = std::from_chars(Text.data(), Text.data() + Text.size(), Value);
  if (!Text.empty() && Ec == std::errc() && End == Text.data() + Text.size()) {
    if (Value > 65535)
      throw ESocketException("Invalid port number: " + Text);
    return static_cast<std::uint16_t>(Value);
  }
  if (Text.empty())
    throw ESocketException("Cannot convert port '" + Text + "'");
  servent Entry{};
  servent *Found = nullptr;
  char Work[1024];
  if (getservbyname_r(Text.c_str(), Proto.c_str(), &Entry, Work, sizeof Work, &Found) == 0 && Found != nullptr)
    return ntohs(static_cast<std::uint16_t>(Found->s_port));
  // A minimal system may have no services database at all; the mail
  // services this program names must resolve there too.
  struct TWellKnown {
    const char *Name;
    std::uint16_t Port;
  };
  static constexpr TWellKnown WellKnown[] = {{"smtp", 25},   {"pop3", 110},  {"submission", 587},
                                             {"pop3s", 995}, {"smtps", 465}, {"http", 80}};
  if (SameText(Proto, "tcp"))
    for (const auto &W : WellKnown)
      if (SameText(Text, W.Name))
        return W.Port;
  throw ESocketException("Cannot convert port '" + Text + "'");
}

TWSocket::TWSocket(TComponent *AOwner)
    : TComponent(AOwner), FImpl(std::make_shared<TImpl>(TMessageLoop::Current().Context())),
      FAlive(std::make_shared<int>(0)) {}

TWSocket::~TWSocket() {
  // Callbacks still queued find their token expired and do nothing.
  FAlive.reset();
  std::error_code Ignored;
  FImpl->Resolver.cancel();
  FImpl->Socket.close(Ignored);
}

void TWSocket::DnsLookup(const std::string &HostName) {
  std::string Host = Trim(HostName);
  if (Host.empty())
    throw ESocketException("DNS lookup: no host name");
  if (FImpl->Resolving)
    throw ESocketException("DNS lookup already in progress");
  FImpl->Resolving = true;
  FDnsResult.clear();
  FDnsResults.clear();
  unsigned Gen = ++FImpl->LookupGeneration;
  std::weak_ptr<int> Alive = FAlive;

  auto Complete = [this, Alive, Gen](int Code, std::vector<std::string> Results) {
    if (Alive.expired() || !FImpl->Resolving || Gen != FImpl->LookupGeneration)
      return;
    FImpl->Resolving = false;
    FDnsResults = std::move(Results);
    FDnsResult = FDnsResults.empty() ? std::string() : FDnsResults.front();
    Fail(Code);
    if (OnDnsLookupDone)
      OnDnsLookupDone(this, static_cast<std::uint16_t>(Code));
  };

  std::error_code Ec;
  auto Numeric = asio::ip::make_address(Host, Ec);
  if (!Ec) {
    asio::post(FImpl->Loop, [Complete, Text = Numeric.to_string()] { Complete(0, {Text}); });
    return;
  }
  FImpl->Resolver.async_resolve(Host, "",
                                [Complete](const std::error_code &Ec, const tcp::resolver::results_type &Results) {
                                  if (IsAborted(Ec))
                                    return;
                                  if (Ec)
                                    return Complete(WSocketErrorCode(Ec), {});
                                  std::vector<std::string> Addresses;
                                  for (const auto &Entry : Results) {
                                    std::string Text = Entry.endpoint().address().to_string();
                                    if (std::find(Addresses.begin(), Addresses.end(), Text) == Addresses.end())
                                      Addresses.push_back(std::move(Text));
                                  }
                                  if (Addresses.empty())
                                    return Complete(11004, {});
                                  Complete(0, std::move(Addresses));
                                });
}

void TWSocket::CancelDnsLookup() {
  if (!FImpl->Resolving)
    return;
  FImpl->Resolving = false;
  ++FImpl->LookupGeneration;
  FImpl->Resolver.cancel();
  Fail(WSAEINTR);
  if (OnDnsLookupDone)
    OnDnsLookupDone(this, WSAEINTR);
}

void TWSocket::Connect() {
  if (FState == wsConnecting || FState == wsConnected)
    throw ESocketException("Connect: socket already in use");
  if (!SameText(Trim(FProto), "tcp"))
    throw ESocketException("Connect: protocol '" + FProto + "' not supported");
  std::uint16_t PortNumber = WSocketResolvePort(FPort, "tcp");
  if (PortNumber == 0)
    throw ESocketException("Connect: no port");
  std::string Host = Trim(FAddr);
  if (Host.empty())
    throw ESocketException("Connect: no address");

  std::error_code Ec;
  std::vector<asio::ip::address> Addresses;
  if (Host == FDnsResult && !FDnsResults.empty()) {
    for (const auto &Text : FDnsResults)
      if (auto A = asio::ip::make_address(Text, Ec); !Ec)
        Addresses.push_back(A);
  } else if (auto A = asio::ip::make_address(Host, Ec); !Ec) {
    Addresses.push_back(A);
  } else {
    tcp::resolver Blocking(FImpl->Loop);
    auto Results = Blocking.resolve(Host, "", Ec);
    if (Ec || Results.empty())
      throw ESocketException("Connect: cannot resolve '" + Host + "'");
    for (const auto &Entry : Results)
      Addresses.push_back(Entry.endpoint().address());
  }

  std::string Local = Trim(FLocalAddr);
  FImpl->Local = asio::ip::address();
  if (!Local.empty() && Local != "0.0.0.0") {
    FImpl->Local = asio::ip::make_address(Local, Ec);
    if (Ec)
      throw ESocketException("Connect: cannot bind local address '" + Local + "'");
  }
  FImpl->Targets.clear();
  for (const auto &A : Addresses)
    if (FImpl->Local.is_unspecified() || A.is_v4() == FImpl->Local.is_v4())
      FImpl->Targets.emplace_back(A, PortNumber);
  if (FImpl->Targets.empty())
    throw ESocketException("Connect: cannot bind local address '" + Local + "'");

  bool Bind = false;
  if (auto Failed = OpenFor(0, Bind)) {
    if (Bind)
      throw ESocketException("Connect: cannot bind local address '" + Local + "'");
    throw ESocketException("Connect: " + WSocketErrorDesc(WSocketErrorCode(Failed)));
  }
  FImpl->Out.clear();
  FImpl->OutPos = 0;
  FImpl->Writing = false;
  FImpl->Tls.reset();
  FReadArmed = FReadPaused = false;
  FLastError = 0;
  FState = wsConnecting;
  ++FImpl->Generation;
  TryConnect(0);
}

std::error_code TWSocket::OpenFor(std::size_t Target, bool &Bind) {
  auto &Socket = FImpl->Socket;
  const tcp::endpoint &Remote = FImpl->Targets[Target];
  std::error_code Ec;
  Bind = false;
  Socket.close(Ec);
  Socket.open(Remote.protocol(), Ec);
  if (Ec)
    return Ec;
  if (!FImpl->Local.is_unspecified()) {
    Socket.bind(tcp::endpoint(FImpl->Local, 0), Ec);
    if (Ec) {
      Bind = true;
      std::error_code Ignored;
      Socket.close(Ignored);
      return Ec;
    }
  }
  Socket.non_blocking(true, Ec);
  return {};
}

void TWSocket::TryConnect(std::size_t Target) {
  unsigned Gen = FImpl->Generation;
  std::weak_ptr<int> Alive = FAlive;
  FImpl->Socket.async_connect(FImpl->Targets[Target], [this, Alive, Gen, Target](const std::error_code &Ec) {
    if (Alive.expired() || Gen != FImpl->Generation || IsAborted(Ec))
      return;
    if (Ec) {
      // The next address, if there is one that can be tried at all.
      for (std::size_t Next = Target + 1; Next < FImpl->Targets.size(); ++Next) {
        bool Bind = false;
        if (!OpenFor(Next, Bind))
          return TryConnect(Next);
      }
      std::error_code Ignored;
      FImpl->Socket.close(Ignored);
      FState = wsClosed;
      int Code = WSocketErrorCode(Ec);
      Fail(Code);
      if (OnSessionConnected)
        OnSessionConnected(this, static_cast<std::uint16_t>(Code));
      return;
    }
    std::error_code Ignored;
    FImpl->Socket.set_option(tcp::no_delay(true), Ignored);
    FState = wsConnected;
    if (OnSessionConnected)
      OnSessionConnected(this, 0);
    if (Alive.expired() || Gen != FImpl->Generation)
      return;
    ArmRead();
    if (!FImpl->Out.empty())
      StartWrite();
  });
}

void TWSocket::ArmRead() {
  if (FReadArmed || FState != wsConnected)
    return;
  if (FImpl->Tls)
    return TlsRead();
  FReadArmed = true;
  unsigned Gen = FImpl->Generation;
  std::weak_ptr<int> Alive = FAlive;
  FImpl->Socket.async_wait(tcp::socket::wait_read, [this, Alive, Gen](const std::error_code &Ec) {
    // Once TLS has started, the socket is read through it alone.
    if (Alive.expired() || Gen != FImpl->Generation || IsAborted(Ec) || FImpl->Tls)
      return;
    FReadArmed = false;
    if (Ec)
      return FinishClose(WSocketErrorCode(Ec), false);
    OnReadable();
  });
}

void TWSocket::OnReadable() {
  if (FState != wsConnected)
    return;
  if (const auto &Tls = FImpl->Tls) {
    if (Tls->InPos == Tls->InEnd)
      return ArmRead();
  } else {
    // Readable with nothing to read is the end of the stream (or an
    // error): look without taking, so that data always comes before the
    // closing.
    char Probe;
    std::error_code Ec;
    std::size_t Seen = FImpl->Socket.receive(asio::buffer(&Probe, 1), tcp::socket::message_peek, Ec);
    if (Ec == asio::error::would_block)
      return ArmRead();
    if (Ec == asio::error::eof || (!Ec && Seen == 0))
      return FinishClose(0, false);
    if (Ec)
      return FinishClose(WSocketErrorCode(Ec), false);
  }

  unsigned Gen = FImpl->Generation;
  std::weak_ptr<int> Alive = FAlive;
  FReceivedInEvent = false;
  FInDataEvent = true;
  // Whatever the handler does, reading goes on afterwards: a handler that
  // throws still leaves the socket listening (the loop reports the throw).
  auto Resume = [this, Alive, Gen] {
    if (Alive.expired() || Gen != FImpl->Generation)
      return;
    FInDataEvent = false;
    if (!FReceivedInEvent) {
      FReadPaused = true; // resumed by the next Receive
      return;
    }
    ArmRead();
  };
  try {
    if (OnDataAvailable)
      OnDataAvailable(this, 0);
  } catch (...) {
    Resume();
    throw;
  }
  Resume();
}

int TWSocket::Receive(void *Buffer, int BufferSize) {
  if (FState != wsConnected) {
    Fail(WSAENOTCONN);
    return -1;
  }
  if (FInDataEvent)
    FReceivedInEvent = true;
  if (FReadPaused) {
    FReadPaused = false;
    ArmRead();
  }
  if (BufferSize <= 0)
    return 0;
  if (const auto &Tls = FImpl->Tls) {
    if (!Tls->Active || Tls->InPos == Tls->InEnd) {
      Fail(WSAEWOULDBLOCK);
      return -1;
    }
    const std::size_t Got = std::min<std::size_t>(static_cast<std::size_t>(BufferSize), Tls->InEnd - Tls->InPos);
    std::memcpy(Buffer, Tls->In.data() + Tls->InPos, Got);
    Tls->InPos += Got;
    return static_cast<int>(Got);
  }
  std::error_code Ec;
  std::size_t Got = FImpl->Socket.receive(asio::buffer(Buffer, static_cast<std::size_t>(BufferSize)), 0, Ec);
  if (Ec) {
    // The end of the stream and hard errors are reported by the closing
    // that the next readiness brings; here they only mean "nothing".
    Fail(Ec == asio::error::would_block ? WSAEWOULDBLOCK : WSocketErrorCode(Ec));
    return Ec == asio::error::eof ? 0 : -1;
  }
  return static_cast<int>(Got);
}

int TWSocket::Send(const void *Data, int Len, bool MoreFollows) {
  if (FState != wsConnected && FState != wsConnecting) {
    Fail(WSAENOTCONN);
    return -1;
  }
  if (Len <= 0)
    return 0;
  auto &Out = FImpl->Out;
  if (FImpl->OutPos > 0 && FImpl->OutPos * 2 >= Out.size()) {
    Out.erase(0, FImpl->OutPos);
    FImpl->OutPos = 0;
  }
  Out.append(static_cast<const char *>(Data), static_cast<std::size_t>(Len));
  FImpl->MoreFollows = MoreFollows;
  if (FState == wsConnected && !FImpl->Writing)
    StartWrite();
  return Len;
}

void TWSocket::StartWrite() {
  if (FImpl->Tls)
    return TlsWrite();
  auto &Impl = *FImpl;
  while (Impl.OutPos < Impl.Out.size()) {
    std::error_code Ec;
    const asio::socket_base::message_flags Flags = Impl.MoreFollows ? MSG_MORE : 0;
    std::size_t Sent =
        Impl.Socket.send(asio::buffer(Impl.Out.data() + Impl.OutPos, Impl.Out.size() - Impl.OutPos), Flags, Ec);
    if (Ec == asio::error::would_block) {
      Impl.Writing = true;
      unsigned Gen = Impl.Generation;
      std::weak_ptr<int> Alive = FAlive;
      Impl.Socket.async_wait(tcp::socket::wait_write, [this, Alive, Gen](const std::error_code &Ec) {
        if (Alive.expired() || Gen != FImpl->Generation || IsAborted(Ec))
          return;
        FImpl->Writing = false;
        if (Ec)
          return FinishClose(WSocketErrorCode(Ec), false);
        StartWrite();
      });
      return;
    }
    if (Ec) {
      Impl.Writing = false;
      return FinishClose(WSocketErrorCode(Ec), false);
    }
    Impl.OutPos += Sent;
  }
  Impl.Out.clear();
  Impl.OutPos = 0;
  Impl.Writing = true; // until OnDataSent has run, later sends only queue
  unsigned Gen = Impl.Generation;
  std::weak_ptr<int> Alive = FAlive;
  asio::post(Impl.Loop, [this, Alive, Gen] {
    if (Alive.expired() || Gen != FImpl->Generation)
      return;
    FImpl->Writing = false;
    if (!FImpl->Out.empty())
      return StartWrite(); // more was queued meanwhile: one event at its end
    if (OnDataSent)
      OnDataSent(this, 0);
  });
}

void TWSocket::FinishClose(int ErrCode, bool Reset, bool Notify) {
  bool WasOpen = FState == wsConnecting || FState == wsConnected;
  ++FImpl->Generation;
  std::error_code Ignored;
  if (Reset && FImpl->Socket.is_open())
    FImpl->Socket.set_option(asio::socket_base::linger(true, 0), Ignored);
  else if (FImpl->Socket.is_open())
    FImpl->Socket.shutdown(tcp::socket::shutdown_both, Ignored);
  FImpl->Socket.close(Ignored);
  FImpl->Tls.reset(); // its pending operations keep it until they have run
  FImpl->Out.clear();
  FImpl->OutPos = 0;
  FImpl->Writing = false;
  FReadArmed = FReadPaused = FInDataEvent = false;
  FState = wsClosed;
  if (ErrCode != 0)
    Fail(ErrCode);
  if (WasOpen && Notify && OnSessionClosed)
    OnSessionClosed(this, static_cast<std::uint16_t>(ErrCode));
}

// ---------------------------------------------------------------------------
// TLS

bool TWSocket::TlsActive() const {
  return FImpl->Tls && FImpl->Tls->Active;
}

void TWSocket::StartTls(const std::string &HostName, const std::string &CaPath) {
  if (FState != wsConnected)
    throw ESocketException("StartTls: not connected");
  if (FImpl->Tls)
    throw ESocketException("StartTls: TLS already started");
  if (FImpl->OutPos < FImpl->Out.size())
    throw ESocketException("StartTls: data still being sent");
  std::string Host = Trim(HostName);
  if (Host.empty())
    Host = Trim(FAddr);

  auto Tls = std::make_shared<TTls>(FImpl->Socket);
  FTlsErrorDetail.clear();
  const bool CaLoaded = LoadCertificates(Tls->Context, Trim(CaPath), Tls->VerifyDetail);
  Tls->Stream.set_verify_mode(asio::ssl::verify_peer);
  Tls->Stream.set_verify_callback(
      [Weak = std::weak_ptr<TTls>(Tls), Host,
       Check = asio::ssl::host_name_verification(Host)](bool Preverified, asio::ssl::verify_context &Ctx) {
        auto Owner = Weak.lock();
        auto Refuse = [&](int Code, std::string Detail) {
          if (Owner && Owner->VerifyFailure == 0) {
            Owner->VerifyFailure = Code;
            Owner->VerifyDetail = std::move(Detail);
          }
          return false;
        };
        if (!Preverified)
          return Refuse(TLS_E_UNTRUSTED, X509_verify_cert_error_string(X509_STORE_CTX_get_error(Ctx.native_handle())));
        if (!Check(Preverified, Ctx))
          return Refuse(TLS_E_HOSTNAME, "the certificate is not for " + Host);
        return true;
      });
  // A name is sent as SNI; an address may not be.
  std::error_code Ec;
  asio::ip::make_address(Host, Ec);
  if (Ec)
    SSL_set_tlsext_host_name(Tls->Stream.native_handle(), Host.c_str());

  // Plain bytes that came after the reply agreeing on TLS were not
  // protected: they are never read now.
  FImpl->Tls = Tls;
  std::error_code Ignored;
  FImpl->Socket.cancel(Ignored);
  FReadArmed = FReadPaused = false;

  unsigned Gen = FImpl->Generation;
  std::weak_ptr<int> Alive = FAlive;
  if (!CaLoaded) {
    Tls->VerifyFailure = TLS_E_CA_FILE;
    asio::post(FImpl->Loop, [this, Alive, Gen, Impl = FImpl] {
      if (!Alive.expired() && Gen == Impl->Generation)
        TlsHandshakeDone(asio::error::access_denied);
    });
    return;
  }
  Tls->Stream.async_handshake(asio::ssl::stream_base::client,
                              [this, Alive, Gen, Impl = FImpl, Tls](const std::error_code &Ec) {
                                if (!Alive.expired() && Gen == Impl->Generation)
                                  TlsHandshakeDone(Ec);
                              });
}

void TWSocket::TlsHandshakeDone(const std::error_code &Ec) {
  auto Tls = FImpl->Tls;
  if (!Ec) {
    Tls->Active = true;
    unsigned Gen = FImpl->Generation;
    std::weak_ptr<int> Alive = FAlive;
    if (OnTlsDone)
      OnTlsDone(this, 0);
    if (Alive.expired() || Gen != FImpl->Generation)
      return;
    ArmRead();
    if (!FImpl->Out.empty() && !FImpl->Writing)
      StartWrite();
    return;
  }
  const int Code = Tls->VerifyFailure != 0 ? Tls->VerifyFailure : TLS_E_HANDSHAKE;
  if (Tls->VerifyFailure != 0)
    FTlsErrorDetail = Tls->VerifyDetail;
  else if (IsTlsEnd(Ec))
    FTlsErrorDetail = "the server closed the connection during the handshake";
  else
    FTlsErrorDetail = Ec.message();
  FinishClose(Code, true, false);
  if (OnTlsDone)
    OnTlsDone(this, static_cast<std::uint16_t>(Code));
}

void TWSocket::TlsRead() {
  auto Tls = FImpl->Tls;
  if (!Tls->Active)
    return; // reading starts with the end of the handshake
  FReadArmed = true;
  unsigned Gen = FImpl->Generation;
  std::weak_ptr<int> Alive = FAlive;
  if (Tls->InPos < Tls->InEnd) {
    // Left by the last handler: raised again, as a readable socket is.
    asio::post(FImpl->Loop, [this, Alive, Gen, Impl = FImpl] {
      if (Alive.expired() || Gen != Impl->Generation)
        return;
      FReadArmed = false;
      OnReadable();
    });
    return;
  }
  if (Tls->In.empty())
    Tls->In.resize(std::size_t{64} * 1024);
  Tls->InPos = Tls->InEnd = 0;
  Tls->Stream.async_read_some(asio::buffer(Tls->In),
                              [this, Alive, Gen, Impl = FImpl, Tls](const std::error_code &Ec, std::size_t Got) {
                                if (Alive.expired() || Gen != Impl->Generation)
                                  return;
                                FReadArmed = false;
                                if (Ec)
                                  return FinishClose(IsTlsEnd(Ec) ? 0 : TlsIoCode(Ec), false);
                                Tls->InPos = 0;
                                Tls->InEnd = Got;
                                OnReadable();
                              });
}

void TWSocket::TlsWrite() {
  auto &Impl = *FImpl;
  auto Tls = Impl.Tls;
  if (!Tls->Active || Impl.Out.empty())
    return; // what was queued goes out after the handshake
  // Records of a run of short sends share segments as plain sends do with
  // MSG_MORE; a send without MoreFollows uncorks, which pushes them out.
  if (Tls->Corked != Impl.MoreFollows) {
    int On = Impl.MoreFollows ? 1 : 0;
    if (setsockopt(Impl.Socket.native_handle(), IPPROTO_TCP, TCP_CORK, &On, sizeof On) == 0)
      Tls->Corked = Impl.MoreFollows;
  }
  Tls->Flight.assign(Impl.Out, Impl.OutPos);
  Impl.Out.clear();
  Impl.OutPos = 0;
  Impl.Writing = true;
  unsigned Gen = Impl.Generation;
  std::weak_ptr<int> Alive = FAlive;
  asio::async_write(Tls->Stream, asio::buffer(Tls->Flight),
                    [this, Alive, Gen, Impl = FImpl, Tls](const std::error_code &Ec, std::size_t) {
                      if (Alive.expired() || Gen != Impl->Generation)
                        return;
                      Impl->Writing = false;
                      Tls->Flight.clear();
                      if (Ec)
                        return FinishClose(TlsIoCode(Ec), false);
                      if (!Impl->Out.empty())
                        return TlsWrite(); // more was queued meanwhile: one event at its end
                      if (OnDataSent)
                        OnDataSent(this, 0);
                    });
}

void TWSocket::Close() {
  // The TLS farewell goes out as far as the socket takes it at once: the
  // closing does not wait for the peer's. Not in the middle of a record
  // still being written, which it would break.
  if (const auto &Tls = FImpl->Tls; Tls && Tls->Active && !FImpl->Writing && FState == wsConnected) {
    std::error_code Ignored;
    Tls->Stream.shutdown(Ignored); // the socket does not block: the wait for the reply fails at once
  }
  FinishClose(0, false);
}

void TWSocket::Abort() {
  CancelDnsLookup();
  FinishClose(0, true);
}

} // namespace tarvo
