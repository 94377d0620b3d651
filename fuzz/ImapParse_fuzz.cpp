// Reads arbitrary bytes as an IMAP server's side of a conversation, the way
// the client does: lines to the response reader, literals by their count,
// every complete response parsed and decoded as FETCH, LIST and
// BODYSTRUCTURE. The first byte picks where the bytes are cut into two
// reads; the responses must come out the same as from one read. Every
// mailbox name that decodes from modified UTF-7 must encode back to the
// very same bytes, and every name that encodes must decode back.
#include "mail/ImapParse.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace tarvo;
using namespace tarvo::mail::imap;

void CheckName(const std::string &Bytes) {
  std::string Utf8, Wire;
  if (ImapUtf7Decode(Bytes, Utf8) && (!ImapUtf7Encode(Utf8, Wire) || Wire != Bytes))
    std::abort();
  if (ImapUtf7Encode(Bytes, Wire) && (!ImapUtf7Decode(Wire, Utf8) || Utf8 != Bytes))
    std::abort();
}

void Walk(const TValue &V, std::string &Log, int Depth) {
  if (V.Kind == TValue::valString && Depth < 4)
    CheckName(V.Text);
  Log += static_cast<char>('0' + V.Kind);
  Log += V.Text;
  for (const TValue &I : V.Items)
    Walk(I, Log, Depth + 1);
  Log += ')';
}

/// What one response makes, as text.
void Take(TResponseReader &Reader, std::string &Log) {
  const TRawResponse Raw = Reader.Take();
  for (const std::string &Line : Raw.Lines)
    static_cast<void>(LiteralItem(Line));
  TResponse R;
  std::string Why;
  if (!ParseResponse(Raw, R, Why)) {
    Log += "bad " + Why + "\n";
    return;
  }
  Log += R.Tag + " " + R.Name + " " + R.Code + " " + R.Text + ":";
  for (const TValue &V : R.Data)
    Walk(V, Log, 0);
  TFetchItems F;
  if (DecodeFetch(R, F))
    for (const auto &[Name, Value] : F.Items) {
      TImapBodyPart Body;
      if (Name == "BODYSTRUCTURE" && DecodeBodyStructure(*Value, Body))
        Log += "body " + Body.Section + Body.Type + Body.FileName();
      std::vector<std::string> Flags;
      if (DecodeFlags(*Value, Flags))
        Log += "flags " + std::to_string(Flags.size());
    }
  TImapFolder Folder;
  if (R.Name == "LIST" && DecodeList(R, Folder))
    Log += "list " + Folder.Name;
  Log += "\n";
}

/// The responses of Bytes read in two reads cut at Split, as the line
/// channel hands them over (a CR that ends a read waits for the next).
std::string Read(std::string_view Bytes, std::size_t Split) {
  TResponseReader Reader;
  Reader.SetLimits({512, 4096});
  std::string Log, Carry;
  std::uint64_t Literal = 0;
  const std::string_view Reads[] = {Bytes.substr(0, Split), Bytes.substr(Split)};
  for (const std::string_view Next : Reads) {
    const std::string Buffer = Carry + std::string(Next);
    Carry.clear();
    std::string_view In = Buffer;
    while (!In.empty()) {
      TFeed Feed;
      if (Literal > 0) {
        const std::size_t N = Literal < In.size() ? static_cast<std::size_t>(Literal) : In.size();
        Feed = Reader.AddLiteral(In.substr(0, N));
        Literal -= N;
        In.remove_prefix(N);
      } else {
        const std::size_t Lf = In.find('\n');
        std::string_view Line = In.substr(0, Lf);
        In.remove_prefix(Lf == std::string_view::npos ? In.size() : Lf + 1);
        if (!Line.empty() && Line.back() == '\r') {
          Line.remove_suffix(1);
          if (Lf == std::string_view::npos)
            Carry = "\r";
        }
        Feed = Reader.AddLine(Line, Lf != std::string_view::npos);
      }
      if (Feed == TFeed::TooLong)
        return Log + "too long\n";
      if (Feed == TFeed::NeedLiteral && Literal == 0) {
        Literal = Reader.LiteralSize();
        if (Literal == 0)
          Reader.AddLiteral({});
      }
      if (Feed == TFeed::Complete)
        Take(Reader, Log);
    }
  }
  return Log;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *Data, std::size_t Size) {
  if (Size == 0)
    return 0;
  const std::string_view Bytes(reinterpret_cast<const char *>(Data) + 1, Size - 1);
  CheckName(std::string(Bytes.substr(0, 64)));
  const std::size_t Split = Data[0] % (Bytes.size() + 1);
  if (Read(Bytes, Split) != Read(Bytes, Bytes.size()))
    std::abort();
  return 0;
}
