// What a mail client's request-done event said, and the one way the tests
// run an operation: start it and pump the loop, as the gateway does, until
// its request-done has come.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/PumpUntil.h"

namespace tarvo::test {

/// One request-done: the request kind (TPop3Request or TSmtpRequest) and
/// the error code (-1 stands for "none came").
template <class TKind> struct TDone {
  TKind Kind;
  int Code;
  bool operator==(const TDone &) const = default;
};

template <class TKind> std::ostream &operator<<(std::ostream &Out, const TDone<TKind> &D) {
  return Out << "{kind " << static_cast<int>(D.Kind) << ", code " << D.Code << "}";
}

/// The handler that records each request-done of a client into Done.
template <class TKind> auto RecordInto(std::vector<TDone<TKind>> &Done) {
  return [&Done](auto *, TKind Kind, std::uint16_t Code) { Done.push_back({Kind, Code}); };
}

/// Starts Op and pumps the loop until one more request-done is in Done, and
/// then what is ready besides (so that a second, wrong one would be seen
/// too). Returns that request-done, or {first kind, -1} when none came
/// within Limit (a failure of the calling test).
template <class TKind>
TDone<TKind> RunUntilDone(std::vector<TDone<TKind>> &Done, const std::function<void()> &Op,
                          std::chrono::milliseconds Limit = std::chrono::seconds(10)) {
  const auto Before = Done.size();
  Op();
  const bool Came = PumpUntil([&] { return Done.size() > Before; }, Limit);
  EXPECT_TRUE(Came) << "no request-done";
  return Came ? Done[Before] : TDone<TKind>{TKind{}, -1};
}

} // namespace tarvo::test
