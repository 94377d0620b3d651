#include "mail/ProtocolCore.h"

#include <optional>

#include <asio/steady_timer.hpp>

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

struct TResponseTimer::TImpl {
  explicit TImpl(asio::io_context &Context) : Context(Context) {}
  asio::io_context &Context;
  /// There only while armed: a client may be destroyed after the loop of
  /// the thread that made it has gone (a web server's thread that ended,
  /// the library unloaded at exit), and an Asio timer must not outlive its
  /// context, even idle.
  std::optional<asio::steady_timer> Timer;
  /// Counts the arms and stops, so that a wait that was already due when
  /// the timer was stopped or armed again does nothing.
  unsigned Generation = 0;
};

TResponseTimer::TResponseTimer(std::function<void()> Expired)
    : FImpl(std::make_shared<TImpl>(TMessageLoop::Current().Context())), FExpired(std::move(Expired)) {}

TResponseTimer::~TResponseTimer() {
  try {
    Stop();
  } catch (const std::exception &) {
    // The generation has moved on: the wait that could not be cancelled
    // finds it so and does nothing.
  }
}

void TResponseTimer::Arm() {
  Stop();
  if (FLimit <= std::chrono::milliseconds::zero())
    return;
  asio::steady_timer &Timer = FImpl->Timer.emplace(FImpl->Context);
  Timer.expires_after(FLimit);
  const unsigned Generation = FImpl->Generation;
  // A wait that was already due when the timer was stopped, armed again or
  // destroyed finds the generation moved on, or the state gone.
  Timer.async_wait([this, Weak = std::weak_ptr<TImpl>(FImpl), Generation](const std::error_code &Error) {
    const auto Impl = Weak.lock();
    if (Error || !Impl || Impl->Generation != Generation)
      return;
    ++Impl->Generation;
    Impl->Timer.reset();
    FExpired();
  });
}

void TResponseTimer::Stop() {
  ++FImpl->Generation;
  // Destroying an armed timer cancels its wait.
  FImpl->Timer.reset();
}

} // namespace mail
} // namespace tarvo
