// Runs filter code inside a real request of an in-memory engine adapter and
// hands back the response body it wrote.
#pragma once

#include "engine/HttpEng.h"
#include "filter/HUtils.h"

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarvo::test {

/// A moment whose local time of day is H:M:S (on 2 January 2026), for the
/// built-in words that read the clock.
inline TClock::time_point LocalMoment(int H, int M, int S) {
  std::tm T{};
  T.tm_year = 2026 - 1900;
  T.tm_mon = 0;
  T.tm_mday = 2;
  T.tm_hour = H;
  T.tm_min = M;
  T.tm_sec = S;
  T.tm_isdst = -1;
  return TClock::from_time_t(std::mktime(&T));
}

/// The server variables of a phone's GET request with Query as its query
/// string, plus Extra lines.
inline std::unique_ptr<TStringList> PhoneVariables(const std::string &Query, const std::vector<std::string> &Extra) {
  auto Vars = std::make_unique<TStringList>();
  Vars->Add("REQUEST_METHOD=GET");
  Vars->Add("QUERY_STRING=" + Query);
  Vars->Add("HTTP_USER_AGENT=Nokia7110/1.0 (04.94)");
  Vars->Add("HTTP_ACCEPT=text/vnd.wap.wml");
  Vars->Add("SCRIPT_NAME=/cgi-bin/Tarvo");
  for (const std::string &Line : Extra)
    Vars->Add(Line);
  return Vars;
}

/// An adapter over memory streams that throws its header lines away.
class TMemoryEngine : public THttpEngine {
public:
  using THttpEngine::THttpEngine;
  void SendHeaderLine(const std::string &, const std::string &) override {}
  void EndHeaders() override {}
};

/// Runs Body as the handler of one GET request with Query as its query
/// string and returns the response body written by then. An exception that
/// leaves Body ends the request with the engine's error page, and the body
/// returned is empty.
inline std::string RunRequest(THttpEngine &Engine, const std::function<void()> &Body, const std::string &Query = "",
                              const std::vector<std::string> &Extra = {}) {
  std::string Out;
  Engine.SetOnExecRequest([&](TObject *) {
    Body();
    Out = Request().OutputBuffer->Data();
  });
  Engine.ExecuteRequest(std::make_unique<TMemoryStream>(), std::make_unique<TMemoryStream>(),
                        PhoneVariables(Query, Extra));
  return Out;
}

} // namespace tarvo::test
