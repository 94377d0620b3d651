// Decodes arbitrary bytes with every event assigned, once in a single read
// and once in small reads whose size the first byte picks; both runs must
// report the same events and bytes. The sender's address and the subject in
// UTF-8 are read as the gateway reads them.
#include "mail/MimeDec.h"

#include "mail/Charset.h"
#include "mail/MimeUtil.h"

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
  for (const std::string *V : {&D.From(), &D.FromHeader(), &D.To(), &D.Subject(), &D.SubjectUtf8(), &D.ReturnPath(),
                               &D.ContentType(), &D.Boundary()})
    Log += *V + '\0';
  // The subject in UTF-8 is well-formed and is the subject before its
  // conversion; a cut of it keeps to its bound.
  if (!tarvo::IsUtf8(D.SubjectUtf8()) || tarvo::Utf8ToLatin1(D.SubjectUtf8()) != D.Subject() ||
      tarvo::Utf8ToLatin1Prefix(D.SubjectUtf8(), 30).size() > 30)
    std::abort();
  // An address never holds the blanks or comments around it.
  const std::string Address = tarvo::MailboxAddress(D.FromHeader());
  if (Address.find_first_of(" \t\r\n\x01") != std::string::npos && Address.find('"') == std::string::npos &&
      Address.find('[') == std::string::npos)
    std::abort();
  Log += Address + '\0';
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
