// Runs filter code as the handler of a request served by the engine tests'
// in-process host, and hands back the response body.
#pragma once

#include "filter/HUtils.h"
#include "tests/engine/EngineKit.h"

#include <ctime>
#include <functional>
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
/// string, plus Extra lines. The phone accepts no WML here, so the engine
/// sends the body exactly as the handler wrote it.
inline std::vector<std::string> PhoneVariables(const std::string &Query, const std::vector<std::string> &Extra = {}) {
  std::vector<std::string> Vars{"REQUEST_METHOD=GET", "QUERY_STRING=" + Query, "HTTP_USER_AGENT=Nokia7110/1.0 (04.94)",
                                "SCRIPT_NAME=/cgi-bin/Tarvo"};
  Vars.insert(Vars.end(), Extra.begin(), Extra.end());
  return Vars;
}

class FilterTestBase : public EngineTest {
protected:
  /// Body of the response to a GET request with Query whose handler is Body.
  std::string BodyOf(const std::function<void()> &Body, const std::string &Query = "",
                     const std::vector<std::string> &Extra = {}) {
    return Serve(PhoneVariables(Query, Extra), Body).Body();
  }
};

} // namespace tarvo::test
