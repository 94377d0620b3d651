/*
 * Wraps POSIX calls and path text handling in free functions that report failure through their
 * results: false, an empty string or list, or nullopt. The state kept here is the program form and
 * the argument list; neither has a lock, so both must be set before other threads read them. The
 * form decides how ProgramPath finds the binary, with the argument list as its fallback. The path
 * functions work on text alone, and ForceDirectories climbs to missing parents with them. Both
 * calendar conversions end in one shared Split.
 */
#include "platform/SysUtils.h"

#include "platform/Classes.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <dlfcn.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace tarvo {

namespace {
TProgramForm GForm = TProgramForm::Windowed;
// Built on first use, so a caller that runs during static initialization or library loading still
// finds a constructed vector.
std::vector<std::string> &Args() {
  static std::vector<std::string> A;
  return A;
}
} // namespace

TProgramForm ProgramForm() {
  return GForm;
}
void SetProgramForm(TProgramForm Form) {
  GForm = Form;
}

std::string ProgramPath() {
  if (GForm == TProgramForm::Library) {
    Dl_info Info{};
    // Looking up the address of a function in this binary names the library that holds it;
    // /proc/self/exe would name the host program.
    if (dladdr(reinterpret_cast<void *>(&ProgramPath), &Info) && Info.dli_fname) {
      char Buf[PATH_MAX];
      if (::realpath(Info.dli_fname, Buf))
        return Buf;
      return Info.dli_fname;
    }
  }
  char Buf[PATH_MAX];
  ssize_t N = ::readlink("/proc/self/exe", Buf, sizeof Buf - 1);
  if (N <= 0)
    return Args().empty() ? std::string() : Args()[0];
  // readlink writes no terminating zero, so the length must come from N.
  return std::string(Buf, static_cast<std::size_t>(N));
}

std::string ProgramFolder() {
  return ExtractFilePath(ProgramPath());
}
std::string ProgramFileName() {
  return ExtractFileName(ProgramPath());
}

void SetCommandLine(int Argc, const char *const *Argv) {
  std::vector<std::string> A;
  A.reserve(Argc > 0 ? static_cast<std::size_t>(Argc) : 0);
  // A null entry becomes "" so that later arguments keep their index; a std::string cannot be
  // built from null.
  for (int I = 0; I < Argc; ++I)
    A.emplace_back(Argv[I] ? Argv[I] : "");
  SetCommandLine(std::move(A));
}

void SetCommandLine(std::vector<std::string> A) {
  Args() = std::move(A);
}

int ParamCount() {
  // The program's own name is not counted: {"prog", "-a", "b"} gives 2.
  return Args().empty() ? 0 : static_cast<int>(Args().size()) - 1;
}

std::string ParamStr(int Index) {
  if (Index == 0)
    return Args().empty() ? ProgramPath() : Args()[0];
  if (Index < 0 || Index >= static_cast<int>(Args().size()))
    return {};
  return Args()[Index];
}

std::string GetEnvironmentVariable(const std::string &Name) {
  const char *V = std::getenv(Name.c_str());
  return V ? std::string(V) : std::string();
}

std::vector<std::string> EnvironmentStrings() {
  std::vector<std::string> R;
  // The block ends with a null pointer, and environ itself can be null after clearenv.
  for (char **E = environ; E && *E; ++E)
    R.emplace_back(*E);
  return R;
}

bool IsAbsolutePath(std::string_view Path) {
  return !Path.empty() && Path[0] == '/';
}

std::string ExtractFilePath(std::string_view Path) {
  auto P = Path.rfind('/');
  return P == std::string_view::npos ? std::string() : std::string(Path.substr(0, P + 1));
}

std::string ExtractFileName(std::string_view Path) {
  auto P = Path.rfind('/');
  return std::string(P == std::string_view::npos ? Path : Path.substr(P + 1));
}

std::string ExtractFileExt(std::string_view Path) {
  std::string Name = ExtractFileName(Path);
  // Searching the name alone ignores dots in folders: "/a.d/file" gives "". A leading dot counts,
  // so ".profile" is all extension.
  auto P = Name.rfind('.');
  return P == std::string::npos ? std::string() : Name.substr(P);
}

std::string ChangeFileExt(std::string_view Path, std::string_view Ext) {
  auto Slash = Path.rfind('/');
  auto Dot = Path.rfind('.');
  // A dot before the last slash belongs to a folder: with ".txt", "/a.d/file" becomes
  // "/a.d/file.txt", while "/a/b.c" becomes "/a/b.txt".
  if (Dot == std::string_view::npos || (Slash != std::string_view::npos && Dot < Slash))
    return std::string(Path) + std::string(Ext);
  return std::string(Path.substr(0, Dot)) + std::string(Ext);
}

std::string IncludeTrailingPathDelimiter(std::string_view Path) {
  if (!Path.empty() && Path.back() == '/')
    return std::string(Path);
  return std::string(Path) + "/";
}

std::string ExcludeTrailingPathDelimiter(std::string_view Path) {
  // The size check keeps the root "/" intact. One slash goes at most: "a//" gives "a/".
  if (Path.size() > 1 && Path.back() == '/')
    Path.remove_suffix(1);
  return std::string(Path);
}

bool FileExists(const std::string &Path) {
  struct stat St {};
  // stat follows links, so a dangling link does not exist here. Whatever is not a folder counts as
  // a file, devices and sockets included.
  return ::stat(Path.c_str(), &St) == 0 && !S_ISDIR(St.st_mode);
}

bool DirectoryExists(const std::string &Path) {
  struct stat St {};
  return ::stat(Path.c_str(), &St) == 0 && S_ISDIR(St.st_mode);
}

bool ForceDirectories(const std::string &Path) {
  std::string P = ExcludeTrailingPathDelimiter(Path);
  if (P.empty())
    return false;
  if (DirectoryExists(P))
    return true;
  // "/a/b" gives "/a", which is made first. A plain "a" has an empty parent and is created in the
  // current folder.
  std::string Parent = ExcludeTrailingPathDelimiter(ExtractFilePath(P));
  if (!Parent.empty() && Parent != P && !ForceDirectories(Parent))
    return false;
  // Another process may create the folder after the check above, which is still success; a file of
  // that name is not.
  return ::mkdir(P.c_str(), 0777) == 0 || (errno == EEXIST && DirectoryExists(P));
}

bool DeleteFile(const std::string &Path) {
  return ::unlink(Path.c_str()) == 0;
}
bool RemoveDir(const std::string &Path) {
  return ::rmdir(Path.c_str()) == 0;
}
bool RenameFile(const std::string &From, const std::string &To) {
  // An existing file at To is replaced; a move to another file system fails.
  return ::rename(From.c_str(), To.c_str()) == 0;
}

std::optional<TFileTime> FileAge(const std::string &Path) {
  struct stat St {};
  if (::stat(Path.c_str(), &St) != 0)
    return std::nullopt;
  auto D = std::chrono::seconds(St.st_mtim.tv_sec) + std::chrono::nanoseconds(St.st_mtim.tv_nsec);
  return TFileTime(std::chrono::duration_cast<TFileTime::duration>(D));
}

bool FileSetDate(const std::string &Path, TFileTime Time) {
  auto Us = std::chrono::duration_cast<std::chrono::microseconds>(Time.time_since_epoch()).count();
  struct timeval Tv[2];
  // utimes takes the access time first and the modification time second; both get the same value.
  Tv[0].tv_sec = Tv[1].tv_sec = static_cast<time_t>(Us / 1000000);
  Tv[0].tv_usec = Tv[1].tv_usec = static_cast<suseconds_t>(Us % 1000000);
  return ::utimes(Path.c_str(), Tv) == 0;
}

bool MatchesMask(std::string_view Name, std::string_view Mask) {
  // Iterative wildcard match with one backtrack point for the last "*".
  std::size_t N = 0, M = 0, StarM = std::string_view::npos, StarN = 0;
  while (N < Name.size()) {
    if (M < Mask.size() && (Mask[M] == '?' || AsciiLower(Mask[M]) == AsciiLower(Name[N]))) {
      ++N;
      ++M;
    } else if (M < Mask.size() && Mask[M] == '*') {
      StarM = M++;
      StarN = N;
    } else if (StarM != std::string_view::npos) {
      // Lets the last star take one more character and retries the mask after it. For "abab" and
      // "*ab", the mask is used up at N = 2; the retry from 1 fails on "b", and the one from 2
      // matches to the end.
      M = StarM + 1;
      N = ++StarN;
    } else {
      return false;
    }
  }
  // Stars left over match nothing, so "ab" fits "ab**".
  while (M < Mask.size() && Mask[M] == '*')
    ++M;
  return M == Mask.size();
}

std::vector<std::string> FindFiles(const std::string &Folder, std::string_view Pattern) {
  std::vector<std::string> R;
  DIR *D = ::opendir(Folder.empty() ? "." : Folder.c_str());
  // A folder that cannot be opened looks the same as one without matches. Names otherwise come in
  // readdir's order, unsorted, with subfolders among them.
  if (!D)
    return R;
  while (dirent *E = ::readdir(D)) {
    std::string_view Name(E->d_name);
    if (Name == "." || Name == "..")
      continue;
    if (MatchesMask(Name, Pattern))
      R.emplace_back(Name);
  }
  ::closedir(D);
  return R;
}

namespace {
TLocalTime Split(const std::tm &Tm, TClock::time_point T) {
  auto Ms = std::chrono::duration_cast<std::chrono::milliseconds>(T.time_since_epoch()).count() % 1000;
  if (Ms < 0)
    Ms += 1000;
  // tm counts years from 1900 and months from 0: 124 and 0 become January 2024.
  return TLocalTime{Tm.tm_year + 1900, Tm.tm_mon + 1, Tm.tm_mday,           Tm.tm_hour,
                    Tm.tm_min,         Tm.tm_sec,     static_cast<int>(Ms), Tm.tm_wday};
}
} // namespace

TLocalTime LocalTimeOf(TClock::time_point T) {
  std::time_t S = TClock::to_time_t(T);
  std::tm Tm{};
  ::localtime_r(&S, &Tm);
  return Split(Tm, T);
}

TLocalTime UniversalTimeOf(TClock::time_point T) {
  std::time_t S = TClock::to_time_t(T);
  std::tm Tm{};
  ::gmtime_r(&S, &Tm);
  return Split(Tm, T);
}

int TimeZoneBias(TClock::time_point T) {
  std::time_t S = TClock::to_time_t(T);
  std::tm Tm{};
  ::localtime_r(&S, &Tm);
  // tm_gmtoff is seconds east of UTC, daylight saving at T included, hence the minus: UTC+2 has
  // 7200 and gives -120.
  return static_cast<int>(-Tm.tm_gmtoff / 60);
}

void Sleep(std::chrono::milliseconds Duration) {
  std::this_thread::sleep_for(Duration);
}

} // namespace tarvo
