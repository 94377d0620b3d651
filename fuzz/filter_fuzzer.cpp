// Runs the template filter on arbitrary bytes inside a request, with
// handlers whose answers the input decides. It must never crash, read out
// of bounds or loop.
//
// Input: one byte of switches, the query string up to the first NUL byte,
// then the template.
#include "filter/HUtils.h"

#include "engine/HttpEng.h"
#include "tests/support/BareEngine.h"

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

using namespace tarvo;

using test::ServeGet;
using test::TBareEngine;

enum : std::uint8_t {
  HasEntryHandler = 1,
  HasLogicalHandler = 2,
  MayNest = 4,
  MayThrow = 8,
  EvaluateWhole = 16,
};

// FNV-1a over the name, with the seed mixed into the starting value. The same input therefore
// always gets the same handler answers, so a failing input can be replayed.
std::uint32_t Hash(std::string_view S, std::uint32_t Seed) {
  std::uint32_t H = 2166136261u ^ Seed;
  for (unsigned char C : S)
    H = (H ^ C) * 16777619u;
  return H;
}

// Both filters share these handlers and the counter. The handlers capture this, so a run must stay
// where it was built and not be copied or moved.
struct TFuzzRun {
  std::uint8_t Switches = 0;
  std::string Template;
  int NestedRuns = 0;
  THttpMemoFilter Filter{nullptr};
  THttpMemoFilter Nested{nullptr};

  TFuzzRun() {
    for (THttpMemoFilter *F : {&Filter, &Nested}) {
      F->OnHttpEntry = [this](std::string Name, bool &Handled) { Entry(Name, Handled); };
      F->OnHttpLogicalEntry = [this](std::string Name, bool &Value) { Logical(Name, Value); };
    }
  }

  void Entry(const std::string &Name, bool &Handled) {
    const std::uint32_t H = Hash(Name, Switches);
    if ((Switches & MayThrow) && H % 17 == 0)
      throw std::runtime_error("entry");
    // Nested calls this same handler, so a name whose hash divides by 5 could re-enter without
    // end. The counter is not lowered on return: 12 bounds the whole run, not just the depth.
    if ((Switches & MayNest) && H % 5 == 0 && NestedRuns < 12) {
      ++NestedRuns;
      Nested.Execute();
    }
    // Low bits 11 handle the entry and write its name, 01 handles it silently, and 00 or 10 leave
    // it unhandled.
    Handled = H & 1;
    if (Handled && (H & 2))
      WriteOutput(Name);
  }

  void Logical(const std::string &Name, bool &Value) {
    const std::uint32_t H = Hash(Name, Switches * 31u);
    if ((Switches & MayThrow) && H % 19 == 0)
      throw std::runtime_error("logical");
    Value = H & 1;
  }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *Data, std::size_t Size) {
  static TBareEngine Engine(nullptr);
  // The switch byte must exist before substr(1) and Data[0] are used.
  if (Size == 0)
    return 0;
  const std::string_view Input(reinterpret_cast<const char *>(Data), Size);
  const std::string_view Rest = Input.substr(1);
  const std::size_t Nul = Rest.find('\0');
  // Without a NUL the query is empty and all of Rest is the template. With one, "a=1", NUL, "%x"
  // gives query "a=1" and template "%x".
  const std::string Query(Rest.substr(0, Nul == std::string_view::npos ? 0 : Nul));
  const std::string_view Template = Nul == std::string_view::npos ? Rest : Rest.substr(Nul + 1);

  TFuzzRun Run;
  Run.Switches = static_cast<std::uint8_t>(Data[0]);
  // Only the outer filter loses its handlers; Nested keeps both.
  if (!(Run.Switches & HasEntryHandler))
    Run.Filter.OnHttpEntry = nullptr;
  if (!(Run.Switches & HasLogicalHandler))
    Run.Filter.OnHttpLogicalEntry = nullptr;
  Run.Nested.Text().SetText(Template.substr(0, 256));

  const std::int32_t Level = CurrentFilterLevel();
  bool Threw = false;
  const std::string Body = ServeGet(
      Engine,
      [&] {
        try {
          Run.Filter.FilterText(Template);
          if (Run.Switches & EvaluateWhole)
            Run.Filter.EvaluateCondition(Template.substr(0, ExtendedTagLength));
        } catch (const std::runtime_error &) {
          // A throw can cut the output short, so the body comparison is skipped.
          Threw = true;
        }
      },
      Query);

  // Text without an opener is written exactly as it stands.
  if (!Threw && Template.find_first_of("%#") == std::string_view::npos && Body != Template)
    std::abort();
  // The level must be restored even after a handler threw.
  if (CurrentFilterLevel() != Level)
    std::abort();
  return 0;
}
