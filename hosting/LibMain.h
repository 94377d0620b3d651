// The start of the library form. The library's load-time constructor
// declares the form and registers how the application is built; the
// application itself (its data module and the engines on it) is built on
// the first call of any entry point, because the loader runs that
// constructor before the static objects of the units it depends on exist.
#pragma once

namespace tarvo {

/// Called by the library's load-time constructor: SetProgramForm(Library)
/// and remembers Start (builds the application) and Stop (frees it).
void RegisterLibrary(void (*Start)(), void (*Stop)());
/// Every entry point calls this first: runs Start once, on the first
/// entry on any thread; the others wait for it. A failure of Start is
/// raised to the entry point, which logs it; a later call tries again.
void EnsureLibraryStarted();
/// Called by the library's unload destructor: Stop, when Start has run.
void FinishLibrary();

} // namespace tarvo
