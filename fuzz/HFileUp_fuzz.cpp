// The multipart parser on arbitrary bodies, read from memory, with a
// handler that keeps files in memory. The first byte chooses how the body
// is cut into reads and what the handler does. The same body read in other
// pieces must give the same fields and files: the window is always filled
// as far as the body allows, so where the reads fall cannot matter.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/HFileUp.h"

namespace {

using namespace tarvo;

struct TOutcome {
  std::vector<std::string> Fields;
  std::vector<std::string> Files; ///< the bytes of each file part, in order
  std::string Error;
  bool Result = false;

  bool operator==(const TOutcome &) const = default;
};

TOutcome Parse(std::string_view Body, std::int64_t Step, std::uint8_t Mode) {
  TOutcome Out;
  TStringList Fields;
  Fields.SetSorted(true);
  std::vector<std::unique_ptr<TMemoryStream>> Kept;
  std::size_t At = 0;
  auto Reader = [&](void *Buffer, std::int64_t Count) -> std::int64_t {
    if (Count > TUploadBuffer::ReadStep)
      std::abort(); // reads are at most 4096 bytes
    if (At >= Body.size())
      return -1;
    const auto N = std::min<std::int64_t>({Count, Step, static_cast<std::int64_t>(Body.size() - At)});
    std::memcpy(Buffer, Body.data() + At, static_cast<std::size_t>(N));
    At += static_cast<std::size_t>(N);
    return N;
  };
  int Parts = 0;
  TVelkorFileUpload Upload(nullptr);
  Upload.SetOnUploadPrepareFile([&](TObject *, TStringList &, TStream *&Stream, bool &Free, bool &Cancel) {
    ++Parts;
    if ((Mode & 4) && Parts == 2) {
      Cancel = true;
      return;
    }
    if ((Mode & 8) && Parts % 2 == 1)
      return; // no stream: the bytes are skipped
    if (Mode & 16) {
      Stream = new TMemoryStream; // the upload frees it
      Free = true;
      return;
    }
    Kept.push_back(std::make_unique<TMemoryStream>());
    Stream = Kept.back().get();
  });
  try {
    Out.Result = Upload.ReadMultipart(Reader, static_cast<std::int64_t>(Body.size()), Fields);
  } catch (const EFileUploadError &E) {
    Out.Error = E.what();
  }
  Out.Fields = Fields.Lines();
  std::size_t FileBytes = 0;
  for (const auto &S : Kept) {
    Out.Files.push_back(S->Data());
    FileBytes += S->Data().size();
  }
  if (At > Body.size() || FileBytes > Body.size())
    std::abort();
  return Out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *Data, std::size_t Size) {
  if (Size == 0)
    return 0;
  const std::uint8_t Mode = Data[0];
  const std::string_view Body(reinterpret_cast<const char *>(Data) + 1, Size - 1);
  static constexpr std::int64_t Steps[] = {1, 3, 1000, 4096};
  const TOutcome Whole = Parse(Body, 1 << 20, Mode);
  const TOutcome Cut = Parse(Body, Steps[Mode & 3], Mode);
  if (!(Whole == Cut))
    std::abort();
  return 0;
}
