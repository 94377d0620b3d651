#include "platform/FolderWatch.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "platform/SysUtils.h"

namespace tarvo {

namespace {

/// The events that change which names the folder holds.
constexpr std::uint32_t NameChanges = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM;

} // namespace

TFolderWatch::TFolderWatch(const std::string &Folder) {
  int Handle = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (Handle < 0)
    return;
  if (::inotify_add_watch(Handle, ExcludeTrailingPathDelimiter(Folder).c_str(), NameChanges | IN_ONLYDIR) < 0) {
    ::close(Handle);
    return;
  }
  FHandle = Handle;
}

TFolderWatch::~TFolderWatch() {
  if (FHandle >= 0)
    ::close(FHandle);
}

bool TFolderWatch::Wait(std::chrono::milliseconds Limit) {
  Limit = std::max(Limit, std::chrono::milliseconds(0));
  if (FHandle < 0) {
    Sleep(Limit);
    return false;
  }
  if (Drain())
    return true;
  pollfd Ready{FHandle, POLLIN, 0};
  // A signal ends the wait as well (poll is never restarted): the caller's
  // next check sees a stop request at once.
  if (::poll(&Ready, 1, static_cast<int>(std::min<std::int64_t>(Limit.count(), INT_MAX))) <= 0)
    return false;
  return Drain();
}

void TFolderWatch::Forget() {
  if (FHandle >= 0)
    Drain();
}

bool TFolderWatch::Drain() {
  // Only whether something changed matters, not what: the events are read
  // to empty the queue. A full queue reports an overflow, a change too; a
  // folder that is removed reports its watch's end, and later waits run
  // out their limits.
  alignas(inotify_event) char Events[4096];
  bool Changed = false;
  while (::read(FHandle, Events, sizeof Events) > 0)
    Changed = true;
  return Changed;
}

} // namespace tarvo
