// Multipart uploads: the parser on bodies held in memory, and the engine's
// temporary files in a request run in-process.
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>

#include <sys/stat.h>
#include <unistd.h>

#include "engine/HFileUp.h"
#include "tests/engine/EngineKit.h"

namespace tarvo::test {
namespace {

using namespace std::chrono_literals;

/// A body read in pieces of at most Step bytes; -1 once it is all read.
struct TBodyReader {
  std::string Body;
  std::int64_t Step = 1 << 30;
  std::size_t At = 0;
  std::int64_t LargestAsk = 0;
  int Reads = 0;

  std::int64_t operator()(void *Buffer, std::int64_t Count) {
    LargestAsk = std::max(LargestAsk, Count);
    ++Reads;
    if (At >= Body.size())
      return -1;
    const auto N = std::min<std::int64_t>({Count, Step, static_cast<std::int64_t>(Body.size() - At)});
    std::memcpy(Buffer, Body.data() + At, static_cast<std::size_t>(N));
    At += static_cast<std::size_t>(N);
    return N;
  }
};

/// A memory stream that records that it was freed.
class TTrackedStream : public TMemoryStream {
public:
  TTrackedStream(std::string &Kept, int &Freed) : FKept(Kept), FFreed(Freed) {}
  ~TTrackedStream() override {
    FKept = Data();
    ++FFreed;
  }

private:
  std::string &FKept;
  int &FFreed;
};

/// One ReadMultipart over Body with a handler that keeps each file in
/// memory under its field name.
struct TParse {
  TStringList Fields;
  std::map<std::string, std::string> Files;
  std::vector<std::vector<std::string>> Infos; ///< ContentInfo of each file part
  int Freed = 0;
  bool Result = false;
  TBodyReader Reader;
  std::function<void(TStringList &, TStream *&, bool &, bool &)> Handler;

  explicit TParse(std::string Body, std::int64_t Step = 1 << 30) {
    Fields.SetSorted(true);
    Reader.Body = std::move(Body);
    Reader.Step = Step;
  }
  TParse &Run(std::int64_t Length = -1) {
    TVelkorFileUpload Upload(nullptr);
    Upload.SetOnUploadPrepareFile([this](TObject *, TStringList &Info, TStream *&Out, bool &Free, bool &Cancel) {
      Infos.push_back(Info.Lines());
      if (Handler)
        return Handler(Info, Out, Free, Cancel);
      Out = new TTrackedStream(Files[Info.Values("name")], Freed);
      Free = true;
    });
    auto Read = [this](void *B, std::int64_t N) { return Reader(B, N); };
    Result = Upload.ReadMultipart(Read, Length < 0 ? static_cast<std::int64_t>(Reader.Body.size()) : Length, Fields);
    return *this;
  }
  std::string Field(const std::string &Name) const { return Fields.Values(Name); }
};

std::string Part(const std::string &Boundary, const std::string &Headers, const std::string &Content) {
  return "--" + Boundary + "\r\n" + Headers + "\r\n\r\n" + Content + "\r\n";
}
std::string TextPart(const std::string &Boundary, const std::string &Name, const std::string &Value) {
  return Part(Boundary, "Content-Disposition: form-data; name=\"" + Name + "\"", Value);
}
std::string FilePart(const std::string &Boundary, const std::string &Name, const std::string &File,
                     const std::string &Content) {
  return Part(Boundary,
              "Content-Disposition: form-data; name=\"" + Name + "\"; filename=\"" + File +
                  "\"\r\nContent-Type: application/octet-stream",
              Content);
}
std::string Close(const std::string &Boundary) {
  return "--" + Boundary + "--\r\n";
}

const std::string B = "----------------------------a6f0c2b54e1d8f37";

TEST(Multipart, FormsBecomeFieldsAndFiles) {
  struct Case {
    const char *What;
    std::string Body;
    std::vector<std::string> Fields; ///< every line of the field list, in its order
    std::map<std::string, std::string> Files = {};
  } Cases[] = {
      {"two text fields", TextPart(B, "a", "1") + TextPart(B, "b", "two words") + Close(B), {"a=1", "b=two words"}},
      {"one name twice, values joined in order",
       TextPart(B, "a", "first") + TextPart(B, "a", "second") + Close(B),
       {"a=first\r\nsecond"}},
      {"a file chosen",
       TextPart(B, "x", "1") + FilePart(B, "up", "C:\\docs\\a.txt", "line 1\r\nline 2\r\n") + Close(B),
       {"up=C:\\docs\\a.txt", "x=1"},
       {{"up", "line 1\r\nline 2\r\n"}}},
      {"no file chosen: an ordinary field",
       FilePart(B, "up", "", "") + TextPart(B, "x", "1") + Close(B),
       {"up=", "x=1"}},
      {"an empty file", FilePart(B, "up", "e.bin", "") + Close(B), {"up=e.bin"}, {{"up", ""}}},
      {"content with line ends and dashes kept whole",
       TextPart(B, "t", "\r\n--" + B.substr(0, 10) + "\r\n\r\n") + Close(B),
       {"t=\r\n--" + B.substr(0, 10) + "\r\n\r\n"}},
      {"separators inside quotes are data", TextPart(B, "a;b:c=d", "v") + Close(B), {"a;b:c=d=v"}},
      {"line ends of a single LF",
       "--q\nContent-Disposition: form-data; name=a\n\nA\n--q\nContent-Disposition: "
       "form-data; name=b\n\nB\n--q--\n",
       {"a=A", "b=B"}},
      {"what follows the closing boundary is ignored",
       TextPart(B, "a", "1") + Close(B) + TextPart(B, "late", "x") + Close(B),
       {"a=1"}},
      {"a part without a name adds nothing",
       Part(B, "Content-Disposition: form-data", "lost") + TextPart(B, "a", "1") + Close(B),
       {"a=1"}},
      {"a body that ends before its closing boundary",
       TextPart(B, "a", "1") + "--" + B + "\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\ncut",
       {"a=1"}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    TParse P(C.Body);
    P.Run();
    EXPECT_TRUE(P.Result);
    EXPECT_EQ(P.Fields.Lines(), C.Fields);
    EXPECT_EQ(P.Files, C.Files);
    EXPECT_EQ(P.Freed, static_cast<int>(C.Files.size()));
  }
}

TEST(Multipart, HeaderBlockBecomesContentInfo) {
  TParse P(Part(B,
                "Content-Disposition: form-data; name=up; filename=\"C:\\a.txt\"\r\n"
                "Content-Type: text/plain",
                "x") +
           Close(B));
  P.Run();
  ASSERT_EQ(P.Infos.size(), 1u);
  EXPECT_EQ(P.Infos[0], (std::vector<std::string>{"Content-Disposition=form-data", "name=up", "filename=C:\\a.txt",
                                                  "Content-Type=text/plain"}));
  EXPECT_EQ(P.Field("up"), "C:\\a.txt");
}

TEST(Multipart, BoundaryAtEveryOffsetAroundTheEndOfAFullWindow) {
  // The delimiter after a part is moved byte by byte across the last
  // length(Boundary) + 10 bytes of the first full window and past its end;
  // the content must come out whole every time, for boundaries short and
  // long, as a file and as a text field, in the body's last window and in a
  // full one.
  for (const std::string &Bound :
       {std::string("x"), std::string("ab"), std::string("--xyz"), "--" + B, "--" + std::string(70, 'k')}) {
    const std::string Head = Bound + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f.bin\"\r\n\r\n";
    const std::string TextHead = Bound + "\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n";
    const int L = static_cast<int>(Bound.size());
    for (int Delimiter = TUploadBuffer::Size - L - 16; Delimiter <= TUploadBuffer::Size + 4; ++Delimiter) {
      for (const auto &[AsFile, Last] : {std::pair{true, true}, {true, false}, {false, true}, {false, false}}) {
        SCOPED_TRACE(Bound + (AsFile ? " file" : " text") + (Last ? " last" : " before another part") +
                     ", delimiter at " + std::to_string(Delimiter));
        // The header block is consumed before the window is filled again,
        // so the content starts at the front of the next full window. Its
        // bytes differ from the boundary's, and it ends in a CR of its own.
        const std::string &H = AsFile ? Head : TextHead;
        std::string Content(static_cast<std::size_t>(Delimiter), '.');
        for (std::size_t I = 0; I < Content.size(); I += 97)
          Content[I] = static_cast<char>('A' + I % 26);
        Content.back() = '\r';
        const std::string Next =
            Last ? ""
                 : Bound + "\r\nContent-Disposition: form-data; name=\"g\"\r\n\r\n" + std::string(50, 'g') + "\r\n";
        TParse P(H + Content + "\r\n" + Next + Bound + "--\r\n", 1000);
        P.Run();
        const std::string Got = AsFile ? P.Files["f"] : P.Field("f");
        ASSERT_EQ(Got.size(), Content.size());
        ASSERT_EQ(Got, Content);
        ASSERT_EQ(P.Field("g"), Last ? "" : std::string(50, 'g'));
      }
    }
  }
}

TEST(Multipart, LongTextFieldIsOneValue) {
  std::string Long;
  for (int I = 0; Long.size() < 70000; ++I)
    Long += "word" + std::to_string(I) + (I % 9 ? " " : "\r\n");
  TParse P(TextPart(B, "long", Long) + TextPart(B, "after", "1") + Close(B));
  P.Run();
  EXPECT_EQ(P.Field("long"), Long);
  EXPECT_EQ(P.Field("after"), "1");
}

TEST(Multipart, ReadsAreBoundedAndSplitAnywhere) {
  // However the reader cuts the body, the result is the same, and no read
  // asks for more than 4096 bytes.
  const std::string File(40000, 'z');
  const std::string Body =
      TextPart(B, "a", "1") + FilePart(B, "up", "z.bin", File) + TextPart(B, "b", std::string(20000, 'y')) + Close(B);
  for (std::int64_t Step : {1, 7, 1032, 4096, 1 << 20}) {
    SCOPED_TRACE(Step);
    TParse P(Body, Step);
    P.Run();
    EXPECT_EQ(P.Files["up"], File);
    EXPECT_EQ(P.Field("a"), "1");
    EXPECT_EQ(P.Field("b"), std::string(20000, 'y'));
    EXPECT_LE(P.Reader.LargestAsk, TUploadBuffer::ReadStep);
  }
}

TEST(Multipart, ContentLengthBoundsWhatIsRead) {
  // Bytes past the announced length are never asked for.
  const std::string Body = TextPart(B, "a", "1") + Close(B);
  TParse P(Body + "trailing bytes of another request");
  P.Run(static_cast<std::int64_t>(Body.size()));
  EXPECT_EQ(P.Field("a"), "1");
  EXPECT_EQ(P.Reader.At, Body.size());
}

TEST(Multipart, ReaderThatStopsDeliveringEndsTheBody) {
  // A reader that has nothing more to give (0, never a failure) ends the
  // parse after the upload's input timeout, with what had arrived.
  const std::string Body = TextPart(B, "a", "1") + "--" + B + "\r\nContent-Disp";
  std::size_t At = 0;
  auto Stalling = [&](void *Buffer, std::int64_t Count) -> std::int64_t {
    const auto N = std::min<std::int64_t>(Count, static_cast<std::int64_t>(Body.size() - At));
    std::memcpy(Buffer, Body.data() + At, static_cast<std::size_t>(N));
    At += static_cast<std::size_t>(N);
    return N;
  };
  TStringList Fields;
  TVelkorFileUpload Upload(nullptr);
  Upload.SetInputTimeout(50ms);
  const auto Start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Upload.ReadMultipart(Stalling, 100000, Fields));
  EXPECT_LT(std::chrono::steady_clock::now() - Start, 5s);
  EXPECT_EQ(Fields.Values("a"), "1");
}

TEST(Multipart, MalformedBodiesRaiseAndFreeTheirStreams) {
  const std::string Filler(40000, 'f');
  struct Case {
    const char *What;
    std::string Body;
    std::string_view Message;
    std::vector<std::string> Fields = {}; ///< added before the failure
  } Cases[] = {
      {"no line end in the first window", std::string(20000, '-'), MsgNoBoundary},
      {"an empty body", "", MsgNoBoundary},
      {"an empty boundary line", "\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n\r\n", MsgNoBoundary},
      {"a boundary line longer than the window allows", std::string(2000, 'b') + "\r\n" + Filler, MsgNoBoundary},
      {"a part with no header line while the body goes on",
       TextPart(B, "a", "1") + FilePart(B, "up", "u.bin", Filler) + "--" + B + "\r\n\r\n" + Filler + "\r\n" + Close(B),
       MsgNoFieldInfo,
       {"a=1", "up=u.bin"}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    TParse P(C.Body);
    try {
      P.Run();
      ADD_FAILURE() << "no exception";
    } catch (const EFileUploadError &E) {
      EXPECT_EQ(E.what(), std::string(C.Message));
    }
    EXPECT_EQ(P.Fields.Lines(), C.Fields);
    EXPECT_EQ(P.Freed, static_cast<int>(P.Infos.size()));
  }

  // A header block in the middle of a file's bytes that fails: the open
  // stream is freed on the way out.
  TParse Open(FilePart(B, "up", "u.bin", "") + "--" + B + "\r\n\r\n" + Filler);
  Open.Handler = [&Open](TStringList &, TStream *&Out, bool &Free, bool &) {
    Out = new TTrackedStream(Open.Files["up"], Open.Freed);
    Free = true;
    throw std::runtime_error("handler failed");
  };
  EXPECT_THROW(Open.Run(), std::runtime_error);
  EXPECT_EQ(Open.Freed, 1);
}

TEST(Multipart, HandlerCancelsOrSkipsTheBytes) {
  const std::string Body = TextPart(B, "a", "1") + FilePart(B, "up", "u.bin", "secret") + TextPart(B, "b", "2") +
                           FilePart(B, "up2", "v.bin", "more") + Close(B);
  struct Case {
    const char *What;
    bool Cancel;
    bool GiveStream;
    bool Result;
    std::vector<std::string> Fields;
    int Freed;
  } Cases[] = {
      {"cancel at the first file: fields so far stay", true, true, false, {"a=1"}, 1},
      {"cancel without a stream", true, false, false, {"a=1"}, 0},
      {"no stream: the bytes are skipped, the names stay",
       false,
       false,
       true,
       {"a=1", "b=2", "up2=v.bin", "up=u.bin"},
       0},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    TParse P(Body);
    std::string Kept;
    P.Handler = [&](TStringList &, TStream *&Out, bool &Free, bool &Cancel) {
      EXPECT_FALSE(Free);
      EXPECT_FALSE(Cancel);
      if (C.GiveStream) {
        Out = new TTrackedStream(Kept, P.Freed);
        Free = true;
      }
      Cancel = C.Cancel;
    };
    P.Run();
    EXPECT_EQ(P.Result, C.Result);
    EXPECT_EQ(P.Fields.Lines(), C.Fields);
    EXPECT_EQ(P.Freed, C.Freed);
    EXPECT_EQ(Kept, "");
  }

  // A stream the handler keeps (FreeOutStream false) gets the bytes and
  // outlives the upload.
  TParse Own(Body);
  TMemoryStream Mine;
  Own.Handler = [&](TStringList &, TStream *&Out, bool &, bool &) { Out = &Mine; };
  Own.Run();
  EXPECT_EQ(Mine.Data(), "secretmore");
}

// ---------------------------------------------------------------- through the engine

class UploadEngineTest : public EngineTest {
protected:
  void TearDown() override {
    SetUploadNumberDraw(nullptr);
    EngineTest::TearDown();
  }
  std::vector<std::string> Vars(const std::string &Body) const {
    return {"REQUEST_METHOD=POST", "CONTENT_TYPE=multipart/form-data; boundary=" + B,
            "CONTENT_LENGTH=" + std::to_string(Body.size()), "QUERY_STRING=q=1"};
  }
  std::vector<std::string> FilesIn(const std::string &Folder) const {
    std::vector<std::string> Names;
    if (std::filesystem::exists(Folder))
      for (const auto &E : std::filesystem::directory_iterator(Folder))
        Names.push_back(E.path().filename().string());
    std::sort(Names.begin(), Names.end());
    return Names;
  }
  static std::string Slurp(const std::string &Path) {
    std::ifstream In(Path, std::ios::binary);
    return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
  }
};

TEST_F(UploadEngineTest, FilesGoToPrivateTemporaryFilesGoneWithTheRequest) {
  Engine->AllowedMethods().SetPut(true);
  const std::string Temp = Scratch + "/up";
  Engine->SetTempDir(Temp);
  const std::string Body =
      TextPart(B, "a", "1") + FilePart(B, "up", "a.txt", "one") + FilePart(B, "up", "b.txt", "two") + Close(B);
  std::vector<std::string> Paths, Types, Contents;
  std::vector<unsigned> Modes;
  std::string Up, Q;
  Serve(
      Vars(Body),
      [&] {
        Up = FormVariable("up");
        Q = FormVariable("q");
        Types = TextToStringList(FormVariable("up_CONTENT_TYPE"))->Lines();
        const auto Files = TextToStringList(FormVariable("up_FILENAME"));
        for (const std::string &P : Files->Lines()) {
          Paths.push_back(P);
          Contents.push_back(Slurp(P));
          struct stat St {};
          ::lstat(P.c_str(), &St);
          Modes.push_back(St.st_mode & 07777);
        }
      },
      Body);
  EXPECT_EQ(Up, "a.txt\r\nb.txt");
  EXPECT_EQ(Q, "1");
  ASSERT_EQ(Paths.size(), 2u);
  for (const std::string &P : Paths) {
    EXPECT_EQ(ExtractFilePath(P), Temp + "/");
    EXPECT_TRUE(ExtractFileName(P).starts_with("zn") && P.ends_with(".tmp")) << P;
  }
  EXPECT_EQ(Contents, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(Types, (std::vector<std::string>{"application/octet-stream", "application/octet-stream"}));
  EXPECT_EQ(Modes, (std::vector<unsigned>{0600, 0600}));
  EXPECT_EQ(FilesIn(Temp), std::vector<std::string>{}); // deleted when the request finished
}

TEST_F(UploadEngineTest, TemporaryNamesNeverReuseAFileOrFollowALink) {
  // Someone who can write to the folder lays a link to a file of theirs and
  // a file of their own at the names the upload will draw first.
  Engine->AllowedMethods().SetPut(true);
  const std::string Temp = Scratch + "/up";
  std::filesystem::create_directory(Temp);
  Engine->SetTempDir(Temp);
  const std::string Victim = Scratch + "/victim";
  { std::ofstream(Victim) << "precious"; }
  std::filesystem::create_symlink(Victim, Temp + "/zn11.tmp");
  std::filesystem::create_symlink(Scratch + "/absent", Temp + "/zn12.tmp"); // a dangling link
  { std::ofstream(Temp + "/zn13.tmp") << "planted"; }
  int Next = 11;
  SetUploadNumberDraw([&Next] { return Next++; });

  const std::string Body = FilePart(B, "up", "a.txt", "uploaded") + Close(B);
  std::string Path;
  Serve(
      Vars(Body), [&] { Path = FormVariable("up_FILENAME"); }, Body);
  EXPECT_EQ(Path, Temp + "/zn14.tmp");
  EXPECT_EQ(Slurp(Victim), "precious");
  EXPECT_FALSE(std::filesystem::exists(Scratch + "/absent"));
  EXPECT_EQ(Slurp(Temp + "/zn13.tmp"), "planted");
  EXPECT_EQ(FilesIn(Temp), (std::vector<std::string>{"zn11.tmp", "zn12.tmp", "zn13.tmp"}));
}

TEST_F(UploadEngineTest, TempDirIsRelativeToTheProgramFolderAndMadeOwnerOnly) {
  Engine->AllowedMethods().SetPut(true);
  const std::string Name = "upload-test-" + std::to_string(::getpid());
  Engine->SetTempDir(Name);
  const std::string Body = FilePart(B, "up", "a.txt", "x") + Close(B);
  std::string Path;
  Serve(
      Vars(Body), [&] { Path = FormVariable("up_FILENAME"); }, Body);
  const std::string Folder = ProgramFolder() + Name + "/";
  const auto Mode = std::filesystem::status(Folder).permissions();
  std::filesystem::remove(ExcludeTrailingPathDelimiter(Folder)); // made for the upload, empty again now
  EXPECT_EQ(ExtractFilePath(Path), Folder);
  EXPECT_EQ(Mode, std::filesystem::perms::owner_all);
}

TEST_F(UploadEngineTest, OwnHandlerAndFailuresThroughTheEngine) {
  Engine->AllowedMethods().SetPut(true);
  Engine->SetTempDir(Scratch + "/up");
  const std::string Body = FilePart(B, "up", "a.txt", "mine") + Close(B);

  // The application's handler replaces the temporary file.
  std::string Kept;
  int Freed = 0;
  Engine->SetOnUploadPrepareFile([&](TObject *Sender, TStringList &, TStream *&Out, bool &Free, bool &) {
    EXPECT_NE(dynamic_cast<TVelkorFileUpload *>(Sender), nullptr);
    Out = new TTrackedStream(Kept, Freed);
    Free = true;
  });
  std::string Names;
  Serve(
      Vars(Body), [&] { Names = Engine->FormVariableList()->Text(); }, Body);
  EXPECT_EQ(Names, "q=1\r\nup=a.txt\r\n");
  EXPECT_EQ(Kept, "mine");
  EXPECT_EQ(Freed, 1);
  EXPECT_FALSE(std::filesystem::exists(Scratch + "/up"));

  // A malformed body is the error page, the handler does not run.
  Engine->SetOnUploadPrepareFile(nullptr);
  bool Ran = false;
  const std::string Bad = std::string(100, '-');
  TResponse R = Serve(
      Vars(Bad), [&] { Ran = true; }, Bad);
  EXPECT_FALSE(Ran);
  EXPECT_EQ(R.Body(), "<html><body>Unhandled Exception: Fileupload: No boundary</body></html>\r\n");
}

TEST_F(UploadEngineTest, ABodyInMemoryShorterThanAnnouncedIsNotWaitedFor) {
  // A body handed over in memory (or in a file) cannot grow: an announced
  // length beyond it, small or large, must not make the parse wait for it.
  Engine->AllowedMethods().SetPut(true);
  Engine->SetTempDir(Scratch + "/up");
  const std::string Body = TextPart(B, "a", "1") + FilePart(B, "up", "a.txt", "x") + Close(B);
  for (const std::string Announced : {"900", "100000"}) {
    SCOPED_TRACE(Announced);
    auto V = Vars(Body);
    V[2] = "CONTENT_LENGTH=" + Announced;
    std::string A, Up;
    const auto Start = std::chrono::steady_clock::now();
    Serve(
        V,
        [&] {
          A = FormVariable("a");
          Up = FormVariable("up");
        },
        Body);
    EXPECT_LT(std::chrono::steady_clock::now() - Start, 5s);
    EXPECT_EQ(A, "1");
    EXPECT_EQ(Up, "a.txt");
  }
}

TEST_F(UploadEngineTest, AFailedUploadInACgiProcessLeavesNoFile) {
  // A CGI process answers an error at once and ends there, without the
  // usual end of the request: the file stored before the failure must go
  // all the same.
  Engine->Cgi = true;
  Engine->AllowedMethods().SetPut(true);
  const std::string Temp = Scratch + "/up";
  Engine->SetTempDir(Temp);
  const std::string Filler(40000, 'g');
  const std::string Body = FilePart(B, "up", "a.txt", std::string(20000, 'f')) + "--" + B + "\r\n\r\n" + Filler;
  TResponse R;
  EXPECT_THROW(R = Run(Vars(Body), Body), TProcessEnded);
  EXPECT_EQ(ProcessEnds, 1);
  EXPECT_EQ(FilesIn(Temp), std::vector<std::string>{});
}

TEST_F(UploadEngineTest, AProcessKilledMidRequestTakesItsUploadsWithIt) {
  // A web server whose client went away ends its CGI with SIGTERM; a
  // response written to a closed pipe ends it with SIGPIPE. Either comes
  // before the end of the request, where the files would be deleted.
  Engine->AllowedMethods().SetPut(true);
  const std::string Temp = Scratch + "/up";
  Engine->SetTempDir(Temp);
  const std::string Body = FilePart(B, "up", "a.txt", "x") + FilePart(B, "up2", "b.txt", "y") + Close(B);
  for (int Signal : {SIGTERM, SIGPIPE}) {
    SCOPED_TRACE(Signal);
    EXPECT_EXIT(
        {
          Serve(
              Vars(Body),
              [Signal] {
                if (FormVariable("up_FILENAME").empty() || FormVariable("up2_FILENAME").empty())
                  std::_Exit(3);
                ::raise(Signal);
              },
              Body);
          std::_Exit(4);
        },
        ::testing::KilledBySignal(Signal), "");
    EXPECT_EQ(FilesIn(Temp), std::vector<std::string>{});
  }
}

} // namespace
} // namespace tarvo::test
