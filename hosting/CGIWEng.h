// The Windows CGI convention: the web server hands the request over in a
// profile file named by the first argument (an INI-style text of sections
// and Name=Value lines), the body in a content file, and takes the whole
// response from an output file that the program writes.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "hosting/CGISEng.h"

namespace tarvo {

/// A profile that is no request (a line longer than any web server writes).
class EWinCgiProfileError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

/// The Windows CGI adapter. The resident server runs on it as well.
class TCGIWinEngine : public THttpCGIEngine {
public:
  explicit TCGIWinEngine(TComponent *AOwner);

  /// With Output given (the resident server's request files): serves
  /// those. Otherwise, for a Windows CGI process: starts and relays to the
  /// resident server outside NormalMode, runs the server loop in a server
  /// process, or serves the request of the profile file.
  void RunCGIRequest(std::unique_ptr<TStream> Input, std::unique_ptr<TStream> Output,
                     std::unique_ptr<TStringList> Variables) override;
  /// Console program only: serves WinInput, WinOutput and WinVariables (or,
  /// in a console server, the request its start-up took).
  void RunConsoleRequest() override;
  /// An adapter placed directly on a data module starts the request from
  /// the module's creation event, after the module's own handler.
  void Loaded() override;
  /// A body rebuilt from the profile's form fields that the read limit kept
  /// from being read whole is refused as the engine refuses a body over
  /// its limit ("Content length exceeds allowed limit"), before anything
  /// is parsed; any other input goes to the engine's reading.
  void ReadRequestInput(TStringList &List) override;

private:
  void OwnerCreated(TObject *Sender);
  TNotifyEvent FSavedOnCreate;
};

/// The request's streams until a request takes them, per thread.
extern thread_local std::unique_ptr<TStream> WinInput;
extern thread_local std::unique_ptr<TStream> WinOutput;
/// The request's variables in a console program.
extern thread_local std::unique_ptr<TStringList> WinVariables;

/// Reads the profile file at Path into Variables and opens the streams.
/// Lines end with CR LF (a last line without its CR is lost) and are cut
/// at 16383 bytes; blanks and control bytes that start a line are dropped.
/// A profile with more than 64 KiB between two CRs is refused: a line in
/// the log, then EWinCgiProfileError, before any stream is opened.
/// "[Name]" starts a section (upper-cased, blanks as "_"); "Key=Value"
/// lines (both trimmed, the key not empty) count by section:
///   CGI, SYSTEM, EXTRA_HEADERS   the variable Key=Value, blanks in Key as "_"
///   ACCEPT                       Key (a media type) into HTTP_ACCEPT when
///                                Value is "yes" in any case
///   FORM_LITERAL                 Key=UrlEncode(Value)& into a rebuilt body
///   FORM_EXTERNAL                Value is "path length": that many bytes of
///                                the file, encoded the same way; a file that
///                                cannot be read or a length that is no
///                                number skips the line
/// Input is the content file when CONTENT_FILE names one that exists (the
/// form fields' files are then never read), else the rebuilt body, else
/// none; reads at its end fail (-1). With ReadLimit above 0 the rebuilt
/// body is request input under that limit: a field that would take it past
/// ReadLimit bytes is not read (nor is any after it), and the adapter
/// refuses the request (ReadRequestInput). Output is the file OUTPUT_FILE,
/// created or emptied; OutputName its name. Raises when the profile cannot
/// be read or the output file cannot be opened.
void ReadWinCgiProfile(const std::string &Path, std::string &OutputName, std::unique_ptr<TStream> &Input,
                       TStringList &Variables, std::unique_ptr<TStream> &Output, std::int64_t ReadLimit = 0);

/// Start-up of the Windows CGI adapter, once per process, after the
/// standard one: relays a Windows CGI request to a live resident server
/// (ending the process), or, in the console program, prepares the request.
void StartWindowsCgi();
/// End of the program: a console program that served a Windows CGI
/// request finishes it (TerminateRequest).
void FinishWindowsCgi();

} // namespace tarvo
