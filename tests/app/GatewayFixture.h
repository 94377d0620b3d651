// The gateway run in-process as a web server starts it for one request: a
// folder of its own for Tarvo.Cfg, the CGI variables the server sets, and
// the response caught, its header apart from its body.
#pragma once

#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/UTarvo.h"
#include "hosting/CGISEng.h"
#include "tests/hosting/HostingFixture.h"

namespace tarvo::test {

/// The script address the fixture's requests name.
inline const std::string GatewayScript = "/cgi-bin/Tarvo";

class GatewayTest : public HostingTest {
protected:
  /// Accept: what the phone's browser says it takes.
  explicit GatewayTest(std::string Accept) : FAccept(std::move(Accept)) {}

  void SetUp() override {
    HostingTest::SetUp();
    const auto *Info = testing::UnitTest::GetInstance()->current_test_info();
    Folder = testing::TempDir() + "tarvo_" + Info->test_suite_name() + "_" + Info->name() + "/";
    ForceDirectories(Folder);
    TDM::PastaConfiguracao() = Folder;
    SetEnv("HTTP_ACCEPT", FAccept);
    SetEnv("SCRIPT_NAME", GatewayScript);
    SetEnv("REMOTE_ADDR", "127.0.0.1");
    Config("");
  }
  void TearDown() override {
    DeleteFile(Folder + "Tarvo.Cfg");
    RemoveDir(Folder);
    TDM::PastaConfiguracao().clear();
    HostingTest::TearDown();
  }

  /// Writes Tarvo.Cfg: Lines, and the servers started so far.
  void Config(const std::string &Lines) { std::ofstream(Folder + "Tarvo.Cfg", std::ios::binary) << Lines; }

  struct TResponse {
    std::string Head;
    std::string Body;
  };

  /// One request as Apache would start the program for it; a POST when
  /// Body is given.
  TResponse Ask(const std::string &Query, const std::optional<std::string> &Body = std::nullopt) {
    return AskModule<TDM>(Query, Body);
  }
  /// The same with the data module Module, a TDM.
  template <class Module>
  TResponse AskModule(const std::string &Query, const std::optional<std::string> &Body = std::nullopt) {
    SetEnv("QUERY_STRING", Query);
    SetEnv("REQUEST_METHOD", Body ? "POST" : "GET");
    SetEnv("CONTENT_TYPE", Body ? std::optional<std::string>("application/x-www-form-urlencoded") : std::nullopt);
    SetEnv("CONTENT_LENGTH", Body ? std::optional<std::string>(std::to_string(Body->size())) : std::nullopt);
    std::string Out;
    StandardInput = std::make_unique<TMemoryStream>(Body.value_or(""));
    StandardOutput = std::make_unique<TSinkStream>(Out);
    try {
      CreateDataModule<Module>(nullptr);
    } catch (const TProcessEnded &) {
    }
    StandardInput.reset();
    StandardOutput.reset();
    const auto End = Out.find("\r\n\r\n");
    if (End == std::string::npos)
      return {Out, ""};
    return {Out.substr(0, End + 2), Out.substr(End + 4)};
  }

  std::string Folder;

private:
  std::string FAccept;
};

} // namespace tarvo::test
