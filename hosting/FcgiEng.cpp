#include "hosting/FcgiEng.h"

#include <atomic>
#include <mutex>

#include <fcgiapp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/VelkorConst.h"
#include "platform/SysUtils.h"

namespace tarvo {

namespace {

/// A request's FastCGI input or output stream; neither owns the stream,
/// which FCGX_Finish_r ends.
class TFcgiStream : public TStream {
public:
  explicit TFcgiStream(FCGX_Stream *Stream) : FStream(Stream) {}
  std::int64_t Read(void *Buffer, std::int64_t Count) override {
    const int Got =
        FCGX_GetStr(static_cast<char *>(Buffer), static_cast<int>(std::min<std::int64_t>(Count, 1 << 30)), FStream);
    return Got < 0 ? 0 : Got;
  }
  std::int64_t Write(const void *Buffer, std::int64_t Count) override {
    const int Put = FCGX_PutStr(static_cast<const char *>(Buffer),
                                static_cast<int>(std::min<std::int64_t>(Count, 1 << 30)), FStream);
    return Put < 0 ? 0 : Put;
  }
  std::int64_t Seek(std::int64_t, TSeekOrigin) override { return -1; }

private:
  FCGX_Stream *FStream;
};

/// The request's parameters as the engine's sorted variable list.
std::unique_ptr<TStringList> Parameters(char **Env) {
  auto List = std::make_unique<TStringList>();
  List->SetSorted(true);
  for (char **P = Env; P && *P; ++P)
    List->Add(*P);
  return List;
}

/// FCGX_Accept_r is not safe on several threads at once over one socket.
std::mutex GAcceptLock;
/// Set by StopAll: no thread accepts another request.
std::atomic<bool> GStopping{false};

} // namespace

TFcgiEngine::TFcgiEngine(TComponent *AOwner) : THttpEngine(AOwner) {
  FCGX_Init();
}

TFcgiEngine::~TFcgiEngine() = default;

bool TFcgiEngine::StandardInputListens() {
  return FCGX_IsCGI() == 0;
}

int TFcgiEngine::OpenListenSocket(const std::string &Address, int Backlog) {
  const int Fd = FCGX_OpenSocket(Address.c_str(), Backlog);
  if (Fd < 0)
    throw EHttpEngineError("FastCGI: cannot listen on " + Address);
  return Fd;
}

void TFcgiEngine::StopAll(int ListenFd) {
  GStopping = true;
  FCGX_ShutdownPending();
  // Wakes every thread waiting in accept(); a request being read or
  // answered goes on over its own connection.
  ::shutdown(ListenFd, SHUT_RDWR);
}

void TFcgiEngine::Serve(int ListenFd) {
  FCGX_Request R;
  if (FCGX_InitRequest(&R, ListenFd, 0) != 0)
    return;
  while (!GStopping) {
    int Accepted;
    {
      std::lock_guard Guard(GAcceptLock);
      if (GStopping)
        break;
      Accepted = FCGX_Accept_r(&R);
    }
    if (Accepted < 0)
      break;
    try {
      ExecuteRequest(std::make_unique<TFcgiStream>(R.in), std::make_unique<TFcgiStream>(R.out), Parameters(R.envp));
    } catch (const std::exception &E) {
      // The cycle answers its own failures; what escapes it is logged and
      // the next request is served.
      WriteLog(std::string("FastCGI: ") + E.what());
    }
    FCGX_Finish_r(&R);
  }
  FCGX_Free(&R, 0);
}

void TFcgiEngine::SendHeaderLine(const std::string &Name, const std::string &Value) {
  // A FastCGI responder always says its status in a header.
  if (TStream *Out = Request().ClientOutput)
    Out->WriteString(CgiHeaderLine(Name, Value, true));
}

void TFcgiEngine::EndHeaders() {
  if (TStream *Out = Request().ClientOutput)
    Out->WriteString(CRLF);
}

} // namespace tarvo
