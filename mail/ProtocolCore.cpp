#include "mail/ProtocolCore.h"

#include "mail/StateTrace.h"
#include "platform/MessageLoop.h"
#include "platform/WSocket.h"

namespace tarvo {

namespace {
thread_local TMailStateTrace GStateTrace;
} // namespace

void SetMailStateTrace(TMailStateTrace Trace) {
  GStateTrace = std::move(Trace);
}

namespace mail {

void TraceStateChange(TObject *Client, std::string_view From, std::string_view To) {
  if (GStateTrace)
    GStateTrace(Client, From, To);
}

std::string SocketErrorText(std::string_view Prefix, int Code) {
  return std::string(Prefix) + WSocketErrorDesc(Code) + " (Winsock error #" + std::to_string(Code) + ")";
}

std::string TlsErrorText(std::string_view Prefix, int Code, std::string_view Detail) {
  return std::string(Prefix) + WSocketErrorDesc(Code) + ": " + std::string(Detail) + " (TLS error #" +
         std::to_string(Code) + ")";
}

TRequestDone::TRequestDone() : FLoop(TMessageLoop::Current()), FAlive(std::make_shared<int>(0)) {}

TRequestDone::~TRequestDone() = default;

void TRequestDone::Post(std::function<void()> Deliver) {
  FLoop.Post([Alive = std::weak_ptr<int>(FAlive), Deliver = std::move(Deliver)] {
    if (!Alive.expired())
      Deliver();
  });
}

} // namespace mail
} // namespace tarvo
