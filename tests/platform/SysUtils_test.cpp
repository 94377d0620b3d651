#include "platform/SysUtils.h"

#include <gtest/gtest.h>

#include "platform/Classes.h"

namespace tarvo {
namespace {

TEST(Paths, SplitAndChange) {
  EXPECT_EQ(ExtractFilePath("/a/b/c.txt"), "/a/b/");
  EXPECT_EQ(ExtractFileName("/a/b/c.txt"), "c.txt");
  EXPECT_EQ(ExtractFileExt("/a.b/c"), "");
  EXPECT_EQ(ExtractFileExt("c.tar.gz"), ".gz");
  EXPECT_EQ(ChangeFileExt("/a.b/prog", ".Log"), "/a.b/prog.Log");
  EXPECT_EQ(ChangeFileExt("/x/prog.exe", ".Log"), "/x/prog.Log");
  EXPECT_EQ(IncludeTrailingPathDelimiter("/x"), "/x/");
  EXPECT_TRUE(IsAbsolutePath("/x"));
  EXPECT_FALSE(IsAbsolutePath("./x"));
}

TEST(Paths, ProgramFolderEndsWithSlashAndHoldsTheProgram) {
  std::string Folder = ProgramFolder();
  ASSERT_FALSE(Folder.empty());
  EXPECT_EQ(Folder.back(), '/');
  EXPECT_TRUE(FileExists(Folder + ProgramFileName()));
}

TEST(Files, MaskMatchingIgnoresCase) {
  struct {
    const char *Name, *Mask;
    bool Match;
  } Cases[] = {{"Tarvo.Log", "*.log", true}, {"a.txt", "?.TXT", true}, {"ab.txt", "?.txt", false},
               {"x", "*", true},             {"", "*", true},            {"abc", "a*c*", true},
               {"abd", "a*c", false}};
  for (const auto &C : Cases)
    EXPECT_EQ(MatchesMask(C.Name, C.Mask), C.Match) << C.Name << " ~ " << C.Mask;
}

TEST(Files, CreateFindDateAndDelete) {
  std::string Dir = testing::TempDir() + "tarvo_sysutils/a/b";
  ASSERT_TRUE(ForceDirectories(Dir));
  std::string F = Dir + "/x.tmp";
  TStringList{"one"}.SaveToFile(F);
  EXPECT_TRUE(FileExists(F));
  EXPECT_FALSE(FileExists(Dir));
  EXPECT_EQ(FindFiles(Dir, "*.TMP"), std::vector<std::string>{"x.tmp"});
  auto Old = TClock::now() - std::chrono::hours(2);
  ASSERT_TRUE(FileSetDate(F, Old));
  auto Age = FileAge(F);
  ASSERT_TRUE(Age.has_value());
  EXPECT_LT(std::chrono::abs(*Age - Old), std::chrono::seconds(1));
  EXPECT_TRUE(DeleteFile(F));
  EXPECT_FALSE(FileAge(F).has_value());
}

TEST(Time, LocalAndUniversalDifferByTheBias) {
  auto Now = TClock::now();
  TLocalTime L = LocalTimeOf(Now), U = UniversalTimeOf(Now);
  int LocalMin = L.Day * 1440 + L.Hour * 60 + L.Minute, UtcMin = U.Day * 1440 + U.Hour * 60 + U.Minute;
  // Compare only when both fall on the same calendar day.
  if (L.Day == U.Day) {
    EXPECT_EQ(UtcMin - LocalMin, TimeZoneBias(Now));
  }
}

}  // namespace
}  // namespace tarvo
