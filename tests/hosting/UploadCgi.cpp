// A CGI program on the engine that accepts uploads, for the end-to-end
// upload tests and the upload benchmark. Temporary files go to the default
// TempDir ("Temp" beside the program). The response, as plain text, one
// line each:
//   field NAME LENGTH SHA256      every form field, by the bytes of its value
//   NAME=VALUE                    every line of the field list as it stands
//   file PATH SIZE MODE SHA256    each file named by a *_FILENAME field, as
//                                 the handler finds it (MODE in octal)
//   peak_kb N                     the process's peak resident memory so far
// The query field "hash=0" leaves the digests out (the benchmark), and
// "cancel=1" installs a handler that cancels the upload at its first file.
// The request header X-Upload-Numbers (a comma-separated list) fixes the
// numbers temporary file names are drawn from, so that a test can lay
// files and links where the upload will look.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <sys/stat.h>

#include "engine/HFileUp.h"
#include "hosting/CGIMain.h"
#include "hosting/GenEng.h"
#include "platform/SysUtils.h"

namespace tarvo {
namespace {

std::string Hex(const unsigned char *Bytes, unsigned Count) {
  static constexpr char Digits[] = "0123456789abcdef";
  std::string Out;
  for (unsigned I = 0; I < Count; ++I) {
    Out += Digits[Bytes[I] >> 4];
    Out += Digits[Bytes[I] & 15];
  }
  return Out;
}

/// SHA-256 of Text, or of the file Path read in steps.
std::string Sha256(const std::string *Text, const std::string *Path) {
  EVP_MD_CTX *Ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(Ctx, EVP_sha256(), nullptr);
  if (Text)
    EVP_DigestUpdate(Ctx, Text->data(), Text->size());
  if (Path) {
    std::ifstream In(*Path, std::ios::binary);
    std::vector<char> Step(65536);
    while (In.read(Step.data(), static_cast<std::streamsize>(Step.size())) || In.gcount() > 0)
      EVP_DigestUpdate(Ctx, Step.data(), static_cast<std::size_t>(In.gcount()));
  }
  unsigned char Digest[EVP_MAX_MD_SIZE];
  unsigned Length = 0;
  EVP_DigestFinal_ex(Ctx, Digest, &Length);
  EVP_MD_CTX_free(Ctx);
  return Hex(Digest, Length);
}

std::string PeakKb() {
  std::ifstream In("/proc/self/status");
  for (std::string Line; std::getline(In, Line);)
    if (Line.starts_with("VmHWM:"))
      return std::to_string(std::atol(Line.c_str() + 6));
  return "?";
}

class TUploadCgiModule : public TDataModule {
public:
  explicit TUploadCgiModule(TComponent *AOwner) : TDataModule(AOwner), FHttp(new TGeneralHttpEngine(this)) {
    FHttp->AllowedMethods().SetPut(true);
    FHttp->SetAutoContentType("text/plain");
    FHttp->SetOnExecRequest([this](TObject *) { Serve(); });
    if (("&" + GetEnvVar("QUERY_STRING") + "&").find("&cancel=1&") != std::string::npos)
      FHttp->SetOnUploadPrepareFile(
          [](TObject *, TStringList &, TStream *&, bool &, bool &CancelUpload) { CancelUpload = true; });
  }

private:
  void Serve() {
    const bool Hash = FormVariable("hash", "1") != "0";
    const TStringList &Fields = *FHttp->FormVariableList();
    for (int I = 0; I < Fields.Count(); ++I) {
      const std::string Value = Fields.ValueFromIndex(I);
      WriteOutputLine("field " + Fields.Names(I) + " " + std::to_string(Value.size()) + " " +
                      (Hash ? Sha256(&Value, nullptr) : "-"));
    }
    for (const std::string &Line : Fields.Lines())
      WriteOutputLine(Line);
    for (int I = 0; I < Fields.Count(); ++I) {
      if (!UpperCase(Fields.Names(I)).ends_with("_FILENAME"))
        continue;
      const auto Paths = TextToStringList(Fields.ValueFromIndex(I));
      for (const std::string &Path : Paths->Lines()) {
        struct stat St {};
        if (::lstat(Path.c_str(), &St) != 0) {
          WriteOutputLine("file " + Path + " missing");
          continue;
        }
        char Mode[8];
        std::snprintf(Mode, sizeof Mode, "%o", static_cast<unsigned>(St.st_mode & 07777));
        WriteOutputLine("file " + Path + " " + std::to_string(St.st_size) + " " + Mode + " " +
                        (Hash ? Sha256(nullptr, &Path) : "-"));
      }
    }
    WriteOutputLine("peak_kb " + PeakKb());
  }

  TGeneralHttpEngine *FHttp; // owned by the module
};

/// The numbers of X-Upload-Numbers in order, then counting up from the last.
void FixUploadNumbers() {
  const std::string List = GetEnvVar("HTTP_X_UPLOAD_NUMBERS");
  if (List.empty())
    return;
  std::vector<int> Numbers;
  for (std::size_t At = 0; At < List.size();) {
    const auto Comma = List.find(',', At);
    Numbers.push_back(std::atoi(List.substr(At, Comma - At).c_str()));
    At = Comma == std::string::npos ? List.size() : Comma + 1;
  }
  SetUploadNumberDraw([Numbers, Next = std::size_t{0}]() mutable {
    const int N = Next < Numbers.size() ? Numbers[Next] : Numbers.back() + static_cast<int>(Next - Numbers.size()) + 1;
    ++Next;
    return N;
  });
}

} // namespace
} // namespace tarvo

int main(int argc, char **argv) {
  using namespace tarvo;
  SetProgramForm(TProgramForm::Windowed);
  SetCommandLine(argc, argv);
  FixUploadNumbers();
  return RunProgram("Tarvo upload test CGI", [] { return CreateDataModule<TUploadCgiModule>(nullptr); });
}
