// The pure half of the IMAP client: modified UTF-7 names, the reader that
// assembles responses from line pieces and literals, the parser and the
// decoders of LIST, FETCH and BODYSTRUCTURE.
#include "mail/ImapParse.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarvo::mail::imap {
namespace {

// ---------------------------------------------------------------------------
// Modified UTF-7

TEST(ImapUtf7, NamesGoBothWays) {
  const struct {
    const char *Utf8, *Wire;
  } Cases[] = {
      {"INBOX", "INBOX"},
      {"", ""},
      {"a&b", "a&-b"},
      {"&", "&-"},
      {"Entw\xC3\xBCrfe", "Entw&APw-rfe"},
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "&ZeVnLIqe-"},
      {"~peter/mail/\xE5\x8F\xB0\xE5\x8C\x97/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
      {"\xC3\xA9\xC3\xA9", "&AOkA6Q-"},      // one run for neighbours
      {"\xC3\x84&\xC3\x96", "&AMQ-&-&ANY-"}, // '&' between two runs
      {"\xF0\x9F\x98\x80", "&2D3eAA-"},      // a surrogate pair
      {"tab\there", "tab&AAk-here"},         // a control character
      {"Caixa de sa\xC3\xAD"
       "da",
       "Caixa de sa&AO0-da"}, // Latin-1 range
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Wire);
    std::string Out;
    ASSERT_TRUE(ImapUtf7Encode(C.Utf8, Out));
    EXPECT_EQ(Out, C.Wire);
    ASSERT_TRUE(ImapUtf7Decode(C.Wire, Out));
    EXPECT_EQ(Out, C.Utf8);
  }
}

TEST(ImapUtf7, MalformedNamesAreRefused) {
  const char *const Wire[] = {
      "&ZeVnLIqe",   // the run never ends
      "&Ze!-",       // outside the alphabet
      "&Ze/n-",      // '/' is ',' in this form
      "caf\xC3\xA9", // raw 8-bit bytes
      "a\tb",        // a raw control character
      "&AGE-",       // 'a' in base64
      "&2D0-",       // a high surrogate alone
      "&3gA-",       // a low surrogate alone
      "&AOk-&AOk-",  // two runs side by side
      "&A-",         // six bits: no character
      "&AOkA-",      // an odd number of bytes
      "&AOl-",       // left-over bits not zero
      "&-&",         // a '&' at the end
  };
  for (const char *W : Wire) {
    SCOPED_TRACE(W);
    std::string Out;
    EXPECT_FALSE(ImapUtf7Decode(W, Out));
  }
  const char *const Utf8[] = {"\xC3", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                              "\xFF", "a\xC3(b"};
  for (const char *U : Utf8) {
    SCOPED_TRACE(U);
    std::string Out;
    EXPECT_FALSE(ImapUtf7Encode(U, Out));
  }
}

// ---------------------------------------------------------------------------
// The reader

/// What the line channel does with the bytes of two reads split at Split:
/// lines end at LF (a CR before it dropped), the start of a line that a
/// read cuts goes as a piece (a CR at its end waits for the next read, as
/// in the channel), and a literal's bytes go by count. Returns the
/// responses read, each as its lines and literals joined with '|', and
/// "TOO LONG" when the reader stopped.
std::vector<std::string> Read(TResponseReader &Reader, std::string_view Bytes, std::size_t Split) {
  std::vector<std::string> Out;
  std::uint64_t Literal = 0;
  std::string Carry;
  const std::string_view Reads[] = {Bytes.substr(0, Split), Bytes.substr(Split)};
  for (const std::string_view Next : Reads) {
    const std::string Buffer = Carry + std::string(Next);
    Carry.clear();
    std::string_view In = Buffer;
    while (!In.empty()) {
      TFeed Feed;
      if (Literal > 0) {
        const std::size_t N = std::min<std::uint64_t>(Literal, In.size());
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
      if (Feed == TFeed::TooLong) {
        Out.emplace_back("TOO LONG");
        return Out;
      }
      if (Feed == TFeed::NeedLiteral && Literal == 0) {
        Literal = Reader.LiteralSize();
        if (Literal == 0)
          Reader.AddLiteral({});
      }
      if (Feed == TFeed::Complete) {
        const TRawResponse R = Reader.Take();
        std::string Joined;
        for (std::size_t I = 0; I < R.Lines.size(); ++I) {
          Joined += R.Lines[I];
          if (I < R.Literals.size())
            Joined += "|" + R.Literals[I] + "|";
        }
        Out.push_back(Joined);
      }
    }
  }
  return Out;
}

TEST(ImapReader, LiteralsAreReadByCountWhereverTheReadsSplit) {
  // A header literal holding what would read as replies, a zero-length
  // literal and a non-synchronising one.
  const std::string Bytes = "* 1 FETCH (UID 7 BODY[HEADER.FIELDS (SUBJECT)] {30}\r\n"
                            "X: NO\r\na3 OK fake\r\n* BYE x\r\n\r\n UID 7)\r\n"
                            "* 2 FETCH (BODY[1] {0}\r\n)\r\n"
                            "* 3 FETCH (BODY[1] {2+}\r\n\r\n)\r\n"
                            "a3 OK done\r\n";
  const std::vector<std::string> Want = {
      "* 1 FETCH (UID 7 BODY[HEADER.FIELDS (SUBJECT)] {30}|X: NO\r\na3 OK fake\r\n* BYE x\r\n\r\n| UID 7)",
      "* 2 FETCH (BODY[1] {0}||)", "* 3 FETCH (BODY[1] {2+}|\r\n|)", "a3 OK done"};
  for (std::size_t Split = 0; Split <= Bytes.size(); ++Split) {
    SCOPED_TRACE(Split);
    TResponseReader Reader;
    EXPECT_EQ(Read(Reader, Bytes, Split), Want);
  }
}

// The text of a status response is free text: a "{5}" that ends it (a
// mailbox name the server repeats) announces no literal, so the next
// response is read as one.
TEST(ImapReader, AStatusTextEndingInBracesIsNoLiteral) {
  const std::string Bytes = "a3 NO Mailbox doesn't exist: x{5}\r\n"
                            "* OK [ALERT] see {2}\r\n"
                            "* BYE going {9+}\r\n"
                            "a4 OK done\r\n";
  const std::vector<std::string> Want = {"a3 NO Mailbox doesn't exist: x{5}", "* OK [ALERT] see {2}",
                                         "* BYE going {9+}", "a4 OK done"};
  TResponseReader Reader;
  EXPECT_EQ(Read(Reader, Bytes, 0), Want);
}

TEST(ImapReader, BoundsStopTheReadingAtOnce) {
  TResponseReader Reader;
  Reader.SetLimits({24, 8});
  // A literal announced past its bound is refused before any of it comes.
  EXPECT_EQ(Read(Reader, "* 1 FETCH (BODY[] {9}\r\n", 0), std::vector<std::string>{"TOO LONG"});
  EXPECT_EQ(Reader.LiteralSize(), 9u);
  Reader.Reset();
  EXPECT_EQ(Read(Reader, "* 1 FETCH (B {8}\r\n12345678)\r\n", 5),
            std::vector<std::string>{"* 1 FETCH (B {8}|12345678|)"});
  // A line past its bound, whole or in pieces, and one that never ends.
  Reader.Reset();
  EXPECT_EQ(Read(Reader, "* OK 12345678901234567890\r\n", 7), std::vector<std::string>{"TOO LONG"});
  Reader.Reset();
  EXPECT_EQ(Read(Reader, "* OK 1234567890123456789\r\n", 3), std::vector<std::string>{"* OK 1234567890123456789"});
  Reader.Reset();
  EXPECT_EQ(Read(Reader, std::string(25, 'x'), 9), std::vector<std::string>{"TOO LONG"});
  // A size past 64 bits is no size.
  Reader.Reset();
  Reader.SetLimits({64, 0});
  EXPECT_EQ(Read(Reader, "* 1 FETCH (B {99999999999999999999}\r\n", 0),
            std::vector<std::string>{"* 1 FETCH (B {99999999999999999999}"});
}

// ---------------------------------------------------------------------------
// The parser

TResponse Parse(const std::vector<std::string> &Lines, const std::vector<std::string> &Literals = {}) {
  TRawResponse Raw{Lines, Literals};
  TResponse R;
  std::string Why;
  EXPECT_TRUE(ParseResponse(Raw, R, Why)) << Lines[0] << ": " << Why;
  return R;
}

/// The values as text: atoms bare, numbers with '#', strings quoted, NIL,
/// lists in brackets.
std::string Show(const std::vector<TValue> &Values) {
  std::string Out;
  for (const TValue &V : Values) {
    if (!Out.empty())
      Out += ' ';
    switch (V.Kind) {
    case TValue::valNil:
      Out += "NIL";
      break;
    case TValue::valAtom:
      Out += V.Text;
      break;
    case TValue::valNumber:
      Out += "#" + std::to_string(V.Number);
      break;
    case TValue::valString:
      Out += "'" + V.Text + "'";
      break;
    case TValue::valList:
      Out += "[" + Show(V.Items) + "]";
      break;
    }
  }
  return Out;
}

TEST(ImapParser, StatusResponsesAndTheirCodes) {
  const struct {
    const char *Line;
    TResponse::TKind Kind;
    const char *Tag, *Name, *Code, *Args, *Text;
  } Cases[] = {
      {"* OK [CAPABILITY IMAP4rev1 LITERAL+ AUTH=PLAIN] Dovecot ready.", TResponse::respUntagged, "", "OK",
       "CAPABILITY", "IMAP4rev1 LITERAL+ AUTH=PLAIN", "Dovecot ready."},
      {"a1 NO [AUTHENTICATIONFAILED] Authentication failed.", TResponse::respTagged, "a1", "NO", "AUTHENTICATIONFAILED",
       "", "Authentication failed."},
      {"* OK [PERMANENTFLAGS (\\Answered \\Seen \\*)] Flags permitted.", TResponse::respUntagged, "", "OK",
       "PERMANENTFLAGS", "[\\Answered \\Seen \\*]", "Flags permitted."},
      {"* ok [uidvalidity 3857529045] UIDs valid", TResponse::respUntagged, "", "OK", "UIDVALIDITY", "#3857529045",
       "UIDs valid"},
      {"a2 OK [READ-WRITE] Select completed", TResponse::respTagged, "a2", "OK", "READ-WRITE", "", "Select completed"},
      {"* BAD [ALERT] text with \"an unbalanced ( quote", TResponse::respUntagged, "", "BAD", "ALERT", "",
       "text with \"an unbalanced ( quote"},
      {"* OK [X-ODD \"open ] text", TResponse::respUntagged, "", "OK", "X-ODD", "", "text"},
      {"* BYE", TResponse::respUntagged, "", "BYE", "", "", ""},
      {"* PREAUTH [CAPABILITY IMAP4rev1] hi", TResponse::respUntagged, "", "PREAUTH", "CAPABILITY", "IMAP4rev1", "hi"},
      {"+ dGVzdA==", TResponse::respContinuation, "", "", "", "", "dGVzdA=="},
      {"+", TResponse::respContinuation, "", "", "", "", ""},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Line);
    const TResponse R = Parse({C.Line});
    EXPECT_EQ(R.Kind, C.Kind);
    EXPECT_EQ(R.Tag, C.Tag);
    EXPECT_EQ(R.Name, C.Name);
    EXPECT_EQ(R.Code, C.Code);
    EXPECT_EQ(Show(R.CodeArgs), C.Args);
    EXPECT_EQ(R.Text, C.Text);
  }
}

TEST(ImapParser, DataResponses) {
  const struct {
    std::vector<std::string> Lines, Literals;
    const char *Name;
    long Number; // -1: none
    const char *Data;
  } Cases[] = {
      {{"* 23 EXISTS"}, {}, "EXISTS", 23, ""},
      {{"* 0 RECENT"}, {}, "RECENT", 0, ""},
      {{"* SEARCH 2 84 882"}, {}, "SEARCH", -1, "#2 #84 #882"},
      {{"* SEARCH"}, {}, "SEARCH", -1, ""},
      {{"* SEARCH 4 "}, {}, "SEARCH", -1, "#4"},
      {{"* LIST (\\HasNoChildren) \"/\" \"Entw&APw-rfe\""}, {}, "LIST", -1, "[\\HasNoChildren] '/' 'Entw&APw-rfe'"},
      {{"* LIST (\\Noselect) NIL foo"}, {}, "LIST", -1, "[\\Noselect] NIL foo"},
      {{"* LIST () \"\\\\\" \"say \\\"hi\\\" \\\\o/\""}, {}, "LIST", -1, "[] '\\' 'say \"hi\" \\o/'"},
      {{"* LIST () \"/\" {5}", ""}, {"a b\"c"}, "LIST", -1, "[] '/' 'a b\"c'"},
      {{"* 12 FETCH (FLAGS (\\Seen) UID 9 BODY[HEADER.FIELDS (FROM TO)] {4}", " RFC822.SIZE 44)"},
       {"X: Y"},
       "FETCH",
       12,
       "[FLAGS [\\Seen] UID #9 BODY[HEADER.FIELDS (FROM TO)] 'X: Y' RFC822.SIZE #44]"},
      {{"* 1 FETCH (BODY[1]<0> {0}", ")"}, {""}, "FETCH", 1, "[BODY[1]<0> '']"},
      {{"* 1 FETCH (BODY ((\"a\" nil) ((x))) X nil)"}, {}, "FETCH", 1, "[BODY [['a' NIL] [[x]]] X NIL]"},
      {{"* CAPABILITY IMAP4rev1 STARTTLS AUTH=PLAIN"}, {}, "CAPABILITY", -1, "IMAP4rev1 STARTTLS AUTH=PLAIN"},
      {{"* FLAGS (\\Answered $Forwarded)"}, {}, "FLAGS", -1, "[\\Answered $Forwarded]"},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Lines[0]);
    const TResponse R = Parse(C.Lines, C.Literals);
    EXPECT_EQ(R.Kind, TResponse::respUntagged);
    EXPECT_EQ(R.Name, C.Name);
    EXPECT_EQ(R.HasNumber, C.Number >= 0);
    if (C.Number >= 0) {
      EXPECT_EQ(R.Number, static_cast<std::uint32_t>(C.Number));
    }
    EXPECT_EQ(Show(R.Data), C.Data);
  }
}

TEST(ImapParser, MalformedResponsesFail) {
  const struct {
    std::vector<std::string> Lines, Literals;
  } Cases[] = {
      {{""}, {}},
      {{"a1"}, {}},
      {{"a1 FETCH (UID 1)"}, {}}, // tagged, yet not a status
      {{"* 1 FETCH (UID"}, {}},
      {{"* 1 FETCH (UID 1"}, {}},
      {{"* 1 FETCH (BODY[1 {3}", ")"}, {"abc"}},
      {{"* LIST () \"/\" \"open"}, {}},
      {{"* LIST () \"/\" \"ends in \\"}, {}},
      {{"* 99999999999 EXISTS"}, {}},
      {{"* 1 FETCH (BODY[] {3}x)"}, {}}, // a literal's size mid-line
      {{"* 1 FETCH (BODY[] {3}"}, {}},   // announced, never came
      {{"* 1 FETCH (A 1) junk)"}, {}},
      {{"* 1 FETCH (A  1)"}, {}},
      {{"* 1 FETCH (A 1))"}, {}},
      {{"* SEARCH 1 (2"}, {}},
      {{"* " + std::string(100, '(')}, {}},
      {{"* X " + std::string(1000, '(') + std::string(1000, ')')}, {}},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Lines[0].substr(0, 60));
    TRawResponse Raw{C.Lines, C.Literals};
    TResponse R;
    std::string Why;
    EXPECT_FALSE(ParseResponse(Raw, R, Why));
    EXPECT_FALSE(Why.empty());
  }
}

TEST(ImapParser, ListNamesAreDecoded) {
  const struct {
    const char *Line;
    const char *Name, *Raw;
    bool Decoded;
    char Delimiter;
    bool Selectable;
  } Cases[] = {
      {"* LIST (\\HasNoChildren) \"/\" \"Entw&APw-rfe\"", "Entw\xC3\xBCrfe", "Entw&APw-rfe", true, '/', true},
      {"* LIST (\\Noselect \\HasChildren) \".\" Public", "Public", "Public", true, '.', false},
      {"* LIST (\\NonExistent) NIL inbox", "INBOX", "inbox", true, 0, false},
      {"* LIST () \"/\" \"caf\\\\&AOk\"", "caf\\&AOk", "caf\\&AOk", false, '/', true},
      {"* LIST () \"/\" 2024", "2024", "2024", true, '/', true},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Line);
    TImapFolder F;
    ASSERT_TRUE(DecodeList(Parse({C.Line}), F));
    EXPECT_EQ(F.Name, C.Name);
    EXPECT_EQ(F.RawName, C.Raw);
    EXPECT_EQ(F.NameDecoded, C.Decoded);
    EXPECT_EQ(F.Delimiter, C.Delimiter);
    EXPECT_EQ(F.Selectable(), C.Selectable);
  }
  TImapFolder F;
  EXPECT_FALSE(DecodeList(Parse({"* LIST (\\Noselect) \"//\" x"}), F));
  EXPECT_FALSE(DecodeList(Parse({"* LIST (\"x\") \"/\" x"}), F));
  EXPECT_FALSE(DecodeList(Parse({"* LIST ()"}), F));
}

TEST(ImapParser, FetchItemsByName) {
  const TResponse R = Parse({"* 4 FETCH (UID 9 FLAGS (\\Seen $Junk) BODY[HEADER.FIELDS (FROM)] {3}", ")"}, {"a\r\n"});
  TFetchItems F;
  ASSERT_TRUE(DecodeFetch(R, F));
  EXPECT_EQ(F.SeqNum, 4u);
  ASSERT_NE(F.Find("uid"), nullptr);
  EXPECT_EQ(F.Find("UID")->Number, 9u);
  std::vector<std::string> Flags;
  ASSERT_TRUE(DecodeFlags(*F.Find("FLAGS"), Flags));
  EXPECT_EQ(Flags, (std::vector<std::string>{"\\Seen", "$Junk"}));
  std::string Name;
  ASSERT_NE(F.FindPrefix("BODY[HEADER", &Name), nullptr);
  EXPECT_EQ(Name, "BODY[HEADER.FIELDS (FROM)]");
  EXPECT_EQ(F.FindPrefix("BODY[HEADER")->Text, "a\r\n");
  EXPECT_EQ(F.Find("RFC822.SIZE"), nullptr);

  EXPECT_FALSE(DecodeFetch(Parse({"* 4 FETCH (UID)"}), F));
  EXPECT_FALSE(DecodeFetch(Parse({"* 4 FETCH (\"UID\" 1)"}), F));
  EXPECT_FALSE(DecodeFetch(Parse({"* FETCH (UID 1)"}), F));
  EXPECT_FALSE(DecodeFetch(Parse({"* 4 FETCH UID 1"}), F));
}

TEST(ImapParser, TheItemALiteralBelongsTo) {
  const struct {
    const char *Line, *Item;
  } Cases[] = {
      {"* 3 FETCH (UID 9 BODY[1.2]<0> {120}", "BODY[1.2]<0>"},
      {"* 3 FETCH (BODY[1] {120}", "BODY[1]"},
      {"* 3 FETCH (BODY[HEADER.FIELDS (FROM TO)] {12+}", "BODY[HEADER.FIELDS (FROM TO)]"},
      {"* 3 FETCH (BODYSTRUCTURE (\"TEXT\" {5}", ""},
      {"* LIST () \"/\" {5}", ""},
      {"{5}", ""},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Line);
    EXPECT_EQ(LiteralItem(C.Line), C.Item);
  }
}

// ---------------------------------------------------------------------------
// BODYSTRUCTURE

/// The tree, a part a line: section, type/subtype, size/lines, encoding,
/// parameters, disposition and its parameters, id and description.
void Dump(const TImapBodyPart &P, std::string &Out) {
  Out += "[" + P.Section + "] " + P.Type + "/" + P.SubType + " " + std::to_string(P.Size) + "/" +
         std::to_string(P.Lines) + " " + P.Encoding;
  for (const auto &[K, V] : P.Params)
    Out.append(" ").append(K).append("=").append(V);
  if (!P.Disposition.empty()) {
    Out += " " + P.Disposition;
    for (const auto &[K, V] : P.DispositionParams)
      Out.append(" ").append(K).append("=").append(V);
  }
  if (!P.Id.empty() || !P.Description.empty())
    Out += " <" + P.Id + "|" + P.Description + ">";
  Out += "\n";
  for (const TImapBodyPart &C : P.Children)
    Dump(C, Out);
}

std::string Structure(const std::string &Line) {
  const TResponse R = Parse({"* 1 FETCH (BODYSTRUCTURE " + Line + ")"});
  TFetchItems F;
  EXPECT_TRUE(DecodeFetch(R, F));
  const TValue *Body = F.Find("BODYSTRUCTURE");
  TImapBodyPart P;
  if (!Body || !DecodeBodyStructure(*Body, P))
    return "FAILED";
  std::string Out;
  Dump(P, Out);
  return Out;
}

TEST(ImapBodyStructure, PartsAreNumberedAndDescribed) {
  const struct {
    const char *Body, *Tree;
  } Cases[] = {
      // A single part, with and without extension data.
      {"(\"TEXT\" \"PLAIN\" (\"CHARSET\" \"US-ASCII\") NIL NIL \"7BIT\" 3028 92)",
       "[1] text/plain 3028/92 7bit charset=US-ASCII\n"},
      {"(\"text\" \"html\" NIL NIL NIL \"quoted-printable\" 10 1 NIL (\"inline\" NIL) NIL NIL)",
       "[1] text/html 10/1 quoted-printable inline\n"},
      // NIL wherever a string may stand.
      {"(NIL NIL NIL NIL NIL NIL 0)", "[1] / 0/0 \n"},
      // A multipart with an attachment, its extension data and a name in
      // the parameters.
      {"((\"TEXT\" \"PLAIN\" (\"CHARSET\" \"utf-8\") NIL NIL \"QUOTED-PRINTABLE\" 120 4 NIL NIL NIL NIL)"
       "(\"APPLICATION\" \"PDF\" (\"NAME\" \"a.pdf\") \"<id@x>\" \"the report\" \"BASE64\" 5000 NIL "
       "(\"ATTACHMENT\" (\"FILENAME\" \"relat\xC3\xB3rio.pdf\")) NIL NIL) \"MIXED\" (\"BOUNDARY\" \"xyz\") NIL NIL "
       "NIL)",
       "[] multipart/mixed 0/0  boundary=xyz\n"
       "[1] text/plain 120/4 quoted-printable charset=utf-8\n"
       "[2] application/pdf 5000/0 base64 name=a.pdf attachment filename=relat\xC3\xB3rio.pdf <<id@x>|the report>\n"},
      // Without extension data.
      {"((\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 1 1)(\"TEXT\" \"HTML\" NIL NIL NIL \"7BIT\" 2 1) \"ALTERNATIVE\")",
       "[] multipart/alternative 0/0 \n[1] text/plain 1/1 7bit\n[2] text/html 2/1 7bit\n"},
      // A forwarded message holding a multipart, and one holding a single
      // part; a multipart inside a multipart.
      {"((\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 5 1)"
       "(\"MESSAGE\" \"RFC822\" NIL NIL NIL \"7BIT\" 900 (NIL \"Fwd\" NIL NIL NIL NIL NIL NIL NIL NIL) "
       "((\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 3 1)(\"IMAGE\" \"GIF\" NIL NIL NIL \"BASE64\" 400) \"MIXED\") 20)"
       "(\"MESSAGE\" \"RFC822\" NIL NIL NIL \"7BIT\" 90 (NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL) "
       "(\"TEXT\" \"PLAIN\" NIL NIL NIL \"8BIT\" 7 2) 5 NIL (\"attachment\" NIL))"
       "((\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 1 1)(\"TEXT\" \"RICHTEXT\" NIL NIL NIL \"7BIT\" 1 1) "
       "\"ALTERNATIVE\") \"MIXED\")",
       "[] multipart/mixed 0/0 \n"
       "[1] text/plain 5/1 7bit\n"
       "[2] message/rfc822 900/20 7bit\n"
       "[2] multipart/mixed 0/0 \n"
       "[2.1] text/plain 3/1 7bit\n"
       "[2.2] image/gif 400/0 base64\n"
       "[3] message/rfc822 90/5 7bit attachment\n"
       "[3.1] text/plain 7/2 8bit\n"
       "[4] multipart/alternative 0/0 \n"
       "[4.1] text/plain 1/1 7bit\n"
       "[4.2] text/richtext 1/1 7bit\n"},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Body);
    EXPECT_EQ(Structure(C.Body), C.Tree);
  }
}

TEST(ImapBodyStructure, MalformedStructuresFail) {
  const char *const Cases[] = {
      "(\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\")",          // too few fields
      "(\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 10)",       // text without its lines
      "(\"APP\" \"X\" NIL NIL NIL \"7BIT\" \"ten\")",       // a size that is no number
      "(\"APP\" \"X\" (\"odd\") NIL NIL \"7BIT\" 1)",       // parameters not in pairs
      "(\"APP\" \"X\" NIL NIL NIL \"7BIT\" 1 NIL (\"a\"))", // a disposition without its parameters
      "((\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 1 1))",    // a multipart without its subtype
      "()",
      "NIL",
  };
  for (const char *C : Cases) {
    SCOPED_TRACE(C);
    EXPECT_EQ(Structure(C), "FAILED");
  }
  // Multiparts nested past any real message.
  std::string Deep = "(\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 1 1)";
  for (int I = 0; I < 40; ++I)
    Deep = "(" + Deep.append(" \"MIXED\")");
  EXPECT_EQ(Structure(Deep), "FAILED");
}

TEST(ImapBodyStructure, FileNameFromTheDispositionElseTheType) {
  TImapBodyPart P;
  P.Params = {{"name", "type.pdf"}};
  EXPECT_EQ(P.FileName(), "type.pdf");
  P.DispositionParams = {{"filename", "disp.pdf"}};
  EXPECT_EQ(P.FileName(), "disp.pdf");
  EXPECT_EQ(P.Param("NAME"), "type.pdf");
  EXPECT_EQ(P.Param("charset"), "");
}

} // namespace
} // namespace tarvo::mail::imap
