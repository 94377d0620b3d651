#include "hosting/CGIMain.h"

#include <cstdio>
#include <exception>

#include "hosting/CGISEng.h"
#include "platform/Application.h"

namespace tarvo {

int RunProgram(const std::string &Title, const TModuleFactory &CreateModule) {
  try {
    StartStandardCgi();
    Application().Initialize();
    Application().SetTitle(Title);
    std::unique_ptr<TDataModule> Module = CreateModule();
    // The hosting units finish while the data module and its engines still
    // exist: a console request is sent from there.
    FinishStandardCgi();
    return 0;
  } catch (const std::exception &E) {
    std::fprintf(stderr, "%s: %s\n", Title.c_str(), E.what());
    return 1;
  }
}

} // namespace tarvo
