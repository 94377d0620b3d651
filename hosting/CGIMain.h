// The entry of a program built on the engine, in the order every such
// program keeps.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/Classes.h"

namespace tarvo {

using TModuleFactory = std::function<std::unique_ptr<TDataModule>()>;

/// Runs the program after its main has set the program form and the
/// command line:
/// 1. start-up of the hosting units: the standard streams are opened when
///    the web server started this process as a CGI;
/// 2. the application object is initialised and titled Title;
/// 3. CreateModule builds the data module; the engine component on it
///    serves the request right after the module's own creation handler,
///    and in a CGI process in NormalMode the process ends there;
/// 4. a program without a main form has no message loop to run, so a
///    process still alive here (CGIAutoTerminate off, or the console form)
///    goes on to the end of the program, where the hosting units finish.
/// An exception that escapes (a hosting form this build lacks, a failing
/// data module) is written to standard error as "Title: message" and the
/// result is 1; otherwise 0.
int RunProgram(const std::string &Title, const TModuleFactory &CreateModule);

} // namespace tarvo
