#include "platform/FolderWatch.h"

#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/Classes.h"
#include "platform/SysUtils.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;

/// A watched folder holding the file "old" and the folder "sub", and a
/// folder outside it; all made afresh for each test.
class FolderWatch : public testing::Test {
protected:
  void SetUp() override { Fresh(); }
  void TearDown() override { std::filesystem::remove_all(Root); }
  void Fresh() {
    Root = testing::TempDir() + "tarvo_folderwatch_" + testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(Root);
    Folder = Root + "/watched/";
    Outside = Root + "/outside/";
    ASSERT_TRUE(ForceDirectories(Folder + "sub") && ForceDirectories(Outside));
    Write(Folder + "old");
    Write(Outside + "new");
  }
  static void Write(const std::string &Path, const std::string &Bytes = "x") {
    TFileStream(Path, fmCreate).WriteString(Bytes);
  }
  static void Append(const std::string &Path) {
    TFileStream File(Path, fmOpenWrite);
    File.Seek(0, TSeekOrigin::soEnd);
    File.WriteString("more");
  }
  std::string Root, Folder, Outside;
};

TEST_F(FolderWatch, ANameThatAppearsOrLeavesEndsTheWaitAndNothingElseDoes) {
  struct {
    const char *What;
    std::function<void()> Change;
    bool Ends;
  } Cases[] = {
      {"a file created", [&] { Write(Folder + "made"); }, true},
      {"a file renamed into the folder", [&] { ASSERT_TRUE(RenameFile(Outside + "new", Folder + "new")); }, true},
      {"a file renamed within it", [&] { ASSERT_TRUE(RenameFile(Folder + "old", Folder + "old_rsp")); }, true},
      {"a file deleted", [&] { ASSERT_TRUE(DeleteFile(Folder + "old")); }, true},
      {"a file renamed away", [&] { ASSERT_TRUE(RenameFile(Folder + "old", Outside + "old")); }, true},
      {"a file written to", [&] { Append(Folder + "old"); }, false},
      {"a file's date set", [&] { ASSERT_TRUE(FileSetDate(Folder + "old", TClock::now() - 1h)); }, false},
      {"a file created in a subfolder", [&] { Write(Folder + "sub/made"); }, false},
      {"a file created outside", [&] { Write(Outside + "made"); }, false},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.What);
    Fresh();
    TFolderWatch Watch(Folder);
    ASSERT_TRUE(Watch.Watching());
    // Made before the wait: a change between a caller's check and its wait
    // is not missed.
    C.Change();
    EXPECT_EQ(Watch.Wait(C.Ends ? 10s : 100ms), C.Ends);
    EXPECT_FALSE(Watch.Wait(0ms)) << "one change ends one wait";
  }
}

TEST_F(FolderWatch, AChangeDuringTheWaitEndsItLongBeforeItsLimit) {
  TFolderWatch Watch(Folder);
  std::thread Client([&] {
    Sleep(50ms);
    Write(Folder + "R_ind");
    ASSERT_TRUE(RenameFile(Folder + "R_ind", Folder + "R_rsp"));
  });
  auto Start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Watch.Wait(20s));
  EXPECT_LT(std::chrono::steady_clock::now() - Start, 10s);
  Client.join();
}

TEST_F(FolderWatch, ForgottenChangesEndNoWait) {
  TFolderWatch Watch(Folder);
  Write(Folder + "mine");
  ASSERT_TRUE(DeleteFile(Folder + "mine"));
  Watch.Forget();
  EXPECT_FALSE(Watch.Wait(50ms));
  Write(Folder + "theirs");
  EXPECT_TRUE(Watch.Wait(10s));
}

// Without a watch the wait is the plain sleep of before: its whole limit.
TEST_F(FolderWatch, AFolderThatIsNotThereIsWaitedForByTheClock) {
  for (const std::string &Missing : {Root + "/none/", Folder + "old"}) {
    SCOPED_TRACE(Missing);
    TFolderWatch Watch(Missing);
    EXPECT_FALSE(Watch.Watching());
    auto Start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Watch.Wait(30ms));
    EXPECT_GE(std::chrono::steady_clock::now() - Start, 30ms);
  }
}

// Once the watched folder is gone, waits run out their limits, as plain
// sleeps would, instead of ending at once over and over.
TEST_F(FolderWatch, AfterTheFolderGoesWaitsRunOutTheirLimits) {
  TFolderWatch Watch(Folder);
  std::filesystem::remove_all(Folder);
  EXPECT_TRUE(Watch.Wait(10s));
  EXPECT_FALSE(Watch.Wait(30ms));
}

} // namespace
} // namespace tarvo
