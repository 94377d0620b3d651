#include "engine/VelkorConst.h"

#include <algorithm>

#include "platform/Classes.h"
#include "platform/SysUtils.h"

namespace tarvo {

namespace {

/// Most of a status line that goes into a "Status:" header.
constexpr std::size_t MaxStatusText = 1032;
/// Where the status code starts in "HTTP/1.1 200 OK".
constexpr std::size_t StatusCodeAt = 8;

} // namespace

std::string DefaultEncryptionKey() {
  std::string Key = GetEnvironmentVariable(std::string(SessionKeyVariable));
  return Key.empty() ? std::string(BuiltInEncryptionKey) : Key;
}

std::string CgiHeaderLine(const std::string &Name, const std::string &Value, bool StatusHeader) {
  std::string Line;
  if (StatusHeader && UpperCase(Name).starts_with("HTTP/"))
    Line = "Status:" + Name.substr(std::min(StatusCodeAt, Name.size()), MaxStatusText);
  else if (!Value.empty())
    Line = Name + ": " + Value;
  else
    Line = Name;
  Line += CRLF;
  return Line;
}

bool ServerTakesStatusHeader(std::string_view ServerSoftware) {
  const std::string Upper = UpperCase(ServerSoftware);
  for (std::string_view Name : {"NETSCAPE", "APACHE", "STRONGHOLD"})
    if (Upper.find(Name) != std::string::npos)
      return true;
  // Version 4 and later of that server take the header; the first digit
  // decides, as the servers of that family were numbered.
  for (auto P = Upper.find("IIS/"); P != std::string::npos; P = Upper.find("IIS/", P + 1)) {
    const auto V = P + 4;
    if (V < Upper.size() && Upper[V] >= '4' && Upper[V] <= '9')
      return true;
  }
  return false;
}

} // namespace tarvo
