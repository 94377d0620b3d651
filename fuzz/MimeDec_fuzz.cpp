// Decodes arbitrary bytes with every event assigned, once in a single read
// and once in small reads whose size the first byte picks; both runs must
// report the same events and bytes.
#include "mail/MimeDec.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

class ChunkStream : public tarvo::TMemoryStream {
public:
  ChunkStream(std::string Data, std::int64_t Chunk) : TMemoryStream(std::move(Data)), FChunk(Chunk) {}
  std::int64_t Read(void *Buffer, std::int64_t Count) override {
    return TMemoryStream::Read(Buffer, Count < FChunk ? Count : FChunk);
  }

private:
  std::int64_t FChunk;
};

/// Everything the events carried, in order, with the values read at the end.
std::string Decode(const std::string &Input, std::int64_t Chunk) {
  tarvo::TMimeDecode D(nullptr);
  std::string Log;
  auto Note = [&Log](char Tag) { return [&Log, Tag](tarvo::TObject *) { Log += Tag; }; };
  auto Bytes = [&Log](char Tag) {
    return [&Log, Tag](tarvo::TObject *, const char *P, int N) {
      if (N < 0 || (N > 0 && !P))
        std::abort();
      Log += Tag;
      Log.append(P, static_cast<std::size_t>(N)); // reads every byte handed over
      Log += '\0';
    };
  };
  auto Name = [&Log](char Tag) {
    return [&Log, Tag](tarvo::TObject *, const std::string &F) { Log += Tag + F + '\0'; };
  };
  D.OnHeaderBegin = Note('a');
  D.OnHeaderLine = Note('b');
  D.OnHeaderEnd = Note('c');
  D.OnPartHeaderBegin = Note('d');
  D.OnPartHeaderLine = Note('e');
  D.OnPartHeaderEnd = Note('f');
  D.OnPartBegin = Note('g');
  D.OnPartEnd = Note('h');
  D.OnMessageEnd = Note('i');
  D.OnPartLine = Bytes('j');
  D.OnInlineDecodeLine = Bytes('k');
  D.OnInlineDecodeBegin = Name('l');
  D.OnInlineDecodeEnd = Name('m');
  ChunkStream S(Input, Chunk);
  D.DecodeStream(S);
  for (const std::string *V : {&D.From(), &D.To(), &D.Subject(), &D.ReturnPath(), &D.ContentType(), &D.Boundary()})
    Log += *V + '\0';
  Log += std::to_string(D.PartNumber()) + (D.EndOfMime() ? "E" : "-");
  return Log;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *Data, std::size_t Size) {
  std::string Input(reinterpret_cast<const char *>(Data), Size);
  std::int64_t Chunk = Size > 0 ? 1 + Data[0] % 64 : 1;
  if (Decode(Input, INT64_MAX) != Decode(Input, Chunk))
    std::abort();
  return 0;
}
