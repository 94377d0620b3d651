/*
 * Turns the engine's header output into calls through the NsapiServer function table. Status lines
 * are split into code and reason, other headers replace their namesakes, and EndHeaders starts the
 * response. Session and request come from the calling thread's own variables.
 */
#include "hosting/NsapiEng.h"

#include <cctype>

namespace tarvo {

TNsapiServerFunctions NsapiServer;
thread_local void *NsapiSession = nullptr;
thread_local void *NsapiRequest = nullptr;
std::atomic<TNSAPIEngine *> NsapiEngineInstance{nullptr};

TStatusLine ParseStatusLine(std::string_view Line) {
  TStatusLine Result;
  const std::size_t Blank = Line.find(' ');
  if (Blank == std::string_view::npos)
    return Result;
  std::size_t I = Blank;
  while (I < Line.size() && !std::isdigit(static_cast<unsigned char>(Line[I])))
    ++I;
  const std::size_t Digits = I;
  // Stops once Code reaches six digits, which keeps the int from overflowing: 1234567 yields
  // 123456, and the next loop skips the 7.
  for (; I < Line.size() && std::isdigit(static_cast<unsigned char>(Line[I])) && Result.Code < 100000; ++I)
    Result.Code = Result.Code * 10 + (Line[I] - '0');
  while (I < Line.size() && std::isdigit(static_cast<unsigned char>(Line[I])))
    ++I;
  if (I == Digits)
    return Result;
  Result.Reason = Trim(Line.substr(I)).substr(0, TNSAPIEngine::MaxReason);
  return Result;
}

TNSAPIEngine::TNSAPIEngine(TComponent *AOwner) : THttpEngine(AOwner) {
  if (AOwner && AOwner->Designing())
    return;
  NsapiEngineInstance = this;
}

TNSAPIEngine::~TNSAPIEngine() {
  TNSAPIEngine *Self = this;
  // Clears the pointer only if it still names this engine, so destroying an older one leaves its
  // successor registered.
  NsapiEngineInstance.compare_exchange_strong(Self, nullptr);
}

void TNSAPIEngine::SendHeaderLine(const std::string &Name, const std::string &Value) {
  if (UpperCase(Name).starts_with("HTTP/")) {
    if (!NsapiServer.ProtocolStatus)
      return;
    // Name may hold the whole line, or just "HTTP/1.1" with "302 Found" in Value; joined, both
    // parse alike.
    const TStatusLine Status = ParseStatusLine(Value.empty() ? Name : Name + " " + Value);
    NsapiServer.ProtocolStatus(NsapiSession, NsapiRequest, Status.Code, Status.Reason.c_str());
    return;
  }
  if (!NsapiServer.RemoveHeader || !NsapiServer.FreeHeader || !NsapiServer.InsertHeader)
    return;
  if (void *Old = NsapiServer.RemoveHeader(NsapiRequest, Name.c_str()))
    NsapiServer.FreeHeader(Old);
  NsapiServer.InsertHeader(NsapiRequest, Name.c_str(), Value.c_str());
}

void TNSAPIEngine::EndHeaders() {
  if (NsapiServer.StartResponse)
    NsapiServer.StartResponse(NsapiSession, NsapiRequest);
}

} // namespace tarvo
