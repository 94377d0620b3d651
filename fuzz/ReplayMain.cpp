// Replays a fuzz target's corpus without libFuzzer, so that every build runs
// the committed inputs once (under gcc too).
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Takes files and folders as arguments and hands each file's bytes, as one input, to the target
// linked in; a check that aborts there ends the whole replay.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *Data, std::size_t Size);

int main(int argc, char **argv) {
  std::size_t Ran = 0;
  for (int I = 1; I < argc; ++I) {
    std::vector<std::filesystem::path> Files;
    if (std::filesystem::is_directory(argv[I])) {
      // Folders are searched at any depth, in no specified order.
      for (const auto &E : std::filesystem::recursive_directory_iterator(argv[I]))
        if (E.is_regular_file())
          Files.push_back(E.path());
    } else {
      Files.emplace_back(argv[I]);
    }
    for (const auto &F : Files) {
      // Binary mode keeps line ends and other bytes as they were stored.
      std::ifstream In(F, std::ios::binary);
      std::string Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
      LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t *>(Bytes.data()), Bytes.size());
      ++Ran;
    }
  }
  std::printf("replayed %zu inputs\n", Ran);
  // An empty corpus folder or no arguments gives status 1, so a replay that ran nothing does not
  // pass.
  return Ran > 0 ? 0 : 1;
}
