// Constants of the request engine and the one routine that reads a server's
// software text to learn whether it takes a CGI "Status:" header.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/Classes.h"

namespace tarvo {

/// Silence on the client input after which a body read gives up, and the
/// input watchdog ends a CGI process that is reading a large body; the
/// engine's InputTimeout setting starts at this.
inline constexpr std::chrono::seconds DefaultInputTimeout{30};

/// Resident server: age after which its files are stale, how long a relaying
/// process waits for the reply, and how many requests may wait at once.
inline constexpr std::chrono::seconds ServerStaleSeconds{30};
inline constexpr std::chrono::seconds ServerReplySeconds{180};
inline constexpr int ServerMaxClients = 20;
/// Files of the resident server's folder older than this are leftovers.
inline constexpr std::chrono::minutes ServerLeftoverAge{15};
/// Resident server's working folder, relative to the program's folder.
inline constexpr std::string_view ServerFolder = "./temp";

/// Every exception that reaches the engine is written to the log.
inline constexpr bool LogExceptions = true;
/// The error page is written even when no debug mode is set.
inline constexpr bool ShowExceptions = true;

/// Session key used when TARVO_SESSION_KEY is not set.
inline constexpr std::string_view BuiltInEncryptionKey = "3F1D8B2E94C07A6B5D0E2F4C81B9A37E";
/// Environment variable that sets the session key.
inline constexpr std::string_view SessionKeyVariable = "TARVO_SESSION_KEY";
/// The initial session key: TARVO_SESSION_KEY when set and not empty,
/// otherwise BuiltInEncryptionKey.
std::string DefaultEncryptionKey();

/// Log folder when CGI_LOG_DIR is not set, relative to the program's folder.
inline constexpr std::string_view DefaultLogDir = "./log";

/// First word of every status line the engine makes.
inline constexpr std::string_view HttpVersion = "HTTP/1.1";

/// Prepended to a WML response that lacks its XML declaration.
inline constexpr std::string_view WmlProlog =
    "<?xml version=\"1.0\"?>\r\n"
    "<!DOCTYPE wml PUBLIC \"-//WAPFORUM//DTD WML 1.1//EN\" \"http://www.wapforum.org/DTD/wml_1.1.xml\">\r\n"
    "\r\n";

/// True when the server named by ServerSoftware wants a "Status:" header in
/// place of an HTTP status line: its upper-cased text contains NETSCAPE,
/// APACHE or STRONGHOLD, or "IIS/" followed by a major version of 4 or more.
bool ServerTakesStatusHeader(std::string_view ServerSoftware);

/// One CGI header line with its CR LF: a status line ("HTTP/1.1 302
/// Found") as "Status: 302 Found" when StatusHeader, else Name: Value, or
/// Name alone when Value is empty. Both CGI and FastCGI responders write
/// their headers this way.
std::string CgiHeaderLine(const std::string &Name, const std::string &Value, bool StatusHeader);

} // namespace tarvo
