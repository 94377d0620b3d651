// Throughput of the message decoder against GMime and against Python's email
// package, in one run, on messages generated into a temporary folder:
//   multipart: 5 MB of quoted-printable Latin-1 text and a 45 MB base64
//              attachment (about 50 MB);
//   plain:     20 MB of plain text.
// Every decoder parses the file and decodes every leaf part into a sink that
// only counts bytes. The table at the end gives MB/s (10^6 bytes of message
// per second, best run) and the ratios.
#include "mail/MimeDec.h"
#include "mail/MimeUtil.h"

#include <benchmark/benchmark.h>
#include <gmime/gmime.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
const char *const CRLF = "\r\n";

// Name serves both as the benchmark's suffix and as the key in Results; Path and Size stay empty
// until Generate fills them.
struct TMessageFile {
  const char *Name;
  std::string Path;
  std::size_t Size = 0;
};
// Generate fills the entries by index, and the registered benchmarks keep pointers to them, so
// order and storage must stay fixed.
TMessageFile Files[] = {{"multipart", {}, 0}, {"plain", {}, 0}};

// The huge start value lets the first real measurement win.
struct TResult {
  double Seconds = 1e300;
  std::size_t Decoded = 0;
};
/// Best run per decoder and message.
std::map<std::string, std::map<std::string, TResult>> Results;

// Keeps the fastest run and the byte count that belongs to it: after 0.40, 0.35 and 0.50 s the
// entry holds 0.35. The first call for a decoder creates its row.
void Record(const std::string &Decoder, const TMessageFile &F, double Seconds, std::size_t Decoded) {
  auto &R = Results[Decoder][F.Name];
  if (Seconds < R.Seconds)
    R = {Seconds, Decoded};
}

// Latin-1 bytes as hex escapes. One word is written as two adjacent literals because a hex escape
// takes every hex digit that follows, and its next letters are "d" and "e". The lone "=" is there
// to be escaped.
const char *const Words[] = {
    "a",
    "de",
    "reuni\xE3o",
    "amanh\xE3",
    "relat\xF3rio",
    "n\xE3o",
    "voc\xEA",
    "informa\xE7\xE3o",
    "tamb\xE9m",
    "caf\xE9",
    "\xE1gua",
    "pre\xE7o",
    "f\xE9rias",
    "sa\xFA"
    "de",
    "m\xEAs",
    "=",
    "the",
    "message",
    "para",
    "com",
    "todos",
    "hoje",
    "ol\xE1",
    "Jos\xE9",
};

/// Latin-1 prose encoded quoted-printable, soft breaks before column 76.
void WriteQuotedPrintable(std::ofstream &Out, std::size_t Bytes, std::mt19937 &Rng) {
  static const char Hex[] = "0123456789ABCDEF";
  std::size_t Written = 0;
  std::string Line;
  int HardLines = 0;
  // Written grows only when a line is flushed, so the text ends slightly past Bytes.
  while (Written < Bytes) {
    std::string Word = Words[Rng() % std::size(Words)];
    Word += ' ';
    for (unsigned char C : Word) {
      // Byte E3 has the high half 14 and the low half 3, which gives "=E3"; other characters stand
      // for themselves.
      std::string Token = C >= 128 || C == '=' ? std::string{'=', Hex[C >> 4], Hex[C & 15]} : std::string(1, C);
      // 75 characters leave room for the soft break's "=" within the 76 that quoted-printable
      // allows. Testing the whole token keeps an escape from being split over two lines.
      if (Line.size() + Token.size() > 75) {
        // Seven breaks in a row are soft; the eighth has no "=" and so remains a line end in the
        // decoded text.
        Line += ++HardLines % 8 == 0 ? "" : "=";
        Line += CRLF;
        Out << Line;
        Written += Line.size();
        Line.clear();
      }
      Line += Token;
    }
  }
  Out << Line << CRLF;
}

// 57 bytes are 19 groups of three, so a line is 76 base64 characters without padding, 78 with its
// CRLF, which is the loop's step. For 45,000,000 bytes that makes 576,924 lines, or 45,000,072
// bytes.
void WriteBase64(std::ofstream &Out, std::size_t Bytes, std::mt19937 &Rng) {
  std::string Chunk(57, '\0');
  for (std::size_t Written = 0; Written < Bytes; Written += 78) {
    for (auto &C : Chunk)
      C = static_cast<char>(Rng());
    Out << tarvo::EncodeBase64(Chunk) << CRLF;
  }
}

void WritePlain(std::ofstream &Out, std::size_t Bytes, std::mt19937 &Rng) {
  static const char *const Ascii[] = {"the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog", "mail", "phone"};
  std::string Line;
  for (std::size_t Written = 0; Written < Bytes;) {
    Line += Ascii[Rng() % std::size(Ascii)];
    // A line reaches here with at most 67 characters and gains a word of up to five, so finished
    // lines have 67 to 72. The space is added only when the line goes on, so none trails, and
    // nothing is left over when the loop ends.
    if (Line.size() > 66) {
      Line += CRLF;
      Out << Line;
      Written += Line.size();
      Line.clear();
    } else {
      Line += ' ';
    }
  }
}

void Generate(const std::string &Folder) {
  constexpr std::size_t MB = 1000000;
  // The fixed seed gives the same messages on every run. The writers draw from it in turn, so a
  // change in one alters what the later ones produce.
  std::mt19937 Rng(2026);
  Files[0].Path = Folder + "/multipart.eml";
  {
    std::ofstream Out(Files[0].Path, std::ios::binary);
    // A delimiter line is "--" plus the boundary, hence six dashes in the body against four in the
    // header. Neither the words nor the base64 alphabet contain a dash, so no generated line can
    // pass for one.
    Out << "From: =?ISO-8859-1?Q?Jos=E9?= <jose@example.com.br>\r\nTo: maria@example.net\r\n"
           "Subject: =?iso-8859-1?q?Relat=F3rio?= do m\xEAs\r\nDate: Tue, 22 Dec 2026 08:00:00 -0300\r\n"
           "MIME-Version: 1.0\r\nContent-Type: multipart/mixed;\r\n\tboundary=\"----=_Part_0_1234.5678\"\r\n\r\n"
           "This is a multi-part message in MIME format.\r\n\r\n"
           "------=_Part_0_1234.5678\r\nContent-Type: text/plain; charset=ISO-8859-1\r\n"
           "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
    WriteQuotedPrintable(Out, 5 * MB, Rng);
    // The CRLF in front belongs to the delimiter, not to the text part.
    Out << "\r\n------=_Part_0_1234.5678\r\nContent-Type: application/octet-stream; name=\"dados.bin\"\r\n"
           "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"dados.bin\"\r\n\r\n";
    WriteBase64(Out, 45 * MB, Rng);
    Out << "\r\n------=_Part_0_1234.5678--\r\n";
  }
  Files[1].Path = Folder + "/plain.eml";
  {
    std::ofstream Out(Files[1].Path, std::ios::binary);
    Out << "From: a@example.com\r\nTo: b@example.com\r\nSubject: long text\r\nMIME-Version: 1.0\r\n"
           "Content-Type: text/plain; charset=us-ascii\r\nContent-Transfer-Encoding: 7bit\r\n\r\n";
    WritePlain(Out, 20 * MB, Rng);
  }
  // Both streams were closed by their blocks; a size taken earlier could miss buffered bytes.
  for (auto &F : Files)
    F.Size = std::filesystem::file_size(F.Path);
}

double Since(Clock::time_point T0) {
  return std::chrono::duration<double>(Clock::now() - T0).count();
}

void BM_Tarvo(benchmark::State &State, const TMessageFile *F) {
  for (auto _ : State) {
    auto T0 = Clock::now();
    std::size_t Decoded = 0;
    tarvo::TFileStream Stream(F->Path, tarvo::fmOpenRead);
    tarvo::TMimeDecode D(nullptr);
    // Both handlers add to the same counter, so a decoded line counts whichever of them receives
    // it.
    D.OnPartLine = [&](tarvo::TObject *, const char *, int Len) { Decoded += static_cast<std::size_t>(Len); };
    D.OnInlineDecodeLine = [&](tarvo::TObject *, const char *, int Len) { Decoded += static_cast<std::size_t>(Len); };
    D.DecodeStream(Stream);
    benchmark::DoNotOptimize(Decoded);
    Record("Tarvo TMimeDecode", *F, Since(T0), Decoded);
  }
  // Counts the encoded message, not the decoded output, so the rates of all decoders share one
  // base.
  State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations() * F->Size));
}

// Called for each object in the message tree. Multipart containers are not GMimePart and are
// passed over, as their children get calls of their own.
void CountLeaf(GMimeObject *, GMimeObject *Part, gpointer Data) {
  if (!GMIME_IS_PART(Part))
    return;
  // Borrowed from the part, so it is not released here.
  GMimeDataWrapper *Content = g_mime_part_get_content(GMIME_PART(Part));
  if (!Content)
    return;
  GMimeStream *Sink = g_mime_stream_null_new();
  // Undoes the transfer encoding while writing; the null stream drops the data but keeps the
  // count.
  g_mime_data_wrapper_write_to_stream(Content, Sink);
  *static_cast<std::size_t *>(Data) += GMIME_STREAM_NULL(Sink)->written;
  g_object_unref(Sink);
}

void BM_GMime(benchmark::State &State, const TMessageFile *F) {
  for (auto _ : State) {
    auto T0 = Clock::now();
    std::size_t Decoded = 0;
    GMimeStream *Stream = g_mime_stream_fs_open(F->Path.c_str(), O_RDONLY, 0, nullptr);
    GMimeParser *Parser = g_mime_parser_new_with_stream(Stream);
    // The parser holds its own reference to the stream, as the message does to what it needs after
    // the parser is released.
    g_object_unref(Stream);
    GMimeMessage *Message = g_mime_parser_construct_message(Parser, nullptr);
    g_object_unref(Parser);
    if (Message) {
      g_mime_message_foreach(Message, CountLeaf, &Decoded);
      g_object_unref(Message);
    }
    benchmark::DoNotOptimize(Decoded);
    Record("GMime 3", *F, Since(T0), Decoded);
  }
  State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations() * F->Size));
}

/// Python's own timing of parse and decode, without interpreter start-up.
void BM_PythonEmail(benchmark::State &State, const TMessageFile *F) {
  for (auto _ : State) {
    std::string Command = "/usr/bin/python3 " TARVO_MIME_PYTHON_SCRIPT " '" + F->Path + "'";
    FILE *P = popen(Command.c_str(), "r");
    double Seconds = 0;
    unsigned long long Decoded = 0;
    // The script must print the seconds and then the byte count. A failed popen or a short answer
    // skips the benchmark instead of recording a time.
    bool Ok = P && std::fscanf(P, "%lf %llu", &Seconds, &Decoded) == 2;
    if (P)
      pclose(P);
    if (!Ok) {
      State.SkipWithError("python3 email run failed");
      break;
    }
    // Feeds the manual timing chosen at registration; without it the benchmark would have no time
    // to report.
    State.SetIterationTime(Seconds);
    Record("Python email", *F, Seconds, Decoded);
  }
  State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations() * F->Size));
}

void PrintTable() {
  std::printf("\n%-20s", "MB/s (best run)");
  for (const auto &F : Files)
    std::printf("%14s", F.Name);
  std::printf("\n");
  for (const auto &[Decoder, ByFile] : Results) {
    std::printf("%-20s", Decoder.c_str());
    for (const auto &F : Files) {
      auto It = ByFile.find(F.Name);
      // 20,000,000 bytes in 0.1 s print as 200.0; a decoder without a result for the message, for
      // instance one filtered out, prints 0.0.
      std::printf("%14.1f", It == ByFile.end() ? 0.0 : F.Size / 1e6 / It->second.Seconds);
    }
    std::printf("\n");
  }
  // Indexing creates an empty row if nothing was recorded. The reference stays valid when the loop
  // below adds rows, since a map does not move its elements.
  const auto &Ours = Results["Tarvo TMimeDecode"];
  for (const char *Peer : {"GMime 3", "Python email"}) {
    std::printf("%-20s", (std::string("Tarvo / ") + Peer).c_str());
    for (const auto &F : Files) {
      auto A = Ours.find(F.Name);
      auto B = Results[Peer].find(F.Name);
      // With equal sizes the speed ratio is the inverse of the times: 0.30 s for the peer against
      // 0.10 s gives 3.00x, so above 1 Tarvo is faster.
      double Ratio = A == Ours.end() || B == Results[Peer].end() ? 0.0 : B->second.Seconds / A->second.Seconds;
      std::printf("%13.2fx", Ratio);
    }
    std::printf("\n");
  }
  // Lets the reader check that the decoders did comparable work.
  std::printf("\ndecoded bytes:");
  for (const auto &[Decoder, ByFile] : Results)
    for (const auto &[Name, R] : ByFile)
      std::printf("  %s/%s %zu", Decoder.c_str(), Name.c_str(), R.Decoded);
  std::printf("\nmessage sizes:");
  for (const auto &F : Files)
    std::printf("  %s %zu", F.Name, F.Size);
  std::printf("\n");
}

} // namespace

int main(int argc, char **argv) {
  char Template[] = "/tmp/tarvo-mime-bench-XXXXXX";
  if (!mkdtemp(Template)) {
    std::perror("mkdtemp");
    return 1;
  }
  std::string Folder = Template;
  Generate(Folder);
  // Must come before any other GMime call, so before the benchmarks run.
  g_mime_init();

  // F has to be a reference: the address passed on is used only when the benchmarks run, after
  // this loop.
  for (const auto &F : Files) {
    std::string Suffix = std::string("/") + F.Name;
    benchmark::RegisterBenchmark(("Tarvo" + Suffix).c_str(), BM_Tarvo, &F)->Unit(benchmark::kMillisecond)->MinTime(2);
    benchmark::RegisterBenchmark(("GMime" + Suffix).c_str(), BM_GMime, &F)->Unit(benchmark::kMillisecond)->MinTime(2);
    // Every iteration starts an interpreter, so the count is fixed at two instead of filling a
    // minimum time.
    benchmark::RegisterBenchmark(("PythonEmail" + Suffix).c_str(), BM_PythonEmail, &F)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(2);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Results is filled by the runs above, so the table can only come after them.
  PrintTable();

  g_mime_shutdown();
  std::filesystem::remove_all(Folder);
  return 0;
}
