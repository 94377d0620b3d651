// What a POP3 client's request-done event said, as the POP3 tests record
// and compare it.
#pragma once

#include <ostream>

#include "mail/Pop3Prot.h"

namespace tarvo::test {

struct TDone {
  TPop3Request Kind;
  int Error;
  bool operator==(const TDone &) const = default;
};

inline std::ostream &operator<<(std::ostream &Out, const TDone &D) {
  return Out << "{kind " << D.Kind << ", error " << D.Error << "}";
}

} // namespace tarvo::test
