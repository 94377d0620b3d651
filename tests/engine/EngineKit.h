// A small in-process host for the request engine: an adapter that writes
// header lines the way a CGI does, streams that leave their bytes with the
// test after the engine has freed them, and a fixture that sends the log to
// a scratch folder and turns the end of the process into a value thrown
// through the engine.
#pragma once

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/HttpEng.h"
#include "platform/Application.h"

namespace tarvo::test {

/// What the process-end hook throws. Not a std::exception, so the engine's
/// guards let it pass as the real end of the process would.
struct TProcessEnded {
  int ExitCode;
};

/// Output stream whose bytes outlive it; counts the writes it got.
class TSinkStream : public TStream {
public:
  TSinkStream(std::string &Bytes, std::vector<std::int64_t> *Writes = nullptr) : FBytes(Bytes), FWrites(Writes) {}
  std::int64_t Read(void *, std::int64_t) override { return 0; }
  std::int64_t Write(const void *Buffer, std::int64_t Count) override {
    FBytes.append(static_cast<const char *>(Buffer), static_cast<std::size_t>(Count));
    if (FWrites)
      FWrites->push_back(Count);
    return Count;
  }
  std::int64_t Seek(std::int64_t, TSeekOrigin) override { return -1; }

private:
  std::string &FBytes;
  std::vector<std::int64_t> *FWrites;
};

/// Input like a pipe: delivers Data, then reads 0 (the end, or nothing yet);
/// once Failed is set every read fails. Not seekable, so the engine trusts
/// CONTENT_LENGTH for its size.
class TPipeInput : public TStream {
public:
  explicit TPipeInput(std::string Data, std::shared_ptr<std::atomic<bool>> Failed = nullptr)
      : FData(std::move(Data)), FFailed(std::move(Failed)) {}
  std::int64_t Read(void *Buffer, std::int64_t Count) override {
    if (FFailed && *FFailed)
      return -1;
    const auto N = std::min<std::int64_t>(Count, static_cast<std::int64_t>(FData.size() - FPos));
    std::memcpy(Buffer, FData.data() + FPos, static_cast<std::size_t>(N));
    FPos += static_cast<std::size_t>(N);
    LargestRead = std::max(LargestRead, Count);
    return N;
  }
  std::int64_t Write(const void *, std::int64_t) override { return 0; }
  std::int64_t Seek(std::int64_t, TSeekOrigin) override { return -1; }
  std::int64_t LargestRead = 0;

private:
  std::string FData;
  std::size_t FPos = 0;
  std::shared_ptr<std::atomic<bool>> FFailed;
};

/// Adapter that writes header lines as a CGI does and keeps a copy of each.
class TTestEngine : public THttpEngine {
public:
  using THttpEngine::THttpEngine;
  void SendHeaderLine(const std::string &Name, const std::string &Value) override {
    std::string Line = Value.empty() ? Name : Name + ": " + Value;
    Lines.push_back(Line);
    if (TStream *Out = Request().ClientOutput)
      Out->WriteString(Line + "\r\n");
  }
  void EndHeaders() override {
    Lines.push_back("");
    if (TStream *Out = Request().ClientOutput)
      Out->WriteString("\r\n");
  }
  std::string GetNativeVariable(const std::string &Name) override {
    NativeAsked.push_back(Name);
    return {};
  }
  bool IsCGIEngine() const override { return Cgi; }

  bool Cgi = false;
  std::vector<std::string> Lines;       ///< header lines, "" for the end of the block
  std::vector<std::string> NativeAsked; ///< names passed to GetNativeVariable
};

/// One request's result: everything the client got.
struct TResponse {
  std::string Raw;
  std::vector<std::string> Lines;
  std::vector<std::int64_t> Writes;
  /// The bytes after the first empty line.
  std::string Body() const {
    const auto P = Raw.find("\r\n\r\n");
    return P == std::string::npos ? std::string() : Raw.substr(P + 4);
  }
  bool HasLine(std::string_view Prefix) const {
    for (const auto &L : Lines)
      if (L.starts_with(Prefix))
        return true;
    return false;
  }
};

class EngineTest : public ::testing::Test {
protected:
  void SetUp() override {
    SetProgramForm(TProgramForm::Windowed);
    char Template[] = "/tmp/tarvo-engine-XXXXXX";
    ASSERT_NE(::mkdtemp(Template), nullptr);
    Scratch = Template;
    LogDir = Scratch + "/log";
    std::filesystem::create_directory(LogDir);
    ::setenv("CGI_LOG_DIR", LogDir.c_str(), 1);
    Application().OnEndProcess = [this](int Code) {
      ++ProcessEnds;
      throw TProcessEnded{Code};
    };
    Engine = std::make_unique<TTestEngine>(nullptr);
  }
  void TearDown() override {
    Engine.reset();
    Application().OnEndProcess = nullptr;
    ::unsetenv("CGI_LOG_DIR");
    std::filesystem::remove_all(Scratch);
  }

  /// Runs one request with the variables Vars and the body Input (a memory
  /// stream over Body when Input is not given).
  TResponse Run(std::vector<std::string> Vars, std::string Body = "", std::unique_ptr<TStream> Input = nullptr) {
    TResponse R;
    auto List = std::make_unique<TStringList>();
    for (auto &V : Vars)
      List->Add(V);
    if (!Input)
      Input = std::make_unique<TMemoryStream>(std::move(Body));
    Engine->Lines.clear();
    Engine->ExecuteRequest(std::move(Input), std::make_unique<TSinkStream>(R.Raw, &R.Writes), std::move(List));
    R.Lines = Engine->Lines;
    return R;
  }
  /// Runs a request whose handler is Handler.
  TResponse Serve(std::vector<std::string> Vars, std::function<void()> Handler, std::string Body = "") {
    Engine->SetOnExecRequest([Handler](TObject *) { Handler(); });
    return Run(std::move(Vars), std::move(Body));
  }

  /// The log file's lines.
  std::vector<std::string> LogLines() const {
    std::vector<std::string> Out;
    std::ifstream In(LogDir + "/" + ChangeFileExt(ProgramFileName(), ".Log"));
    for (std::string L; std::getline(In, L);)
      Out.push_back(L);
    return Out;
  }

  std::string Scratch, LogDir;
  std::atomic<int> ProcessEnds{0};
  std::unique_ptr<TTestEngine> Engine;
};

inline const std::string WapAccept = "HTTP_ACCEPT=text/html, text/vnd.wap.wml, */*";

} // namespace tarvo::test
