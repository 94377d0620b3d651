/*
 * Checks path splitting, mask matching, file operations and time zone arithmetic. The path and
 * mask cases are mostly pure text, while the file test works on a real folder under the test temp
 * directory. The time test changes the process-wide TZ variable and puts it back before it ends.
 */
#include "platform/SysUtils.h"

#include <cstdlib>
#include <gtest/gtest.h>

#include "platform/Classes.h"

namespace tarvo {
namespace {

TEST(Paths, SplitAndChange) {
  EXPECT_EQ(ExtractFilePath("/a/b/c.txt"), "/a/b/");
  EXPECT_EQ(ExtractFileName("/a/b/c.txt"), "c.txt");
  // The dot belongs to the folder, so there is no extension; for the same reason ChangeFileExt
  // appends to "/a.b/prog" below instead of cutting at ".b".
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

// "?" stands for exactly one character and "*" for none or more. The mask must cover the whole
// name, so "abd" fails "a*c".
TEST(Files, MaskMatchingIgnoresCase) {
  struct {
    const char *Name, *Mask;
    bool Match;
  } Cases[] = {{"Tarvo.Log", "*.log", true},
               {"a.txt", "?.TXT", true},
               {"ab.txt", "?.txt", false},
               {"x", "*", true},
               {"", "*", true},
               {"abc", "a*c*", true},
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
  // A second of slack allows for a file system that stores dates more coarsely than the clock.
  EXPECT_LT(std::chrono::abs(*Age - Old), std::chrono::seconds(1));
  EXPECT_TRUE(DeleteFile(F));
  EXPECT_FALSE(FileAge(F).has_value());
}

// The bias is UTC minus local time in minutes: 12:00 UTC against 09:00 local gives 180, and zones
// east of UTC give a negative number.
TEST(Time, LocalAndUniversalDifferByTheBias) {
  // Fixed zones (POSIX rules, no zone files needed) and fixed moments, so
  // that the test means the same on a machine set to UTC.
  struct {
    const char *Zone;
    std::int64_t UnixSeconds;
    int LocalDay, LocalHour, Bias;
  } Cases[] = {
      {"BRT3", 1768478400, 15, 9, 180},                         // 2026-01-15 12:00 UTC, UTC-3
      {"BRT3", 1768440600, 14, 22, 180},                        // 01:30 UTC: the day before, locally
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1783857600, 12, 14, -120}, // 2026-07-12 12:00 UTC, summer time
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1768478400, 15, 13, -60},  // winter
      {"UTC0", 1768478400, 15, 12, 0},
  };
  const char *Saved = std::getenv("TZ");
  // Copied because the setenv calls below may invalidate the pointer that getenv returned.
  const std::string Previous = Saved ? Saved : "";
  for (const auto &C : Cases) {
    SCOPED_TRACE(std::string(C.Zone) + " " + std::to_string(C.UnixSeconds));
    ::setenv("TZ", C.Zone, 1);
    ::tzset();
    const TClock::time_point T{std::chrono::seconds(C.UnixSeconds)};
    const TLocalTime L = LocalTimeOf(T), U = UniversalTimeOf(T);
    EXPECT_EQ(L.Day, C.LocalDay);
    EXPECT_EQ(L.Hour, C.LocalHour);
    EXPECT_EQ(TimeZoneBias(T), C.Bias);
    // Minutes are counted from the month's start, which is enough as no case crosses a month. For
    // 01:30 UTC on the 15th, 21690 - 21510 = 180, although the local day is the 14th.
    const int LocalMinutes = L.Day * 1440 + L.Hour * 60 + L.Minute;
    const int UtcMinutes = U.Day * 1440 + U.Hour * 60 + U.Minute;
    EXPECT_EQ(UtcMinutes - LocalMinutes, C.Bias);
  }
  // An unset TZ differs from an empty one, so it is removed again rather than set to "".
  if (Saved)
    ::setenv("TZ", Previous.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

} // namespace
} // namespace tarvo
