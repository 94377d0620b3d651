// Operating-system services: the program's form and location, its command
// line and environment, files and folders, local time and sleeping.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

/// The form a binary is built as; fixed per binary, asked at run time.
enum class TProgramForm { Windowed, Console, Library };
TProgramForm ProgramForm();
/// Set once by the binary's entry (main of each program, the library's
/// load-time constructor) before any other unit runs.
void SetProgramForm(TProgramForm Form);
inline bool IsConsoleProgram() {
  return ProgramForm() == TProgramForm::Console;
}
inline bool IsLibrary() {
  return ProgramForm() == TProgramForm::Library;
}

/// Full path of the running executable, or of the shared library itself in
/// the library form.
std::string ProgramPath();
/// Folder of ProgramPath(), ending with "/".
std::string ProgramFolder();
/// File name of ProgramPath() with its extension, without the folder.
std::string ProgramFileName();

/// Command line as the program got it; ParamStr(0) is the program path.
void SetCommandLine(int Argc, const char *const *Argv);
void SetCommandLine(std::vector<std::string> Args);
int ParamCount();
std::string ParamStr(int Index);

/// An environment variable of the process, "" when unset.
std::string GetEnvironmentVariable(const std::string &Name);
/// The process's environment block as NAME=value strings.
std::vector<std::string> EnvironmentStrings();

// Paths use "/".
bool IsAbsolutePath(std::string_view Path);
std::string ExtractFilePath(std::string_view Path); // with the final "/"
std::string ExtractFileName(std::string_view Path);
std::string ExtractFileExt(std::string_view Path); // with the ".", or ""
std::string ChangeFileExt(std::string_view Path, std::string_view Ext);
std::string IncludeTrailingPathDelimiter(std::string_view Path);
std::string ExcludeTrailingPathDelimiter(std::string_view Path);

bool FileExists(const std::string &Path);
bool DirectoryExists(const std::string &Path);
/// Creates the folder and its missing parents; true when it exists after.
bool ForceDirectories(const std::string &Path);
bool DeleteFile(const std::string &Path);
bool RemoveDir(const std::string &Path);
bool RenameFile(const std::string &From, const std::string &To);
using TFileTime = std::chrono::system_clock::time_point;
/// Last-modification time, nothing when the file does not exist.
std::optional<TFileTime> FileAge(const std::string &Path);
bool FileSetDate(const std::string &Path, TFileTime Time);
/// Names (no folder) of the entries of Folder whose names match Pattern, a
/// wildcard with "*" and "?" compared ignoring case; "." and ".." excluded.
std::vector<std::string> FindFiles(const std::string &Folder, std::string_view Pattern);
bool MatchesMask(std::string_view Name, std::string_view Mask);

/// A moment broken into local calendar fields.
struct TLocalTime {
  int Year, Month, Day; // Month 1..12
  int Hour, Minute, Second, Millisecond;
  int DayOfWeek; // 0 = Sunday
};
using TClock = std::chrono::system_clock;
TLocalTime LocalTimeOf(TClock::time_point T);
TLocalTime UniversalTimeOf(TClock::time_point T);
inline TLocalTime LocalNow() {
  return LocalTimeOf(TClock::now());
}
/// Minutes to add to local time to get UTC at moment T (UTC-3 gives 180).
int TimeZoneBias(TClock::time_point T = TClock::now());

void Sleep(std::chrono::milliseconds Duration);

} // namespace tarvo
