// What the TLS tests of both mail clients share: the settings their scripts
// pass, and what a trap server received on a connection.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace tarvo::test {

inline std::string Env(const char *Name) {
  const char *Value = std::getenv(Name);
  return Value ? Value : "";
}

/// A file of the test CA folder the script made ("good-ca.pem").
inline std::string TlsFile(const std::string &Name) {
  return (std::filesystem::path(Env("TARVO_TLS")) / Name).string();
}

/// Every byte the trap server on Port received on its first connection,
/// once that connection has ended; "<none>" when there was none within a
/// few seconds.
inline std::string TrapReceived(const std::string &Port) {
  const auto Log = std::filesystem::path(Env("TARVO_TRAP_LOGS")) / (Port + "-1.log");
  for (int I = 0; I < 100 && !std::filesystem::exists(Log); ++I)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!std::filesystem::exists(Log))
    return "<none>";
  std::ifstream In(Log, std::ios::binary);
  std::ostringstream Text;
  Text << In.rdbuf();
  return Text.str();
}

} // namespace tarvo::test
