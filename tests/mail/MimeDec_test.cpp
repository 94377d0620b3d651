/*
 * Feeds literal mail messages to TMimeDecode and compares what comes out: the sequence of events
 * it fires, the bytes it hands over, and the header values its accessors return afterwards.
 * Recorder turns events into strings, so an expected result is a plain list, and ChunkStream
 * limits how much input one read returns. Several tests are loops over a table of cases. Such
 * loops mostly share one Recorder, so a value or state that leaks from one decode into the next
 * shows up as a mismatch in a later case.
 */
#include "mail/MimeDec.h"

#include "mail/MimeUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvo {
namespace {

using namespace std::string_literals;
using Trace = std::vector<std::string>;

/// A stream that hands over at most Chunk bytes per read, so that lines and
/// folds fall across the decoder's reads at every offset.
class ChunkStream : public TMemoryStream {
public:
  // A Chunk of 0 or less means no limit, which is what Recorder::Run passes by default.
  ChunkStream(std::string Data, std::int64_t Chunk) : TMemoryStream(std::move(Data)), FChunk(Chunk) {}
  std::int64_t Read(void *Buffer, std::int64_t Count) override {
    // Returning fewer bytes than asked for is not the end of the stream: with Chunk 3, a request
    // for 2046 bytes yields at most 3, and the decoder has to keep reading.
    return TMemoryStream::Read(Buffer, FChunk > 0 ? std::min(Count, FChunk) : Count);
  }

private:
  std::int64_t FChunk;
};

/// A decoder with every event assigned, writing what it sees as a trace:
/// HB HL HE (message header), PHB PHL PHE (part header), PB "PL:bytes" PE,
/// ME, and "IB:name" "IL:bytes" "IE:name" for inline blocks.
struct Recorder {
  TMimeDecode D{nullptr};
  Trace Events;

  Recorder() {
    // The handlers capture this, so a Recorder must stay where it was built: a copy's handlers
    // would still write into the first object's Events. Name is kept as a bare pointer, which
    // works because the arguments are string literals.
    auto Note = [this](const char *Name) { return [this, Name](TObject *) { Events.push_back(Name); }; };
    D.OnHeaderBegin = Note("HB");
    D.OnHeaderLine = Note("HL");
    D.OnHeaderEnd = Note("HE");
    D.OnPartHeaderBegin = Note("PHB");
    D.OnPartHeaderLine = Note("PHL");
    D.OnPartHeaderEnd = Note("PHE");
    D.OnPartBegin = Note("PB");
    D.OnPartEnd = Note("PE");
    D.OnMessageEnd = Note("ME");
    // The text is built from pointer and length, not as a C string, so zero bytes in decoded data
    // reach the trace. The base64 and uuencode cases depend on that.
    D.OnPartLine = [this](TObject *, const char *P, int N) { Events.push_back("PL:" + std::string(P, N)); };
    D.OnInlineDecodeBegin = [this](TObject *, const std::string &F) { Events.push_back("IB:" + F); };
    D.OnInlineDecodeLine = [this](TObject *, const char *P, int N) { Events.push_back("IL:" + std::string(P, N)); };
    D.OnInlineDecodeEnd = [this](TObject *, const std::string &F) { Events.push_back("IE:" + F); };
  }

  // Returns a reference to Events, which the next Run clears and refills. A caller that compares
  // two runs has to copy the first result.
  const Trace &Run(const std::string &Message, std::int64_t Chunk = 0) {
    Events.clear();
    ChunkStream S(Message, Chunk);
    D.DecodeStream(S);
    return Events;
  }

  /// The bytes of every part line, joined.
  std::string PartData() const {
    // A line end is traced either as a piece of its own or inside the line's piece, so plain
    // joining restores it: "PL:ab" and "PL:\r\n" give "ab\r\n". The 3 is the length of the "PL:"
    // prefix.
    std::string Out;
    for (const auto &E : Events)
      if (E.rfind("PL:", 0) == 0)
        Out += E.substr(3);
    return Out;
  }
};

// Drops each CR, not just those before an LF, so it suits only messages that use CR in line ends.
std::string WithBareLF(std::string S) {
  std::string Out;
  for (char C : S)
    if (C != '\r')
      Out += C;
  return Out;
}

// Expected is the full trace, so a missing event matters as much as a present one. "HE" needs the
// empty line that closes the header: "all header" has none and goes from "HL" straight to "PE".
// "PB" needs body text or a boundary: "empty body" ends with "PE" without it. In "multipart" the
// line "--xyz" matches the boundary "XyZ", since case is ignored, and the preamble's last line
// gets no line-end piece while "body1" does.
struct EventCase {
  const char *Name;
  std::string Message;
  Trace Expected;
};

// EventCases copies this string while it is itself being initialised. Objects in one translation
// unit are initialised in order of definition, so this has to stay above the tables.
const std::string CRLF = "PL:\r\n";

// clang-format off
const EventCase EventCases[] = {
    {"single part",
     "From: a@b\r\nSubject: hi\r\n\r\nline1\r\n\r\nline3\r\n",
     {"HB", "HL", "HL", "HE", "PB", "PL:line1", CRLF, "PL:", CRLF, "PL:line3", CRLF, "PE", "ME"}},
    {"last line without line end", "Subject: x\r\n\r\nend", {"HB", "HL", "HE", "PB", "PL:end", CRLF, "PE", "ME"}},
    {"empty body", "Subject: x\r\n\r\n", {"HB", "HL", "HE", "PE", "ME"}},
    {"all header", "Subject: x\r\nFrom: y", {"HB", "HL", "HL", "PE", "ME"}},
    {"empty stream", "", {"PE", "ME"}},
    {"multipart",
     "Content-Type: multipart/mixed;\r\n boundary=\"XyZ\"\r\n\r\n"
     "preamble\r\n--xyz\r\n"
     "Content-Type: text/plain\r\n\r\nbody1\r\n--XyZ\r\n"
     "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\nQUJD\r\n"
     "--XyZ--\r\nepilogue\r\n",
     {"HB", "HL", "HE", "PB", "PL:preamble", "PE",                        // preamble
      "PHB", "PHL", "PHE", "PB", "PL:body1", CRLF, "PE",                  // part 1
      "PHB", "PHL", "PHL", "PHE", "PB", "PL:ABC", "PE",                   // part 2
      "PHB", "PHL", "ME"}},                                               // epilogue read as a part header
    {"nested multipart",
     "Content-Type: multipart/mixed; boundary=outer\r\n\r\n"
     "--outer\r\nContent-Type: multipart/alternative; boundary=inner\r\n\r\n"
     "--inner\r\nContent-Type: text/plain\r\n\r\nhi\r\n--inner--\r\n\r\n--outer--\r\n",
     {"HB", "HL", "HE", "PB", "PE",          // empty preamble
      "PHB", "PHL", "PHE", "PE",             // the alternative part ends at its own first boundary
      "PHB", "PHL", "PHE", "PB", "PL:hi", CRLF, "PE",
      "PHB", "PHE", "PE",                    // the empty line after the inner close
      "ME"}},
    {"part header line starting with a blank is body",
     "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n  indented\r\n--b--\r\n",
     {"HB", "HL", "HE", "PB", "PE", "PHB", "PHE", "PB", "PL:  indented", CRLF, "PE", "ME"}},
    {"boundary never seen", "Content-Type: multipart/mixed; boundary=b\r\n\r\nx\r\n",
     {"HB", "HL", "HE", "PB", "PL:x", "PE", "ME"}},
};
// clang-format on

TEST(MimeDecode, EventOrder) {
  Recorder R;
  for (const auto &C : EventCases) {
    EXPECT_EQ(R.Run(C.Message), C.Expected) << C.Name;
    // The expected trace is the same one, with CR LF in it: the decoder reports a line end as CR
    // LF even where the input had a bare LF.
    EXPECT_EQ(R.Run(WithBareLF(C.Message)), C.Expected) << C.Name << " (bare LF)";
  }
}

TEST(MimeDecode, SameEventsWhateverTheReadSizes) {
  Recorder R;
  std::string Long(5000, 'x');
  std::vector<std::string> Messages;
  for (const auto &C : EventCases)
    Messages.push_back(C.Message);
  // Lines longer than the starting buffer, folds and many short lines.
  Messages.push_back("Subject: " + Long + "\r\n\t" + Long + "\r\n\r\n" + Long + "\r\n" + std::string(3000, '\n') +
                     Long);
  for (const auto &M : Messages) {
    // This must be a copy. Bound as a reference it would be the same vector that the runs below
    // refill, and the comparison would hold whatever they produced.
    Trace Whole = R.Run(M);
    // A chunk of 1 separates each CR from its LF and each fold from the blank after it. The three
    // neighbouring large sizes move the cut by one byte at a time through the long lines.
    for (std::int64_t Chunk : {1, 2, 3, 7, 2045, 2046, 2047})
      EXPECT_EQ(R.Run(M, Chunk), Whole) << "chunk " << Chunk << " of " << M.substr(0, 40);
  }
}

TEST(MimeDecode, LongLineArrivesWhole) {
  Recorder R;
  std::string Line(300000, 'a');
  R.Run("Subject: x\r\n\r\n" + Line + "\r\nshort\r\n");
  ASSERT_GE(R.Events.size(), 5u);
  // The events before it are HB, HL, HE and PB, so index 4 is the first body line, 5 its line-end
  // piece and 6 the second line. A long line split into several events would shift these
  // positions.
  EXPECT_EQ(R.Events[4], "PL:" + Line);
  EXPECT_EQ(R.Events[6], "PL:short");
}

// Header is given without its line end, which the test adds. In the expected subjects a fold shows
// as 0x01 bytes: "a\r\n b" becomes a, 01, 01, space, b. The literal after "\x01\x01" is split
// before "b" because a hex escape takes all hex digits that follow, so "\x01b" would be the single
// byte 0x1B.
struct HeaderCase {
  std::string Header;
  std::string (*Get)(const TMimeDecode &);
  std::string Expected;
};

// A lambda without captures converts to the plain function pointer in HeaderCase. The explicit
// std::string gives the accessors one common return type.
#define VALUE(Name) [](const TMimeDecode &D) { return std::string(D.Name()); }

// clang-format off
const HeaderCase HeaderCases[] = {
    // Subject keeps the fold bytes; Date and the header list are unfolded.
    {"Subject: a\r\n b", VALUE(Subject), "a\x01\x01 b"},
    {"Subject: a\n\tb", VALUE(Subject), "a\x01\x01" "b"},
    {"Date: Mon,\r\n\t1 Jan 2024", VALUE(Date), "Mon, 1 Jan 2024"},
    {"Mime-Version: 1.0  (produced)", VALUE(MimeVersion), "1.0  (produced)"},
    {"Subject: =?ISO-8859-1?Q?Caf=E9_au_lait?=", VALUE(Subject), "Caf\xE9_au_lait"},
    // Q words of every charset are decoded; a lone E9 is no UTF-8.
    {"Subject: =?UTF-8?Q?Caf=E9_au_lait?=", VALUE(Subject), "Caf?_au_lait"},
    {"Subject: =?iso-8859-1?q?=C1gua?=", VALUE(Subject), "\xC1gua"},
    {"Subject: =?utf-8?B?Q2Fmw6k=?= ok", VALUE(Subject), "Caf\xE9 ok"},
    // The blank between two encoded words is not part of the text.
    {"Subject: =?iso-8859-1?q?a?= =?iso-8859-1?q?b=3?=", VALUE(Subject), "ab\x03"},
    {"Subject: =?iso-8859-1?x?abc?=", VALUE(Subject), "abc"},
    {"Subject: a =?b c", VALUE(Subject), "a =?b c"},
    {"Subject: x=?iso?q?" "?=y", VALUE(Subject), "xy"},
    {"From: =?ISO-8859-1?Q?Jo=E3o?= <j@x.br>", VALUE(From), "Jo\xE3o <j@x.br>"},
    {"TO:  b@c", VALUE(To), "b@c"},
    {"From a@b", VALUE(From), ""},
    {"Return-Path: <bounce@x>", VALUE(ReturnPath), "bounce@x"},
    {"Content-Type: Text/Plain; charset=\"ISO-8859-1\"; format=Flowed", VALUE(ContentType), "text/plain"},
    {"Content-Type: text/plain; charset=\"ISO-8859-1\"; format=Flowed", VALUE(Charset), "ISO-8859-1"},
    {"Content-Type: text/plain; charset=\"ISO-8859-1\"; format=Flowed", VALUE(Format), "flowed"},
    {"Content-Type: text/plain; name=Report.TXT", VALUE(HeaderName), "report.txt"},
    {"Content-Type: text/plain; name=\"Report.TXT\"", VALUE(HeaderName), "Report.TXT"},
    {"Content-Type : text/html ; charset = x", VALUE(Charset), "x"},
    {"Content-Type: text/plain(a; b);charset=x", VALUE(ContentType), "text/plaina; b"},
    {"Content-Type: text/plain(a; b);charset=x", VALUE(Charset), "x"},
    {"Content-Type: multipart/mixed; boundary=\"AbC\"", VALUE(Boundary), "--abc"},
    {"Content-Type: text/plain; flag; charset=y", VALUE(Charset), "y"},
    // A fold ends a token like a space does.
    {"Content-Type: multipart/mixed\r\n\t; boundary=b", VALUE(ContentType), "multipart/mixed"},
    {"Content-Type: multipart/mixed\r\n\t; boundary=b", VALUE(Boundary), "--b"},
    {"Content-Type: text/plain; charset=us-ascii\r\n ; format=flowed", VALUE(Charset), "us-ascii"},
    {"Content-Transfer-Encoding: Base64\r\n (sent as such)", VALUE(Encoding), "base64"},
    {"Content-Transfer-Encoding: Base64", VALUE(Encoding), "base64"},
    {"Content-Disposition: Attachment; filename=\"A b.PDF\"", VALUE(Disposition), "attachment"},
    {"Content-Disposition: attachment; size=3; filename=\"A b.PDF\"", VALUE(FileName), "A b.PDF"},
};
// clang-format on

TEST(MimeDecode, MessageHeaderValues) {
  Recorder R;
  for (const auto &C : HeaderCases) {
    // The values are read after the decode has finished, so the message's own header values must
    // outlive it, unlike those of a part. "From a@b" has no colon and is no From header: it must
    // give an empty string although an earlier case set From on the same decoder.
    R.Run(C.Header + "\r\n\r\nbody\r\n");
    EXPECT_EQ(C.Get(R.D), C.Expected) << C.Header;
  }
}

struct WordCase {
  const char *What;
  std::string Text;
  std::string Expected;
};

// clang-format off
const WordCase WordCases[] = {
    {"UTF-8 Q", "=?UTF-8?Q?Ol=C3=A1_Jo=C3=A3o?=", "Ol\xE1_Jo\xE3o"},
    {"UTF-8 B, with what ISO-8859-1 lacks", "=?utf-8?b?T2zDoSBKb8OjbyDigqw=?=", "Ol\xE1 Jo\xE3o EUR"},
    {"Windows-1252", "=?windows-1252?Q?=93Pre=E7o=94_=96_=8010?=", "\"Pre\xE7o\"_-_EUR10"},
    {"ISO-8859-15", "=?ISO-8859-15?B?pCC9IOk=?=", "EUR oe \xE9"},
    {"ISO-8859-1 unchanged", "=?ISO-8859-1?Q?=80=E9?=", "\x80\xE9"},
    {"unknown charset: decoded, not converted", "=?x-desconhecido?Q?Caf=C3=A9?=", "Caf\xC3\xA9"},
    {"a language suffix", "=?UTF-8*pt?Q?=C3=A1?=", "\xE1"},
    {"a character cut between two Q words", "=?UTF-8?Q?Ol=C3?= =?UTF-8?Q?=A1?=", "Ol\xE1"},
    {"a character cut between two folded B words", "=?UTF-8?B?w6nD?=\r\n =?UTF-8?B?qQ==?=", "\xE9\xE9"},
    {"a word cut mid-character, text after it", "=?UTF-8?Q?Ol=C3?= fim", "Ol? fim"},
    {"adjacent words of two charsets", "=?ISO-8859-1?Q?=E9?= =?UTF-8?Q?=C3=A9?=\t=?windows-1252?Q?=80?=",
     "\xE9\xE9" "EUR"},
    {"text between words is kept", "=?UTF-8?Q?a?= - =?UTF-8?Q?b?=", "a - b"},
    // Beside something that only looks like an encoded word the blank is
    // text: an unknown encoding letter, an empty encoded text.
    {"a blank before a look-alike word", "=?UTF-8?Q?a?= =?UTF-8?X?b?=", "a b"},
    {"a blank before an empty word", "=?UTF-8?Q?a?= =?UTF-8?Q?" "?= =?UTF-8?Q?c?=", "a  c"},
    // In UTF-16 a zero byte is half of a character, not the end of the text.
    {"UTF-16 words", "=?utf-16?B?//5PAGwA4QA=?= =?UTF-16BE?Q?=00_=00m=00u=00n=00d=00o?=", "Ol\xE1_mundo"},
    {"UTF-16 without a byte order mark is big-endian", "=?UTF-16?B?AE8AbADhACAgrA==?=", "Ol\xE1 EUR"},
    {"raw UTF-8", "Ol\xC3\xA1 mundo \xE2\x82\xAC", "Ol\xE1 mundo EUR"},
    {"raw UTF-8 next to a word", "Ol\xC3\xA1 =?UTF-8?Q?Jo=C3=A3o?=", "Ol\xE1 Jo\xE3o"},
    {"raw ISO-8859-1 is no UTF-8 and stays", "Ol\xE1 mundo \xC3", "Ol\xE1 mundo \xC3"},
};
// clang-format on

TEST(MimeDecode, EncodedWordsAreDecodedAndConverted) {
  Recorder R;
  for (const auto &C : WordCases) {
    // The same text goes into both headers. In From it is followed by an address, which checks
    // that decoding stops at the end of the words and leaves the rest alone.
    R.Run("From: " + C.Text + " <a@b>\r\nSubject: " + C.Text + "\r\n\r\n");
    EXPECT_EQ(R.D.Subject(), C.Expected) << C.What;
    EXPECT_EQ(R.D.From(), C.Expected + " <a@b>") << C.What;
  }
}

// The address is read from the From header as written, and the subject is
// also kept in UTF-8, where a transliterated character is still whole.
TEST(MimeDecode, FromAsWrittenAndSubjectInUtf8) {
  Recorder R;
  R.Run("From: =?UTF-8?B?PHBoaXNoQGV2aWwuZXhhbXBsZT4=?=\r\n <ceo@bank.example>\r\n"
        "Subject: =?UTF-8?Q?5_=E2=82=AC?= =?ISO-8859-1?Q?=E9?= \xE1\r\n\r\n");
  // From() decodes the word, so the result holds two addresses in angle brackets and the fold
  // stays visible as 0x01 bytes. FromHeader() leaves the word encoded and only unfolds the line,
  // so a search for angle brackets there finds just the address that was written as one.
  EXPECT_EQ(R.D.From(), "<phish@evil.example>\x01\x01 <ceo@bank.example>");
  EXPECT_EQ(R.D.FromHeader(), "=?UTF-8?B?PHBoaXNoQGV2aWwuZXhhbXBsZT4=?= <ceo@bank.example>");
  // Three sources end up in one encoding: the UTF-8 word keeps E2 82 AC, E9 from the ISO-8859-1
  // word becomes C3 A9, and the raw byte E1 becomes C3 A1. The blank between the two words is
  // dropped, the one before the raw byte stays.
  EXPECT_EQ(R.D.SubjectUtf8(), "5_\xE2\x82\xAC\xC3\xA9 \xC3\xA1");
  EXPECT_EQ(R.D.Subject(), "5_EUR\xE9 \xE1");
  // This message has no From header, so the value from the run above must be gone.
  R.Run("Subject: x\r\n\r\n");
  EXPECT_EQ(R.D.FromHeader(), "");
  EXPECT_EQ(R.D.SubjectUtf8(), "x");
}

TEST(MimeDecode, HeaderLinesAndMultipartFlagsAreResetByEachDecode) {
  Recorder R;
  R.Run("Subject: a\r\n b\r\nX-Odd\r\nContent-Type: multipart/mixed; boundary=q\r\n\r\n--q\r\n\r\nx\r\n--q--\r\n");
  // Folded lines are stored as one entry, and a line without a colon such as "X-Odd" is kept too.
  EXPECT_EQ(R.D.HeaderLines().Lines(),
            (std::vector<std::string>{"Subject: a b", "X-Odd", "Content-Type: multipart/mixed; boundary=q"}));
  EXPECT_TRUE(R.D.IsMultipart());
  EXPECT_TRUE(R.D.EndOfMime());
  EXPECT_EQ(R.D.PartNumber(), 1);
  // A message with a single unrelated header sets none of the values checked below, so they can be
  // right only if the decode itself resets them.
  R.Run("To: z\r\n\r\n");
  EXPECT_EQ(R.D.HeaderLines().Lines(), (std::vector<std::string>{"To: z"}));
  EXPECT_FALSE(R.D.IsMultipart());
  EXPECT_FALSE(R.D.EndOfMime());
  EXPECT_EQ(R.D.Subject(), "");
  EXPECT_EQ(R.D.PartNumber(), 0);
}

TEST(MimeDecode, PartHeaderValuesLiveUntilTheirPartEnds) {
  Recorder R;
  // Takes copies inside the handler, because the decoder clears a part's values when that part
  // ends; after Run they would read as empty.
  struct Seen {
    int Number;
    std::string Type, Name, Charset, Encoding, Disposition, FileName, ContentID;
  };
  std::vector<Seen> AtHeaderEnd;
  std::vector<std::string> TypeAtHeaderBegin;
  // These two assignments replace the Recorder's own handlers, so PHB and PHE no longer appear in
  // Events during this test.
  R.D.OnPartHeaderBegin = [&](TObject *) { TypeAtHeaderBegin.push_back(R.D.PartContentType()); };
  R.D.OnPartHeaderEnd = [&](TObject *) {
    const auto &D = R.D;
    // The order has to match the fields of Seen, as the braces fill them by position. Six of the
    // seven are strings, so a swap would still compile.
    AtHeaderEnd.push_back({D.PartNumber(), D.PartContentType(), D.PartName(), D.PartCharset(), D.PartEncoding(),
                           D.PartDisposition(), D.PartFileName(), D.PartContentID()});
  };
  R.Run("Content-Type: multipart/mixed; boundary=b\r\n\r\n"
        "--b\r\nContent-Type: Application/PDF;\r\n\tname=\"R.pdf\"; charset=X\r\n"
        "Content-Transfer-Encoding: BASE64\r\nContent-Disposition: attachment; filename=Report.PDF\r\n"
        "Content-ID: <id1@x>\r\n\r\nQUJD\r\n"
        "--b\r\nContent-Description: photo; filename=\"Me.jpg\"\r\n\r\nx\r\n"
        "--b\r\nContent-Disposition: inline; size=1; filename=no.txt\r\n\r\nx\r\n--b--\r\n");
  ASSERT_EQ(AtHeaderEnd.size(), 3u);
  const auto &P1 = AtHeaderEnd[0];
  EXPECT_EQ(P1.Number, 1);
  EXPECT_EQ(P1.Type, "application/pdf");
  EXPECT_EQ(P1.Name, "R.pdf");
  // An unquoted value is put in lower case, so X becomes x, while the quoted name above keeps its
  // capitals. The unquoted file name below is an exception and also keeps its case.
  EXPECT_EQ(P1.Charset, "x");
  EXPECT_EQ(P1.Encoding, "base64");
  EXPECT_EQ(P1.Disposition, "attachment");
  EXPECT_EQ(P1.FileName, "Report.PDF"); // unquoted: the rest of the line as it stands
  EXPECT_EQ(P1.ContentID, "id1@x");
  EXPECT_EQ(AtHeaderEnd[1].Number, 2);
  EXPECT_EQ(AtHeaderEnd[1].Type, "");
  // The name is taken from a parameter of Content-Description here, as this part has no
  // Content-Disposition.
  EXPECT_EQ(AtHeaderEnd[1].FileName, "Me.jpg");
  EXPECT_EQ(AtHeaderEnd[2].Disposition, "inline");
  EXPECT_EQ(AtHeaderEnd[2].FileName, ""); // only the first parameter is looked at
  // Three empty entries show two things: a part's type is gone before the next part's header
  // begins, and the closing "--b--" starts no further part header.
  EXPECT_EQ(TypeAtHeaderBegin, (std::vector<std::string>{"", "", ""}));
  EXPECT_EQ(R.D.PartContentType(), "");
  // Unlike the other part values, the number is not cleared at the end of a part and still tells
  // how many there were.
  EXPECT_EQ(R.D.PartNumber(), 3);
}

// Pieces lists the "PL:" events only. Base64 gives one piece per input line and no line ends;
// quoted-printable keeps the line end inside the piece and omits it after a soft break. In the
// uuencode line "#0V%T" the "#" is 35 - 32 = 3 bytes, and the four characters after it decode to
// "Cat". Expected strings with zero bytes need the s suffix, or they would stop at the first zero.
struct CodingCase {
  const char *Encoding;
  std::string Body;
  Trace Pieces;
};

// clang-format off
const CodingCase CodingCases[] = {
    {"base64", "QUJD\r\n \tQUI\t\r\nQQ==\r\n\r\nTWFu", {"PL:ABC", "PL:AB", "PL:A", "PL:", "PL:Man"}},
    // Codes are taken modulo 128; anything outside the alphabet masks to 63.
    {"base64", "\xC1\xC1\xC1\xC1\r\n!!!!\r\nTQ=u", {"PL:\0\0\0"s, "PL:\xFF\xFF\xFF", "PL:M"}},
    {"quoted-printable", "caf=E9=\r\n au lait=3D1\r\nlow=e9\r\ncut=4\r\nmask=G0",
     {"PL:caf\xE9", "PL: au lait=1\r\n", "PL:low\xE9\r\n", "PL:cut\r\n", "PL:mask\0\r\n"s}},
    {"x-uuencode", "ignored\r\nbegin 644 f.txt\r\n#0V%T\r\n\"80``\r\nend\r\nafter\r\n",
     {"PL:Cat", "PL:a\0"s}},
    {"x-uuencode", "begin 644 -- cut here\r\n#0V%T\r\n", {}},
    {"7bit", "a\r\n\r\nb", {"PL:a", CRLF, "PL:", CRLF, "PL:b", CRLF}},
    // The name is compared exactly: an unknown form passes lines through.
    {"base-64", "QUJD", {"PL:QUJD", CRLF}},
};
// clang-format on

TEST(MimeDecode, TransferDecodings) {
  Recorder R;
  for (const auto &C : CodingCases) {
    // Both shapes must give the same pieces, although in a part the last body line ends at a
    // boundary and in a single-part message at the end of the stream.
    for (bool Multipart : {false, true}) {
      std::string Message =
          Multipart ? "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: application/x\r\n"
                      "Content-Transfer-Encoding: " +
                          std::string(C.Encoding) + "\r\n\r\n" + C.Body + "\r\n--b--\r\n"
                    : "Content-Transfer-Encoding: " + std::string(C.Encoding) + "\r\n\r\n" + C.Body;
      R.Run(Message);
      // The framing events differ between the two shapes, so only the part lines are compared.
      Trace Pieces;
      for (const auto &E : R.Events)
        if (E.rfind("PL:", 0) == 0)
          Pieces.push_back(E);
      EXPECT_EQ(Pieces, C.Pieces) << C.Encoding << (Multipart ? " in a part" : "") << ": " << C.Body;
    }
  }
}

TEST(MimeDecode, QuotedPrintableWithBareLineFeedsKeepsTheNextLine) {
  Recorder R;
  // The line end is one byte here. Stepping over two, as for CR LF, would lose the "c" of the
  // second line.
  R.Run("Content-Transfer-Encoding: quoted-printable\n\nab\ncd\n");
  EXPECT_EQ(R.PartData(), "ab\r\ncd\r\n");
}

// yEnc data is the byte minus 42: 8B gives 61, "a". After "=" a further 64 is taken off, so "=@"
// is 40 - 40 - 2A, which wraps to D6. The limit line=2 counts raw bytes: of 8B 8C 8D only "ab"
// remains, and "=yend" without its space is data, cut to "=y", which gives 0F. For uuencode, "$"
// announces 4 bytes; "$0V%T" carries 3 and yields an empty line.
struct InlineCase {
  const char *Name;
  std::string Body;
  Trace Expected; // the events after PB, less the CR LF pieces
  // Comes last with a default so that a case may leave it out. It must be a single header line,
  // since the test skips a fixed number of leading events.
  std::string Header = "Subject: x";
};

// clang-format off
const InlineCase InlineCases[] = {
    {"uuencode", "text\r\nbegin 644 cat.txt\r\n#0V%T\r\n`\r\nend\r\nafter\r\n",
     {"PL:text", "IB:cat.txt", "IL:Cat", "IL:", "IE:cat.txt", "PL:after"}},
    {"uuencode count mismatch", "begin 600 x\r\n$0V%T\r\n$0V%T<P\r\nEND\r\n", {"IB:x", "IL:", "IL:Cats", "IE:x"}},
    {"not a begin line", "begin 6 x\r\nbegin 644x\r\n", {"PL:begin 6 x", "PL:begin 644x"}},
    {"cut here lines", "begin 644 -- cut here\r\nbegin 644 f\r\n-- cut here --\r\nend -- cut here\r\nend\r\n",
     {"IB:f", "IL:", "IE:f"}},
    {"yEnc", "=ybegin line=128 size=4 name=a b.bin\r\n\x8B\x8C\x8D=@\r\n=yend size=4\r\nx\r\n",
     {"IB:a b.bin", "IL:abc\xD6", "IE:a b.bin", "PL:x"}},
    {"yEnc line length", "=ybegin part=1 line=2 name=n\r\n=ypart begin=1\r\n\x8B\x8C\x8D\r\n=yend\r\n",
     {"IB:n", "IL:ab", "IL:\x0F"}},  // "=yend" needs its space
    {"blank line inside a block", "begin 644 f\r\n   \r\nend\r\n", {"IB:f", "PL:   ", "IE:f"}},
    // The decoded line ends in CR LF, which is no yEnc data.
    {"yEnc in quoted-printable text", "=3Dybegin line=3D128 size=3D3 name=3Dq\r\n=8B=8C=8D\r\n=3Dyend size=3D3\r\n",
     {"IB:q", "IL:abc", "IE:q"}, "Content-Transfer-Encoding: quoted-printable"},
};
// clang-format on

TEST(MimeDecode, InlineBlocksInPlainText) {
  Recorder R;
  for (const auto &C : InlineCases) {
    R.Run(C.Header + "\r\n\r\n" + C.Body);
    // Cuts off HB, HL, HE and PB in front and PE and ME at the back. A case therefore needs a body
    // that is not empty, or there would be fewer than six events to cut from.
    Trace Got(R.Events.begin() + 4, R.Events.end() - 2);
    Got.erase(std::remove(Got.begin(), Got.end(), CRLF), Got.end());
    EXPECT_EQ(Got, C.Expected) << C.Name;
  }
}

TEST(MimeDecode, InlineDecodingOnlyWithoutPartContentType) {
  Recorder R;
  const std::string Block = "begin 644 f\r\n#0V%T\r\nend\r\n";
  R.Run("Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\n" + Block +
        "--b\r\nContent-Type: text/plain\r\n\r\n" + Block + "--b--\r\n");
  Trace Inline, Lines;
  for (const auto &E : R.Events) {
    // Of the names the Recorder writes, just the three inline ones begin with "I".
    if (E[0] == 'I')
      Inline.push_back(E);
    if (E.rfind("PL:", 0) == 0 && E != CRLF)
      Lines.push_back(E);
  }
  // The same block stands in both parts. It is decoded in the first, which has no Content-Type,
  // and passed on as ordinary lines in the second, where even an explicit text/plain turns inline
  // decoding off.
  EXPECT_EQ(Inline, (Trace{"IB:f", "IL:Cat", "IE:f"}));
  EXPECT_EQ(Lines, (Trace{"PL:begin 644 f", "PL:#0V%T", "PL:end"}));

  // Without a line handler a block is still taken out of the part lines,
  // line ends and all: a reader of the text sees no blank lines for it.
  R.D.OnInlineDecodeLine = nullptr;
  R.Run("Subject: x\r\n\r\ntext\r\n" + Block + "after\r\n");
  EXPECT_EQ(R.PartData(), "text\r\nafter\r\n");
}

TEST(MimeDecode, HandlerExceptionEndsTheDecodeAndTheNextOneStartsClean) {
  Recorder R;
  R.D.OnPartLine = [](TObject *, const char *, int) { throw std::runtime_error("stop"); };
  // Two multiparts are open when the handler throws at "x", so the decode is abandoned with both
  // boundaries, "o" and "i", in use.
  const std::string Nested = "Content-Type: multipart/mixed; boundary=o\r\n\r\n--o\r\n"
                             "Content-Type: multipart/alternative; boundary=i\r\n\r\n--i\r\n\r\nx\r\n";
  EXPECT_THROW(R.Run(Nested), std::runtime_error);
  // Nothing follows PB: after an exception the decoder fires neither the part end nor the message
  // end, so a handler cannot count on them for cleaning up.
  EXPECT_EQ(R.Events.back(), "PB");
  R.D.OnPartLine = [&](TObject *, const char *P, int N) { R.Events.push_back("PL:" + std::string(P, N)); };
  // The embedded boundary "--i" of the failed decode is forgotten.
  R.Run("Content-Type: multipart/mixed; boundary=o\r\n\r\n--o\r\n\r\n--i\r\n--o--\r\n");
  // If "i" were still known as a boundary, the line "--i" would be taken as a delimiter and not
  // arrive as body text.
  EXPECT_EQ(R.PartData(), "--i\r\n");
}

TEST(MimeDecode, FileEncodedByLinesDecodesToItsBytes) {
  // The fixed seed makes the bytes the same on every run, as the standard defines this generator's
  // output exactly.
  std::mt19937 Rng(7);
  // 53, 54 and 55 leave remainders 2, 0 and 1 when divided by 3, so one, no and two padding
  // characters are covered. 0 covers an empty file.
  for (std::size_t Size : {0u, 1u, 53u, 54u, 55u, 4096u, 100001u}) {
    std::string Bytes(Size, '\0');
    for (auto &B : Bytes)
      B = static_cast<char>(Rng());
    TMemoryStream File(Bytes);
    std::string Message = "Content-Type: multipart/mixed; boundary=\"=_b\"\r\n\r\n--=_b\r\n"
                          "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    // The call changes More, and the loop runs until it turns false. As More starts out true, at
    // least one line is requested even for an empty file.
    for (bool More = true; More;)
      Message += NextBase64Line(File, More) + "\r\n";
    // The leading CR LF adds an empty line before the boundary, which must decode to no bytes.
    Message += "\r\n--=_b--\r\n";
    Recorder R;
    R.Run(Message);
    // Base64 lines produce no line-end pieces, so the joined pieces must equal the file byte for
    // byte, with nothing added between lines.
    EXPECT_EQ(R.PartData(), Bytes) << Size;
    EXPECT_TRUE(R.D.EndOfMime());
  }
}

} // namespace
} // namespace tarvo
