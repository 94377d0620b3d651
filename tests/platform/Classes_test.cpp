/*
 * Pins the results of the string list, the ASCII text helpers, the memory and file streams and
 * component ownership. Each test builds its own objects and compares them with literal results, so
 * none depends on another having run. Exact indexes, byte counts and orderings are checked because
 * those are what callers can rely on.
 */
#include "platform/Classes.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

TEST(StringList, NameValueLookupIgnoresCaseAndFirstMatchWins) {
  // A line without "=" has no name, so "noequals" is not found (-1), yet it still takes up an
  // index, which puts "Empty=" at 3.
  TStringList L{"Host=a", "HOST=b", "noequals", "Empty="};
  EXPECT_EQ(L.Values("host"), "a");
  EXPECT_EQ(L.IndexOfName("HoSt"), 0);
  EXPECT_EQ(L.Values("noequals"), "");
  EXPECT_EQ(L.IndexOfName("noequals"), -1);
  EXPECT_EQ(L.IndexOfName("empty"), 3);
  EXPECT_EQ(L.Names(0), "Host");
  EXPECT_EQ(L.ValueFromIndex(1), "b");
}

TEST(StringList, SortedListIgnoresLinesEqualIgnoringCase) {
  TStringList L;
  L.SetSorted(true);
  L.Add("b=2");
  L.Add("A=1");
  // The list is then "A=1", "b=2"; the duplicate is dropped and Add returns the index of the line
  // already there, which keeps its own spelling.
  EXPECT_EQ(L.Add("B=2"), 1);
  L.Add("c=3");
  ASSERT_EQ(L.Count(), 3);
  EXPECT_EQ(L[0], "A=1");
  EXPECT_EQ(L[1], "b=2");
  EXPECT_EQ(L[2], "c=3");
}

TEST(StringList, TextSplitsAtEveryLineEndAndJoinsWithCrLf) {
  struct Case {
    const char *In;
    std::vector<std::string> Lines;
  } Cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\nb", {"a", "b"}},
      {"a\rb\r", {"a", "b"}},
      {"\r\n\r\n", {"", ""}},
      {"a\n\nb", {"a", "", "b"}},
  };
  for (const auto &C : Cases) {
    TStringList L;
    L.SetText(C.In);
    EXPECT_EQ(L.Lines(), C.Lines) << C.In;
  }
  TStringList L{"x", "", "y"};
  EXPECT_EQ(L.Text(), "x\r\n\r\ny\r\n");
}

TEST(StringList, SetValueReplacesAppendsAndDeletes) {
  TStringList L{"a=1"};
  // The whole line is replaced, name included, so "a=1" becomes "A=2". An empty value, as below,
  // removes the line.
  L.SetValue("A", "2");
  L.SetValue("b", "3");
  EXPECT_EQ(L.Text(), "A=2\r\nb=3\r\n");
  L.SetValue("a", "");
  EXPECT_EQ(L.Text(), "b=3\r\n");
}

TEST(Text, TrimAndCaseHelpersAreAsciiOnly) {
  EXPECT_EQ(Trim(" \t\x01 ab c \r\n"), "ab c");
  EXPECT_EQ(UpperCase("a\xe9z"), "A\xe9Z");
  EXPECT_TRUE(SameText("Content-Type", "CONTENT-type"));
  EXPECT_FALSE(SameText("ab", "abc"));
  // Byte order would put "abc" after "ABD", since 'a' is 97 and 'A' is 65; a negative result shows
  // that case is folded first.
  EXPECT_LT(CompareText("abc", "ABD"), 0);
}

TEST(MemoryStream, ReadWriteSeekKeepBytesUnchanged) {
  TMemoryStream S;
  // The length is given because the text holds a zero byte, at which a plain C string would end.
  std::string Bytes("a\r\nb\0c\n", 7);
  S.WriteString(Bytes);
  EXPECT_EQ(S.Size(), 7);
  S.SetPosition(1);
  S.WriteString("XY");
  EXPECT_EQ(S.Data(), std::string("aXYb\0c\n", 7));
  // Two of the seven bytes are left from here: Read may return fewer than asked and then 0, while
  // ReadBuffer throws if it can't fill the request.
  S.SetPosition(5);
  char Buf[8];
  EXPECT_EQ(S.Read(Buf, 8), 2);
  EXPECT_EQ(S.Read(Buf, 8), 0);
  EXPECT_THROW(S.ReadBuffer(Buf, 1), EStreamError);
}

TEST(Component, OwnerFreesChildrenAndLoadsThemBeforeTheCreationEvent) {
  // Declared before the module, as the children still write to it while they are being freed.
  std::vector<std::string> Log;
  struct Probe : TComponent {
    Probe(TComponent *O, std::vector<std::string> &L, std::string N) : TComponent(O), Log(L) { SetName(std::move(N)); }
    ~Probe() override { Log.push_back("free " + Name()); }
    void Loaded() override { Log.push_back("loaded " + Name()); }
    std::vector<std::string> &Log;
  };
  struct Module : TDataModule {
    Module(TComponent *O, std::vector<std::string> &L) : TDataModule(O) {
      new Probe(this, L, "a");
      new Probe(this, L, "b");
      OnCreate = [&L](TObject *) { L.push_back("create"); };
    }
  };
  {
    auto M = CreateDataModule<Module>(nullptr, Log);
    EXPECT_EQ(M->ComponentCount(), 2);
  }
  EXPECT_EQ(Log, (std::vector<std::string>{"loaded a", "loaded b", "create", "free b", "free a"}));
}

TEST(FileStream, MissingFileThrowsWithItsName) {
  try {
    TFileStream F("/nonexistent/dir/x.txt", fmOpenRead);
    FAIL() << "opened a missing file";
  } catch (const EStreamError &E) {
    EXPECT_NE(std::string(E.what()).find("/nonexistent/dir/x.txt"), std::string::npos);
  }
}

} // namespace
} // namespace tarvo
