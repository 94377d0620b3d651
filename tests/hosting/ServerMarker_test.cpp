// A resident server shows it is alive by touching a marker file beside the
// program, and its clients write their requests beside it. The tests of
// this program share that folder, so each takes a lock on it first (ctest
// runs each test in a process of its own, at once); no other test program
// ever sees these files.
#include "hosting/CGISEng.h"

#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include "hosting/HCgiDbg.h"
#include "platform/FolderWatch.h"

#include "HostingFixture.h"

namespace tarvo::test {
namespace {

class ServerMarker : public HostingTest {
protected:
  void SetUp() override {
    HostingTest::SetUp();
    // The work folder is the program's, shared by every test process of
    // this build: they take turns with it.
    FLock = ::open((ProgramFolder() + "tarvo_server_marker.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(FLock, LOCK_EX), 0);
    Folder = ExtractFilePath(ServerBaseName());
    FCreatedFolder = !DirectoryExists(Folder);
    ASSERT_TRUE(ForceDirectories(Folder));
  }
  void TearDown() override {
    DeleteFile(Marker());
    if (FCreatedFolder)
      RemoveDir(Folder);
    ::close(FLock);
    HostingTest::TearDown();
  }
  static std::string Marker() { return ServerBaseName() + "S"; }
  static void Touch(std::chrono::seconds Age, const std::string &Text = "pid") {
    TStringList{Text}.SaveToFile(Marker());
    ASSERT_TRUE(FileSetDate(Marker(), TClock::now() - Age));
  }
  std::string Folder;

private:
  bool FCreatedFolder = false;
  int FLock = -1;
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

  // The console form started as the server while one is alive does nothing.
  Touch(1s);
  SetProgramForm(TProgramForm::Console);
  SetEnv("SERVER_SOFTWARE", std::nullopt);
  StartStandardCgi();
  EXPECT_FALSE(StandardInput || StandardOutput);
}

TEST_F(ServerMarker, AFreshMarkerOfAProcessThatIsGoneIsNoServer) {
  using namespace std::chrono_literals;
  pid_t Dead = ::fork();
  if (Dead == 0)
    ::_exit(0);
  ::waitpid(Dead, nullptr, 0);
  struct {
    std::string Text;
    bool Running;
  } Cases[] = {{std::to_string(::getpid()), true}, {std::to_string(Dead), false}, {"", true}, {"not a pid", true}};
  for (const auto &C : Cases) {
    Touch(1s, C.Text);
    EXPECT_EQ(ServerIsRunning(), C.Running) << "marker holding '" << C.Text << "'";
  }
}

// The folder lock of a program whose name holds "_" also matches the sweep
// of any program's old files. A server that takes a lock file left long ago
// must keep it through the first sweep, before its tick refreshes the date:
// with the file gone, a second server would lock a new one and take over the
// folder, removing the first one's requests.
TEST_F(ServerMarker, AServerKeepsAnOldLockFileThroughTheSweepOfOldFiles) {
  using namespace std::chrono_literals;
  ASSERT_NE(ProgramFileName().find('_'), std::string::npos) << "the case needs a program name with \"_\"";
  const std::string Lock = Folder + "." + ProgramFileName() + ".lock";
  TStringList{}.SaveToFile(Lock);
  ASSERT_TRUE(FileSetDate(Lock, TClock::now() - 20min));
  pid_t Server = ::fork();
  if (Server == 0) {
    int Code = 2;
    try {
      ServerInit();
      DeleteOldFiles(Folder + "*_*", TClock::now() - ServerLimits().Leftover);
      int Second = ::open(Lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      Code = ::flock(Second, LOCK_EX | LOCK_NB) == 0 ? 1 : 0;
    } catch (...) {
    }
    ::_exit(Code);
  }
  int Status = -1;
  ASSERT_EQ(::waitpid(Server, &Status, 0), Server);
  EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0)
      << "exit status " << Status << ": 1 is a second lock taken, 2 a failed start";
  DeleteFile(Lock);
  DeleteFile(ServerBaseName() + "s");
}

/// The client side of the file protocol against a server played by a
/// thread of the test: the process's own variables and body go into the
/// request file, the response file comes out on standard output.
class ServerClient : public ServerMarker {
protected:
  void SetUp() override {
    ServerMarker::SetUp();
    ASSERT_EQ(::chmod(Folder.c_str(), 0700), 0);
    Touch(std::chrono::seconds(1), std::to_string(::getpid()));
    SetEnv("REMOTE_ADDR", "10.0.0.7");
    SavedLimits = ServerLimits();
    Out = testing::TempDir() + "tarvo_client_out";
  }
  void TearDown() override {
    ServerLimits() = SavedLimits;
    for (const std::string &Name : FindFiles(Folder, ProgramFileName() + "_*"))
      DeleteFile(Folder + Name);
    DeleteFile(Out);
    ServerMarker::TearDown();
  }
  /// Runs the start-up of a standard CGI process with Body on standard
  /// input; what it writes to standard output lands in Out.
  void RunClient(const std::string &Body) {
    int Pipe[2];
    ASSERT_EQ(::pipe(Pipe), 0);
    std::thread Feed([&] {
      EXPECT_EQ(::write(Pipe[1], Body.data(), Body.size()), static_cast<ssize_t>(Body.size()));
      ::close(Pipe[1]);
    });
    TSavedFd In(STDIN_FILENO), OutFd(STDOUT_FILENO);
    ::dup2(Pipe[0], STDIN_FILENO);
    ::close(Pipe[0]);
    int File = ::open(Out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(File, STDOUT_FILENO);
    ::close(File);
    EXPECT_THROW(StartStandardCgi(), TProcessEnded);
    Feed.join();
  }
  std::vector<std::string> Files(const std::string &Mask) const { return FindFiles(Folder, ProgramFileName() + Mask); }
  static std::string Read(const std::string &Path) {
    TStringList L;
    std::string Bytes;
    int Fd = ::open(Path.c_str(), O_RDONLY);
    char Buf[4096];
    for (ssize_t N; Fd >= 0 && (N = ::read(Fd, Buf, sizeof Buf)) > 0;)
      Bytes.append(Buf, static_cast<std::size_t>(N));
    if (Fd >= 0)
      ::close(Fd);
    return Bytes;
  }
  TServerLimits SavedLimits;
  std::string Out;
};

TEST_F(ServerClient, TheRequestGoesIntoAFileAndTheResponseComesBack) {
  SetEnv("REQUEST_METHOD", "POST");
  SetEnv("CONTENT_LENGTH", "5000");
  std::string Body;
  for (int I = 0; I < 5000; ++I)
    Body += static_cast<char>(I % 251); // every byte value but a few, CR LF CR LF among them
  const std::string Response = "Status: 200 OK\r\ncontent-length: 4\r\n\r\npage";
  std::string Request, RequestName;
  std::thread Server([&] {
    for (int I = 0; I < 200 && RequestName.empty(); ++I) {
      auto Found = Files("_*_req");
      if (Found.empty()) {
        Sleep(std::chrono::milliseconds(25));
        continue;
      }
      RequestName = Found.front();
      std::string R = Folder + RequestName.substr(0, RequestName.size() - 4);
      ASSERT_TRUE(RenameFile(Folder + RequestName, R + "_cnf"));
      Request = Read(R + "_cnf");
      TStringList{}.SaveToFile(R + "_ind");
      int Fd = ::open((R + "_ind").c_str(), O_WRONLY);
      EXPECT_EQ(::write(Fd, Response.data(), Response.size()), static_cast<ssize_t>(Response.size()));
      ::close(Fd);
      ASSERT_TRUE(RenameFile(R + "_ind", R + "_rsp"));
      DeleteFile(R + "_cnf");
    }
  });
  RunClient(Body);
  Server.join();

  EXPECT_THAT(RequestName, testing::MatchesRegex(ProgramFileName() + "_10-0-0-7_[0-9A-F]{5,}_REQ"));
  std::size_t End = Request.find("\r\n\r\n");
  ASSERT_NE(End, std::string::npos);
  std::string Head = Request.substr(0, End + 2);
  EXPECT_NE(Head.find("\r\nREMOTE_ADDR=10.0.0.7\r\n"), std::string::npos) << Head;
  EXPECT_NE(Head.find("CONTENT_LENGTH=5000\r\n"), std::string::npos) << Head;
  EXPECT_TRUE(Request.substr(End + 4) == Body) << "the body arrived changed";
  EXPECT_EQ(Read(Out), Response);
  EXPECT_TRUE(Files("_*_*").empty()) << "the client removed its response";
  EXPECT_TRUE(FileExists(Marker()));
}

// The console client writes its request under its final name, and a console
// server takes a request file as soon as its name appears: the name must
// not appear before the whole request is in the file.
TEST_F(ServerClient, AConsoleRequestIsCompleteWhenItsNameAppears) {
  ServerLimits().Reply = std::chrono::seconds(10); // should the server below fail
  std::string Body(5000, 'b');
  auto Request =
      std::make_unique<TStringList>(std::initializer_list<std::string>{"CONTENT_LENGTH=5000", "REQUEST_METHOD=POST"});
  std::string Seen, Response;
  mode_t Mode = 0;
  std::thread Server([&] {
    TFolderWatch Watch(Folder);
    for (int I = 0; I < 200 && Seen.empty(); ++I) {
      auto Found = Files("_*_req");
      if (Found.empty()) {
        Watch.Wait(std::chrono::milliseconds(50));
        continue;
      }
      Seen = Read(Folder + Found.front());
      struct stat St {};
      ::stat((Folder + Found.front()).c_str(), &St);
      Mode = St.st_mode & 0777;
      std::string R = Folder + Found.front().substr(0, Found.front().size() - 4);
      TStringList{"answer"}.SaveToFile(R + "_rsp");
      DeleteFile(ServerBaseName() + "S");
    }
  });
  // A body that comes in slowly, as from a phone.
  struct TSlowStream : TMemoryStream {
    std::int64_t Read(void *Buffer, std::int64_t Count) override {
      Sleep(std::chrono::milliseconds(10));
      return TMemoryStream::Read(Buffer, Count);
    }
  };
  auto Input = std::make_unique<TSlowStream>();
  Input->WriteString(Body);
  Input->SetPosition(0);
  EXPECT_THROW(ForwardToServerConsole(std::move(Input), std::make_unique<TSinkStream>(Response), std::move(Request)),
               TProcessEnded);
  Server.join();
  const std::string Whole = "CONTENT_LENGTH=5000\r\nREQUEST_METHOD=POST\r\n\r\n" + Body;
  EXPECT_EQ(Seen.size(), Whole.size());
  EXPECT_TRUE(Seen == Whole);
  EXPECT_EQ(Mode, 0600u);
  EXPECT_EQ(Response, "answer\r\n");
}

// One request shows as two files while it is served (_cnf and _ind): the
// limit counts requests, not files. A request counts while someone holds
// one of its files (its client, or the server serving it); those of
// clients that died hold nothing, and go. A client that is refused, or
// waits in vain, answers with the busy card and leaves the server's
// marker and the others' requests alone.
TEST_F(ServerClient, TheClientAfterTheMostRequestsThatMayWaitIsRefused) {
  ServerLimits().Reply = std::chrono::milliseconds(300); // nobody answers
  const std::string Log = testing::TempDir() + ProgramFileName() + ".Log";
  const std::string Busy = "Status: 200 OK\r\ncontent-type: text/html\r\n\r\n<html><body>Unhandled Exception: "
                           "Servidor ocupado. Tente novamente em alguns instantes.</body></html>\r\n";
  struct {
    int Waiting;
    bool Held, Refused;
  } Cases[] = {{19, true, false}, {20, true, true}, {20, false, false}};
  for (const auto &C : Cases) {
    SCOPED_TRACE(std::to_string(C.Waiting) + (C.Held ? " waiting" : " left by dead clients"));
    Touch(std::chrono::seconds(1), std::to_string(::getpid()));
    std::vector<int> Holds;
    for (int I = 0; I < C.Waiting; ++I) {
      std::string R = ServerBaseName() + "10-0-0-9_" + std::to_string(10000 + I);
      TStringList{}.SaveToFile(R + (I == 0 ? "_cnf" : "_REQ"));
      if (I == 0)
        TStringList{}.SaveToFile(R + "_ind");
      if (!C.Held)
        continue;
      Holds.push_back(::open((R + (I == 0 ? "_cnf" : "_REQ")).c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_EQ(::flock(Holds.back(), LOCK_SH), 0);
    }
    DeleteFile(Log);
    RunClient("");
    const std::string Logged = Read(Log);
    EXPECT_EQ(Logged.find("Server mode - Too many clients") != std::string::npos, C.Refused) << Logged;
    EXPECT_EQ(Logged.find("Server mode - no response within") != std::string::npos, !C.Refused) << Logged;
    EXPECT_EQ(Read(Out), Busy);
    EXPECT_TRUE(FileExists(Marker()));
    EXPECT_EQ(Files("_10-0-0-9_*").size(), C.Held ? C.Waiting + 1u : 0u);
    EXPECT_TRUE(Files("_10-0-0-7_*").empty()) << "the client removed its own request";
    for (int Fd : Holds)
      ::close(Fd);
    for (const std::string &Name : Files("_*"))
      DeleteFile(Folder + Name);
  }
}

// A request lives as long as its client: a client's request stays however
// old its file is, and goes at the first sweep once the client is gone,
// killed as a web server's time limit kills it.
TEST_F(ServerClient, ARequestGoesWithItsClientNotWithItsAge) {
  int Gate[2];
  ASSERT_EQ(::pipe(Gate), 0);
  pid_t Client = ::fork();
  if (Client == 0) {
    ::close(Gate[1]);
    TStringList Request{"QUERY_STRING=parametros=ana;segredo"};
    auto [R, Held] = WriteRequestFile(ServerBaseName() + "10-0-0-7_", Request, nullptr);
    char Byte;
    [[maybe_unused]] const auto Got = ::read(Gate[0], &Byte, 1); // waits, as a client waits for its response
    ::_exit(0);
  }
  ::close(Gate[0]);
  std::vector<std::string> Written;
  for (int I = 0; I < 200 && (Written = Files("_10-0-0-7_*_REQ")).empty(); ++I)
    Sleep(std::chrono::milliseconds(10));
  ASSERT_EQ(Written.size(), 1u);
  ASSERT_TRUE(FileSetDate(Folder + Written.front(), TClock::now() - std::chrono::hours(1)));

  EXPECT_EQ(SweepDeadRequests(), 1);
  EXPECT_EQ(Files("_10-0-0-7_*").size(), 1u) << "a live client's request stays, whatever its date";

  ::kill(Client, SIGKILL);
  ::waitpid(Client, nullptr, 0);
  ::close(Gate[1]);
  EXPECT_EQ(SweepDeadRequests(), 0);
  EXPECT_TRUE(Files("_10-0-0-7_*").empty()) << "a killed client's request goes at the next sweep";
}

// Passwords and mail go through the work folder: a client does not write
// into one that others may enter.
TEST_F(ServerClient, AWorkFolderOthersMayEnterGetsNoRequest) {
  ASSERT_EQ(::chmod(Folder.c_str(), 0755), 0);
  RunClient("");
  EXPECT_NE(Read(testing::TempDir() + ProgramFileName() + ".Log").find("is not private"), std::string::npos);
  EXPECT_TRUE(Files("_*_*").empty());
}

} // namespace
} // namespace tarvo::test
