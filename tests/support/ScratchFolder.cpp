// Every test process gets a scratch folder of its own for
// testing::TempDir(): ctest runs many tests at once, and a second build tree
// may be running its tests beside this one, so fixed names in a shared /tmp
// would let one test read another's configuration or output.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

struct TScratchFolder {
  TScratchFolder() {
    if (std::getenv("TEST_TMPDIR"))
      return; // chosen by whoever runs the tests
    const char *Base = std::getenv("TMPDIR");
    std::string Name =
        (Base && *Base ? std::string(Base) : std::string("/tmp")) + "/tarvo-test." + std::to_string(::getpid()) + "/";
    std::error_code Ec;
    std::filesystem::remove_all(Name, Ec); // a leftover of an earlier process with this id
    if (!std::filesystem::create_directories(Name, Ec) || Ec)
      return;
    std::filesystem::permissions(Name, std::filesystem::perms::owner_all, Ec);
    ::setenv("TEST_TMPDIR", Name.c_str(), 1);
    Path = Name;
  }
  ~TScratchFolder() {
    // Only the process that made it removes it: a child that forked and
    // exits through the normal path leaves it to its parent.
    if (!Path.empty() && ::getpid() == Owner) {
      std::error_code Ec;
      std::filesystem::remove_all(Path, Ec);
    }
  }
  std::string Path;
  pid_t Owner = ::getpid();
};

const TScratchFolder Scratch;

} // namespace
