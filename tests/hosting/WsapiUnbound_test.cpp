// A web server that loads the library form but offers none of the WSAPI
// server functions: the binding fails once, is logged once, and every
// request is refused without trying again. This program exports nothing,
// so the library finds no bind_wsapi in it.
#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path &Path) {
  std::ifstream In(Path, std::ios::binary);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}

std::size_t Count(const std::string &Text, const std::string &What) {
  std::size_t N = 0;
  for (std::size_t At = Text.find(What); At != std::string::npos; At = Text.find(What, At + 1))
    ++N;
  return N;
}

TEST(WsapiUnbound, AHostWithoutTheServerFunctionsIsRefusedAndLoggedOnce) {
  const fs::path Folder = fs::temp_directory_path() / ("tarvo_wsapi_unbound_" + std::to_string(getpid()));
  fs::create_directories(Folder);
  setenv("CGI_LOG_DIR", Folder.c_str(), 1);
  const fs::path Copy = Folder / "libProbeUnbound.so";
  fs::copy_file(TARVO_PROBE_LIBRARY, Copy, fs::copy_options::overwrite_existing);
  void *Library = dlopen(Copy.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(Library, nullptr) << dlerror();
  auto Process = reinterpret_cast<int (*)(void *)>(dlsym(Library, "Process"));
  ASSERT_NE(Process, nullptr);

  std::vector<char> Block(16384, '\0'); // a thread control block larger than any offset the adapter uses
  for (int Request = 0; Request < 3; ++Request)
    EXPECT_EQ(Process(Block.data()), 0) << "request " << Request;

  const std::string Log = ReadFile(Folder / "libProbeUnbound.Log");
  EXPECT_EQ(Count(Log, "WSAPI: the hosting program has no bind_wsapi"), 1u) << Log;
  EXPECT_EQ(Count(Log, "WSAPI:"), 1u) << Log;
  dlclose(Library);
  fs::remove_all(Folder);
}

} // namespace
