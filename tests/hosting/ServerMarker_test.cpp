// A resident server shows it is alive by touching a marker file beside the
// program. Its own test program, and one test, so that no other test ever
// sees a marker (ctest runs each test in a process of its own, at once).
#include "hosting/CGISEng.h"

#include "HostingFixture.h"

namespace tarvo::test {
namespace {

class ServerMarker : public HostingTest {
protected:
  void SetUp() override {
    HostingTest::SetUp();
    Folder = ExtractFilePath(ServerBaseName());
    FCreatedFolder = !DirectoryExists(Folder);
    ASSERT_TRUE(ForceDirectories(Folder));
  }
  void TearDown() override {
    DeleteFile(Marker());
    if (FCreatedFolder)
      RemoveDir(Folder);
    HostingTest::TearDown();
  }
  static std::string Marker() { return ServerBaseName() + "S"; }
  static void Touch(std::chrono::seconds Age) {
    TStringList{"pid"}.SaveToFile(Marker());
    ASSERT_TRUE(FileSetDate(Marker(), TClock::now() - Age));
  }
  std::string Folder;

private:
  bool FCreatedFolder = false;
};

TEST_F(ServerMarker, AliveWhileYoungerThanTheFormsWindowAndThenTakesTheRequest) {
  using namespace std::chrono_literals;
  EXPECT_FALSE(ServerIsRunning());
  struct {
    std::chrono::seconds Age;
    bool Windowed, Console;
  } Cases[] = {{2s, true, true}, {20s, true, false}, {40s, false, false}};
  for (const auto &C : Cases) {
    Touch(C.Age);
    SetProgramForm(TProgramForm::Windowed);
    EXPECT_EQ(ServerIsRunning(), C.Windowed) << C.Age.count() << " s, windowed";
    SetProgramForm(TProgramForm::Console);
    EXPECT_EQ(ServerIsRunning(), C.Console) << C.Age.count() << " s, console";
  }

  // A standard CGI that finds a live server would hand it the request.
  Touch(1s);
  SetProgramForm(TProgramForm::Windowed);
  EXPECT_THROW(StartStandardCgi(), ENotBuilt); // the relay is not built

  // The console form started as the server while one is alive does nothing.
  SetProgramForm(TProgramForm::Console);
  SetEnv("SERVER_SOFTWARE", std::nullopt);
  StartStandardCgi();
  EXPECT_FALSE(StandardInput || StandardOutput);
}

} // namespace
} // namespace tarvo::test
