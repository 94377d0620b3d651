// Waiting for a name to appear in or leave a folder without sleeping blindly.
#pragma once

#include <chrono>
#include <string>

namespace tarvo {

/// Watches one folder (not its subfolders) for names that appear in it or
/// leave it: a file created, renamed into it, deleted or renamed away.
/// Writing to a file that is there already is no change.
///
/// A caller checks its condition, then calls Wait with the longest pause it
/// allows, and checks again: a change ends the pause early, and one that
/// came between the check and the Wait ends it at once, so none is missed.
/// Built on inotify; when no watch can be set (the folder is missing, the
/// process or the user has no inotify instance left), Wait sleeps its whole
/// limit and the caller behaves as a plain polling loop.
class TFolderWatch {
public:
  explicit TFolderWatch(const std::string &Folder);
  ~TFolderWatch();
  TFolderWatch(const TFolderWatch &) = delete;
  TFolderWatch &operator=(const TFolderWatch &) = delete;

  /// The folder is watched; otherwise Wait only sleeps.
  bool Watching() const { return FHandle >= 0; }
  /// Waits at most Limit, less when a name appeared or left since the last
  /// Wait or Forget, or when a signal arrives. True when a change ended it.
  bool Wait(std::chrono::milliseconds Limit);
  /// Drops the changes seen so far (the caller's own, say): the next Wait
  /// waits for a new one.
  void Forget();

private:
  /// Reads every change waiting; true when there was one.
  bool Drain();
  int FHandle = -1;
};

} // namespace tarvo
