#include "engine/VelkorConst.h"

#include "platform/Classes.h"
#include "platform/SysUtils.h"

namespace tarvo {

std::string DefaultEncryptionKey() {
  std::string Key = GetEnvironmentVariable(std::string(SessionKeyVariable));
  return Key.empty() ? std::string(BuiltInEncryptionKey) : Key;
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
