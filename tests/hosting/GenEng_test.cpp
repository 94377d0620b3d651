/*
 * Runs TGeneralHttpEngine inside the test process and checks which adapter it creates, when a
 * request starts and how the process end is reached. Settings made on the general engine have to
 * arrive at its adapter, and CopySettings has to carry them to an engine given to it. TProbeModule
 * stands for an application and logs its creation and request handlers, so that their order can be
 * compared. Requests run on in-memory streams, except in the last test, where RunProgram opens the
 * real descriptors, redirected for that time.
 */
#include "hosting/GenEng.h"

#include <fcntl.h>
#include <unistd.h>

#include "HostingFixture.h"
#include "hosting/CGIMain.h"

namespace tarvo::test {
namespace {

using GeneralEngine = HostingTest;

/// A data module as an application builds one: the engine component, a
/// creation handler that changes a setting, and a request handler.
class TProbeModule : public TDataModule {
public:
  // Http is created with the module as its owner, which frees it. The creation handler runs after
  // this constructor, and the request starts only after that handler, so what it sets still counts
  // for the response.
  TProbeModule(TComponent *AOwner, std::vector<std::string> &Log)
      : TDataModule(AOwner), Http(new TGeneralHttpEngine(this)), FLog(Log) {
    OnCreate = [this](TObject *Sender) {
      FLog.push_back(Sender == this ? "create" : "create from elsewhere");
      Http->SetAutoContentType("text/x-set-on-create");
      if (StopAutoTerminate)
        Http->SetCGIAutoTerminate(false);
    };
    Http->SetOnExecRequest([this](TObject *) {
      FLog.push_back("exec q=" + FormVariable("q"));
      WriteOutput("page");
    });
  }

  TGeneralHttpEngine *Http;
  // Static because the creation handler reads it while the module is being made, before a caller
  // has an object to set it on. A test therefore sets it first, and SetUp clears it for the next
  // one.
  static inline bool StopAutoTerminate = false;

private:
  std::vector<std::string> &FLog;
};

class GeneralEngineRequest : public HostingTest {
protected:
  void SetUp() override {
    HostingTest::SetUp();
    SetEnv("QUERY_STRING", "q=1");
    StandardInput = std::make_unique<TMemoryStream>();
    // Out is filled when the stream is freed, not while it is written, so a test may read it only
    // after the engine has let the stream go.
    StandardOutput = std::make_unique<TSinkStream>(Out);
    TProbeModule::StopAutoTerminate = false;
  }
  std::string Out;
  std::vector<std::string> Log;
};

TEST_F(GeneralEngine, CreatesTheStandardAdapterWhichBecomesCurrent) {
  TGeneralHttpEngine G(nullptr);
  ASSERT_NE(G.Adapter(), nullptr);
  EXPECT_NE(dynamic_cast<TCGIStdEngine *>(G.Adapter()), nullptr);
  EXPECT_EQ(CurrentEngine(), G.Adapter());
  EXPECT_TRUE(G.CGIAutoTerminate());
  G.SetCGIAutoTerminate(false);
  EXPECT_FALSE(G.Adapter()->CGIAutoTerminate());
}

TEST_F(GeneralEngine, EndingARequestFromTheModuleReachesTheAdapter) {
  TGeneralHttpEngine G(nullptr);
  // With the adapter current the call passes through to it and ends the process with code 0.
  // Below, with G itself current, the call returns and nothing ends.
  EXPECT_THROW(G.EndRequest(), TProcessEnded);
  EXPECT_EQ(Ended, 0);
  Ended.reset();
  SetCurrentEngine(&G);
  EXPECT_NO_THROW(G.EndRequest());
  EXPECT_FALSE(Ended.has_value());
  SetCurrentEngine(G.Adapter());
}

TEST_F(GeneralEngine, HostingFormsThisBuildLacksAreRefused) {
  const std::string Profile = testing::TempDir() + "tarvo_gen_profile.ini";
  TStringList{"[CGI]"}.SaveToFile(Profile);
  // SERVER_SOFTWARE still names Apache here, so the refusal shows that the Windows CGI signs
  // decide before it.
  SetEnv("CGI_VERSION", "CGI/1.3a (Win)");
  SetCommandLine({"prog", Profile});
  EXPECT_THROW(TGeneralHttpEngine G(nullptr), ENotBuilt);
  DeleteFile(Profile);

  SetEnv("CGI_VERSION", std::nullopt);
  SetEnv("SERVER_SOFTWARE", std::nullopt);
  SetCommandLine({"prog"});
  EXPECT_THROW(TGeneralHttpEngine G(nullptr), ENotBuilt);
}

TEST_F(GeneralEngineRequest, TheModulesCreationHandlerRunsFirstThenTheRequestThenTheProcessEnds) {
  // The request runs inside CreateDataModule and ends the process there, so no module is returned.
  EXPECT_THROW(CreateDataModule<TProbeModule>(nullptr, Log), TProcessEnded);
  EXPECT_EQ(Log, (std::vector<std::string>{"create", "exec q=1"}));
  EXPECT_EQ(Ended, 0);
  EXPECT_EQ(Out, "Status: 200 OK\r\ncontent-type: text/x-set-on-create\r\ncontent-length: 4\r\n"
                 "Connection: Keep-Alive\r\n\r\npage");
}

TEST_F(GeneralEngineRequest, WithoutAutoTerminateTheProcessGoesOn) {
  TProbeModule::StopAutoTerminate = true;
  auto Module = CreateDataModule<TProbeModule>(nullptr, Log);
  EXPECT_EQ(Log, (std::vector<std::string>{"create", "exec q=1"}));
  EXPECT_FALSE(Ended.has_value());
  EXPECT_FALSE(Module->Http->Adapter()->CGIAutoTerminate());
  EXPECT_TRUE(Out.ends_with("\r\n\r\npage")) << Out;
}

TEST_F(GeneralEngineRequest, WithoutADataModuleOwnerTheRequestStartsWhenLoaded) {
  TComponent Owner(nullptr);
  auto *G = new TGeneralHttpEngine(&Owner);
  // The default would end the process inside LoadedTree, and the exception would fail the test.
  G->SetCGIAutoTerminate(false);
  G->SetOnExecRequest([this](TObject *) { Log.push_back("exec"); });
  G->LoadedTree();
  EXPECT_EQ(Log, std::vector<std::string>{"exec"});
}

TEST_F(GeneralEngine, CopySettingsCarriesEveryHandlerAndSetting) {
  TCGIStdEngine Target(nullptr); // not current: the source's adapter is
  TGeneralHttpEngine G(nullptr);
  int Calls = 0;
  auto Count = [&Calls](TObject *) { ++Calls; };
  G.SetOnExecRequest(Count);
  G.SetOnFirstExecRequest(Count);
  G.SetOnLastExecRequest(Count);
  G.SetOnPrepareRequest(Count);
  G.SetOnRequestError([&Calls](TObject *, const std::exception &) { ++Calls; });
  G.SetOnUploadPrepareFile([&Calls](TObject *, TStringList &, TStream *&, bool &, bool &) { ++Calls; });
  G.SetOnRemoveSessionObject([&Calls](TObject *, const std::string &, TObject *) { ++Calls; });
  G.SetDebugMode(DebugAlways);
  G.SetNoCache(true);
  G.SetAutoContentType("text/x-copied");
  G.SetAutoHttpHeader(false);
  G.SetAutoReadInput(false);
  G.SetAutoReadLimit(77);
  G.SetTrimFormValues(false);
  G.AllowedMethods().SetGet(false);
  G.AllowedMethods().SetPost(false);
  G.AllowedMethods().SetPut(true);
  G.SetCGIAutoTerminate(false);
  G.SetCGIMode(ServerThreadMode);
  G.CGISession().SetSessionName("Copied");
  G.CGISession().SetSessionType(sGlobal);
  G.CGISession().SetEncryptionKey("00112233445566778899AABBCCDDEEFF");
  G.CGISession().SetFileBased(false);
  G.CGISession().SetVisibility(ThisApplication);
  G.SetTempDir("/tmp/copied");
  // If Target were current, the setters above might have written to it directly, and the
  // comparisons would pass without a copy.
  ASSERT_NE(CurrentEngine(), &Target);

  G.CopySettings(Target);
  EXPECT_EQ(Target.DebugMode(), DebugAlways);
  EXPECT_TRUE(Target.NoCache());
  EXPECT_EQ(Target.AutoContentType(), "text/x-copied");
  EXPECT_FALSE(Target.AutoHttpHeader());
  EXPECT_FALSE(Target.AutoReadInput());
  EXPECT_EQ(Target.AutoReadLimit(), 77);
  EXPECT_FALSE(Target.TrimFormValues());
  EXPECT_FALSE(Target.AllowedMethods().Get());
  EXPECT_FALSE(Target.AllowedMethods().Post());
  EXPECT_TRUE(Target.AllowedMethods().Put());
  EXPECT_FALSE(Target.CGIAutoTerminate());
  EXPECT_EQ(Target.CGIMode(), ServerThreadMode);
  EXPECT_EQ(Target.CGISession().SessionName(), "Copied");
  EXPECT_EQ(Target.CGISession().SessionType(), sGlobal);
  EXPECT_EQ(Target.CGISession().EncryptionKey(), "00112233445566778899AABBCCDDEEFF");
  EXPECT_FALSE(Target.CGISession().FileBased());
  EXPECT_EQ(Target.CGISession().Visibility(), ThisApplication);
  EXPECT_EQ(Target.TempDir(), "/tmp/copied");

  TStringList Info;
  TStream *Stream = nullptr;
  bool Free = false, Cancel = false;
  // Each of the seven handlers is called once through Target, so one that was not carried over
  // keeps the count from reaching 7.
  Target.OnExecRequest()(&Target);
  Target.OnFirstExecRequest()(&Target);
  Target.OnLastExecRequest()(&Target);
  Target.OnPrepareRequest()(&Target);
  Target.OnRequestError()(&Target, std::runtime_error("x"));
  Target.OnUploadPrepareFile()(&Target, Info, Stream, Free, Cancel);
  Target.OnRemoveSessionObject()(&Target, "TObject", nullptr);
  EXPECT_EQ(Calls, 7);
}

/// Points a descriptor elsewhere for the length of a scope.
class TRedirectFd {
public:
  // The old descriptor is duplicated before dup2 replaces it, or there would be nothing to
  // restore. The mode 0600 matters only when Flags contain O_CREAT.
  TRedirectFd(int Fd, const std::string &Path, int Flags) : FFd(Fd), FSaved(::dup(Fd)) {
    int New = ::open(Path.c_str(), Flags, 0600);
    ::dup2(New, Fd);
    ::close(New);
  }
  ~TRedirectFd() {
    ::dup2(FSaved, FFd);
    ::close(FSaved);
  }

private:
  int FFd, FSaved;
};

TEST_F(GeneralEngine, ProgramEntryOpensStreamsTitlesThenServesInsideTheModulesCreation) {
  // Left empty so that RunProgram itself has to open both streams, on the descriptors redirected
  // below.
  StandardInput.reset();
  StandardOutput.reset();
  SetEnv("QUERY_STRING", "q=2");
  const std::string OutFile = testing::TempDir() + "tarvo_entry_out";
  std::vector<std::string> Log;
  // Stays -1 when the process end is thrown out of RunProgram, since the assignment is then not
  // reached.
  int Result = -1;
  {
    // Both descriptors are restored when this block ends, before the checks, whose messages would
    // otherwise land in OutFile.
    TRedirectFd In(STDIN_FILENO, "/dev/null", O_RDONLY);
    TRedirectFd Out(STDOUT_FILENO, OutFile, O_WRONLY | O_CREAT | O_TRUNC);
    try {
      Result = RunProgram("Entry probe", [&] {
        Log.push_back("module: title " + Application().Title() + ", streams " +
                      (StandardInput && StandardOutput ? "open" : "closed"));
        return CreateDataModule<TProbeModule>(nullptr, Log);
      });
    } catch (const TProcessEnded &) {
    }
  }
  EXPECT_EQ(Log, (std::vector<std::string>{"module: title Entry probe, streams open", "create", "exec q=2"}));
  EXPECT_EQ(Ended, 0);
  EXPECT_EQ(Result, -1) << "the program went on after its request";
  TFileStream Written(OutFile, fmOpenRead);
  std::string Bytes(static_cast<std::size_t>(Written.Size()), '\0');
  Written.ReadBuffer(Bytes.data(), Written.Size());
  EXPECT_EQ(Bytes, "Status: 200 OK\r\ncontent-type: text/x-set-on-create\r\ncontent-length: 4\r\n"
                   "Connection: Keep-Alive\r\n\r\npage");
  DeleteFile(OutFile);
}

} // namespace
} // namespace tarvo::test
