/*
 * Defers building the application from library load to the first entry call; one mutex and a flag
 * keep start and stop from overlapping.
 */
#include "hosting/LibMain.h"

#include <atomic>
#include <mutex>

#include "platform/SysUtils.h"

namespace tarvo {

namespace {

// Plain values, set before any dynamic initialiser might have run.
void (*GStart)() = nullptr;
void (*GStop)() = nullptr;
std::atomic<bool> GStarted{false};
std::mutex GStartGuard;

} // namespace

void RegisterLibrary(void (*Start)(), void (*Stop)()) {
  SetProgramForm(TProgramForm::Library);
  GStart = Start;
  GStop = Stop;
}

void EnsureLibraryStarted() {
  if (GStarted.load(std::memory_order_acquire))
    return;
  std::lock_guard Guard(GStartGuard);
  // Checked again under the mutex, since another thread may have finished Start while this one
  // waited.
  if (GStarted || !GStart)
    return;
  GStart();
  GStarted.store(true, std::memory_order_release);
}

void FinishLibrary() {
  std::lock_guard Guard(GStartGuard);
  if (!GStarted || !GStop)
    return;
  GStarted = false;
  GStop();
}

} // namespace tarvo
