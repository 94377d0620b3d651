// The resident server's file protocol, for both of its sides: the CGI
// client that relays a request and the server that serves it. One copy of
// the program stays running and serves the requests of short-lived CGI
// processes, which hand them over through files in a private work folder
// beside the program.
//
// Files, all named ServerBaseName() (B) followed by a suffix; R is one
// request's prefix, B + the client's address + "_" + a hexadecimal number:
//   B + "s"        marker: exists while the server runs, holds its process
//                  id, its date is refreshed every 5 s; deleting it stops
//                  the server
//   R + "_TMP"     request being written by the client (only where the
//                  folder takes no unnamed file: see WriteRequestFile)
//   R + "_REQ"     complete request: variable lines (CR LF each), an empty
//                  line, then CONTENT_LENGTH bytes of body
//   R + "_cnf"     request claimed by the server (renamed, so that a
//                  request is claimed once)
//   R + "_ind"     response being written by the server
//   R + "_rsp"     complete response: the bytes of the request cycle's output
// The two sides name the files in different letter cases ("s" and "S",
// "_REQ" and "_req"); every name is matched ignoring case. Beside them, the
// server's lock file "." + program + ".lock" keeps a second server out and
// holds the settings the server publishes for its clients.
//
// A request lives while its files are held: the client holds its request
// file (a shared flock) from before its name appears until the client
// ends, the server holds the claim and the response it serves. The kernel
// lets go of a dead client's hold however it died, so a request that
// nobody holds has lost its client and goes at the next sweep, whatever its
// date; one that is held is never swept by age. The client removes its own
// files, the claim and the response included.
//
// The work folder is created owner-only (0700) and every file in it 0600:
// the files hold passwords and mail.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <sys/types.h>

#include "platform/Classes.h"
#include "platform/SysUtils.h"

namespace tarvo {

/// The time limits of the file protocol. The defaults are the engine's
/// constants; the environment of the process may change each (whole
/// seconds): TARVO_SERVER_STALE_SECONDS, TARVO_SERVER_REPLY_SECONDS,
/// TARVO_SERVER_LEFTOVER_SECONDS, TARVO_SERVER_WRITE_SECONDS,
/// TARVO_SERVER_LAUNCH_SECONDS.
struct TServerLimits {
  /// A request file being written under its name and not yet held is left
  /// this long.
  std::chrono::milliseconds Stale;
  /// How long a client waits for its response.
  std::chrono::milliseconds Reply;
  /// Files of any program in the work folder older than this are removed.
  std::chrono::milliseconds Leftover;
  /// Writing one piece of a request (the variables, a block of the body)
  /// may take this long; then the client ends at once. A server that stops
  /// gives the responses being written as long.
  std::chrono::milliseconds Write;
  /// How long a client that started the server waits for its marker
  /// before it serves its request itself.
  std::chrono::milliseconds Launch;
  /// Requests that may wait at once; the next client is told the server is
  /// busy.
  int MaxClients;
};
/// The limits of this process (read from the environment on first use).
TServerLimits &ServerLimits();

/// Path prefix of every file of this program's resident server:
/// <program folder>/<ServerFolder>/<program file name>_ .
std::string ServerBaseName();
/// The work folder, with its final "/".
std::string WorkFolder();
/// B + "s", the marker as the server writes it.
std::string MarkerName();
/// The server's lock file.
std::string LockName();

/// Path of the existing file whose name equals Path's ignoring case (Path
/// itself when it exists as given), or nothing.
std::optional<std::string> FindFileNoCase(const std::string &Path);
/// FindFileNoCase finds it.
bool ExistsNoCase(const std::string &Path);

/// The server's marker file as it exists (its name in the case found), or
/// nothing.
std::optional<std::string> ServerMarker();
/// Process id recorded in the marker, when there is one.
std::optional<pid_t> ServerProcessId();
/// A process with this id exists.
bool ProcessAlive(pid_t Pid);
/// The marker exists and the process it records, if any, runs.
bool ServerAlive();
/// ServerAlive, and the marker was touched within the last Window.
bool ServerMarkerFresh(std::chrono::seconds Window);

/// Deletes every file matching Pattern (a folder and a mask with "*" and
/// "?", case ignored) dated before Limit, each tried up to 11 times 50 ms
/// apart. A Limit of now plus a day deletes every match. A file that
/// someone holds (a client its request, a server what it serves) stays,
/// whatever its date.
void DeleteOldFiles(const std::string &Pattern, TFileTime Limit);
/// Opens Name with Mode (fmOpenRead, fmOpenWrite, fmOpenReadWrite or
/// fmCreate; a created file is 0600); on failure waits 500 ms and tries
/// again, Tries attempts in all, then raises the last failure. Reads at
/// the end of the file return -1, so that an engine reading a body that is
/// shorter than announced stops there instead of waiting.
std::unique_ptr<THandleStream> OpenFileRetry(const std::string &Name, unsigned Mode, int Tries);
/// Renames From (found ignoring case) to To, Tries times Pause apart.
bool RenameRetry(const std::string &From, const std::string &To, int Tries, std::chrono::milliseconds Pause);

/// Another server of this program already holds the work folder.
class EServerBusy : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

/// The work folder exists, belongs to this user and only this user may use
/// it; made so when it is ours. Raises otherwise.
void MakeFolderPrivate(const std::string &Folder);
/// What a client checks before it writes a request there; raises "... is
/// not private".
void CheckFolderPrivate(const std::string &Folder);
/// Holds the work folder for this server for the rest of the process, so
/// that a second server does not remove the files of the first. Raises
/// EServerBusy when another server holds it.
void LockWorkFolder();

/// What a client needs to answer a request by itself the way its server
/// would: the server's engine settings that shape a refusal or a busy
/// card. The server publishes them when it starts; a client reads them
/// before it relays.
struct TClientSettings {
  /// AutoReadLimit: a body above it (when above 0) is refused by the
  /// client, which then writes no request file.
  std::int64_t BodyLimit = 0;
  /// ResponseCharset and AutoContentType of the responses.
  std::string Charset;
  std::string ContentType = "text/html";
};
/// Writes Settings into the lock file (LockWorkFolder first).
void PublishClientSettings(const TClientSettings &Settings);
/// What the live server published; the defaults where it published
/// nothing (a lock file being rewritten reads as nothing).
TClientSettings ReadClientSettings();

/// CONTENT_LENGTH as the engine reads it (ParseContentLength).
std::int64_t ContentLength(const TStringList &Variables);
/// The client's address as it goes into a request's name: "." becomes "-",
/// and so does anything but letters and digits, so that no address can
/// reach outside the work folder or into another request's name.
std::string AddressPart(const TStringList &Variables);

/// Writes the request (variables, the empty line, CONTENT_LENGTH bytes of
/// Input or fewer when it ends first) as R + "_REQ" for a new R = Prefix +
/// a random number; returns R and the file, which the client keeps open,
/// and so holds, until it ends. The bytes go into a file of the work folder
/// that has no name yet, held before it has one, and it takes its name once
/// it is complete: a server that takes a request as soon as its name
/// appears never reads part of one, and no sweep finds it without its
/// client. Where the folder takes no unnamed file (or there is no /proc to
/// name one through) it is written as R + "_TMP" and renamed. The process
/// ends at once when one piece cannot be written within
/// ServerLimits().Write (a stalled web server or phone).
std::pair<std::string, std::unique_ptr<THandleStream>> WriteRequestFile(const std::string &Prefix,
                                                                        const TStringList &Variables, TStream *Input);
/// Server side: claims the next waiting request (renames R + "_req" to
/// R + "_cnf") and returns R; nothing when none waits or its client took
/// it back meanwhile.
std::optional<std::string> ClaimNextRequest();
/// Server side: holds File (a claim or a response) while it is served.
void HoldWhileServing(const THandleStream &File);
/// Reads the variable block of a claimed request file and leaves File just
/// after its empty line; nothing when the file holds no such block (no
/// empty line, or one at its very start).
std::unique_ptr<TStringList> ReadRequestHead(TStream &File);
/// Server side: the response takes its final name. The claim stays with
/// the client, which holds it and removes it with the response; a client
/// that is gone takes neither, and both go now.
void CompleteResponse(const std::string &R);
/// Copies the response file R + "_rsp" to Output.
void CopyResponse(const std::string &R, TStream *Output);

/// Someone holds one of request R's files: its client waits for it, or a
/// server serves it.
bool RequestAlive(const std::string &R);
/// Deletes every file of request R.
void DeleteRequest(const std::string &R);
/// Removes the requests whose clients are gone; returns how many requests
/// remain, whatever their state (one may show as two files while it is
/// served).
int SweepDeadRequests();
/// Removes every file of this program in the work folder but the requests
/// of live clients: those are theirs, a response waiting to be taken among
/// them.
void DeleteAllServerFiles();
/// Removes files of any program in the work folder older than
/// ServerLimits().Leftover.
void DeleteLeftovers();

} // namespace tarvo
