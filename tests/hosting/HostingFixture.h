// What the hosting tests share: a process environment and command line set
// per test, an output stream that outlives the engine that frees it, and
// the end of the process observed instead of taken, and descriptors put back.
#pragma once

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "hosting/GenEng.h"
#include "platform/Application.h"
#include "platform/SysUtils.h"

namespace tarvo::test {

/// Thrown by the end-of-process hook; not a std::exception, so it passes
/// the engine's guards as the real end of the process would.
struct TProcessEnded {
  int Code;
};

/// A memory stream whose bytes are copied out when the engine frees it.
class TSinkStream : public TMemoryStream {
public:
  explicit TSinkStream(std::string &Out) : FOut(Out) {}
  ~TSinkStream() override { FOut = Data(); }

private:
  std::string &FOut;
};

inline std::unique_ptr<TStringList> Variables(std::initializer_list<std::string> Lines) {
  return std::make_unique<TStringList>(Lines);
}

/// Each test starts as a CGI process that Apache started with no
/// arguments; environment changes are undone afterwards.
class HostingTest : public testing::Test {
protected:
  void SetUp() override {
    SetEnv("SERVER_SOFTWARE", "Apache/2.4.72 (Debian)");
    SetEnv("CGI_VERSION", std::nullopt);
    SetEnv("QUERY_STRING", std::nullopt);
    SetEnv("REQUEST_METHOD", "GET");
    SetEnv("CONTENT_LENGTH", std::nullopt);
    SetEnv("HTTP_ACCEPT", std::nullopt);
    SetEnv("CGI_LOG_DIR", testing::TempDir());
    SetCommandLine({"prog"});
    SetProgramForm(TProgramForm::Windowed);
    Application().OnEndProcess = [this](int Code) {
      Ended = Code;
      throw TProcessEnded{Code};
    };
  }
  void TearDown() override {
    Application().OnEndProcess = nullptr;
    StandardInput.reset();
    StandardOutput.reset();
    StandardVariables.reset();
    SetProgramForm(TProgramForm::Windowed);
    for (auto &[Name, Old] : FSaved)
      Old ? ::setenv(Name.c_str(), Old->c_str(), 1) : ::unsetenv(Name.c_str());
  }

  /// Sets (or, with nullopt, removes) an environment variable for this test.
  void SetEnv(const std::string &Name, std::optional<std::string> Value) {
    if (!FSaved.count(Name)) {
      const char *Old = std::getenv(Name.c_str());
      FSaved[Name] = Old ? std::optional<std::string>(Old) : std::nullopt;
    }
    Value ? ::setenv(Name.c_str(), Value->c_str(), 1) : ::unsetenv(Name.c_str());
  }

  std::optional<int> Ended; ///< exit code of the process end, once asked for

private:
  std::map<std::string, std::optional<std::string>> FSaved;
};

/// Puts a descriptor back when the test ends.
class TSavedFd {
public:
  explicit TSavedFd(int Fd) : FFd(Fd), FSaved(::dup(Fd)) {}
  TSavedFd(const TSavedFd &) = delete;
  TSavedFd &operator=(const TSavedFd &) = delete;
  ~TSavedFd() {
    ::dup2(FSaved, FFd);
    ::close(FSaved);
  }

private:
  int FFd, FSaved;
};

} // namespace tarvo::test
