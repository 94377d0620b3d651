// An engine adapter over memory streams that drops its header lines, for
// benchmarks and fuzz targets that only look at the body a handler writes.
#pragma once

#include "engine/HttpEng.h"

#include <functional>
#include <memory>
#include <string>

namespace tarvo::test {

class TBareEngine : public THttpEngine {
public:
  using THttpEngine::THttpEngine;
  void SendHeaderLine(const std::string &, const std::string &) override {}
  void EndHeaders() override {}
};

/// Runs Body as the handler of one GET request with Query as its query
/// string and returns the body it wrote.
inline std::string ServeGet(THttpEngine &Engine, const std::function<void()> &Body, const std::string &Query) {
  std::string Out;
  Engine.SetOnExecRequest([&](TObject *) {
    Body();
    Out = Request().OutputBuffer->Data();
  });
  auto Vars = std::make_unique<TStringList>();
  Vars->Add("REQUEST_METHOD=GET");
  Vars->Add("QUERY_STRING=" + Query);
  Vars->Add("HTTP_USER_AGENT=Nokia7110/1.0 (04.94)");
  Vars->Add("SCRIPT_NAME=/cgi-bin/Tarvo");
  Engine.ExecuteRequest(std::make_unique<TMemoryStream>(), std::make_unique<TMemoryStream>(), std::move(Vars));
  return Out;
}

} // namespace tarvo::test
