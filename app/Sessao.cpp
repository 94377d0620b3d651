/*
 * Seals a user name and password into a text token under a shared key, opens such tokens again,
 * and loads or creates the file that holds the key. LeChaveSessao supplies the key to
 * TSeladorSessao, which derives a short id from it; Sela writes header, nonce, ciphertext and tag
 * in a fixed layout, and Abre cuts the same offsets apart. Abre reports the first check that
 * fails, and its time limits are applied only after authentication. The sealer's state changes
 * only in its constructor and AceitaAnterior, which must run before Abre can recognise a token of
 * the previous key.
 */
#include "app/Sessao.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mail/MimeUtil.h"

namespace tarvo {

namespace {

constexpr unsigned char Versao = 1;
constexpr std::size_t TamanhoId = 4;
constexpr std::size_t TamanhoTempo = 4;
/// Version, key id and the two times: authenticated, not encrypted.
constexpr std::size_t TamanhoCabecalho = 1 + TamanhoId + 2 * TamanhoTempo;
constexpr std::size_t TamanhoNonce = 12;
constexpr std::size_t TamanhoTag = 16;
/// The user name's length ahead of the plaintext.
constexpr std::size_t TamanhoComprimento = 2;
// 13 + 12 + 2 + 16 = 43 bytes, an empty user name and password. Abre refuses less, so its later
// offsets and the two length bytes of the plaintext are known to exist.
constexpr std::size_t MenorToken = TamanhoCabecalho + TamanhoNonce + TamanhoComprimento + TamanhoTag;
/// How far ahead of this clock another server's may run.
constexpr std::chrono::minutes Tolerancia{5};

constexpr char Alfabeto[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using TCipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

TCipherCtx NovoContexto() {
  TCipherCtx Ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!Ctx)
    throw std::runtime_error("session token: no cipher context");
  return Ctx;
}

const unsigned char *Bytes(std::string_view Text) {
  return reinterpret_cast<const unsigned char *>(Text.data());
}

// Writes whole seconds, most significant byte first: 0x01020304 goes out as 01 02 03 04. Fractions
// of a second are lost, so a time read back may be slightly earlier than the one given.
void PoeTempo(std::string &Out, TRelogioSessao::time_point T) {
  const auto Seconds =
      static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(T.time_since_epoch()).count());
  for (int Shift = 24; Shift >= 0; Shift -= 8)
    Out += static_cast<char>((Seconds >> Shift) & 0xFF);
}

// Reads just the first four bytes, so callers may pass a view that runs on past the time. The cast
// to unsigned char keeps bytes from 0x80 up from being sign-extended over the others.
TRelogioSessao::time_point LeTempo(std::string_view In) {
  std::uint32_t Seconds = 0;
  for (std::size_t I = 0; I < TamanhoTempo; ++I)
    Seconds = (Seconds << 8) | static_cast<unsigned char>(In[I]);
  return TRelogioSessao::time_point(std::chrono::seconds(Seconds));
}

int Valor(char C) {
  const char *At = std::strchr(Alfabeto, C);
  // strchr also finds the terminating NUL, which would give 64, a value that does not fit in six
  // bits; hence the separate test for it.
  return C != '\0' && At ? static_cast<int>(At - Alfabeto) : -1;
}

/// Count random bytes into Out for a nonce: from the kernel's generator (the one
/// OpenSSL's own seeds from), since a CGI process seals one token and
/// OpenSSL's generator costs it milliseconds to set up; RAND_bytes where
/// the kernel's is not there.
bool BytesAleatorios(unsigned char *Out, std::size_t Count) {
  // A short count is treated like a failure: RAND_bytes then fills the whole buffer again.
  if (getrandom(Out, Count, 0) == static_cast<ssize_t>(Count))
    return true;
  return RAND_bytes(Out, static_cast<int>(Count)) == 1;
}

/// Whether the file behind Fd is fit to hold a key: a regular file that
/// neither the group nor others may touch, of exactly the key's size.
std::string ExameChave(int Fd, const std::string &Path, struct stat &Info) {
  // Examines the open descriptor and not the path, so the file checked is the one LeChaveSessao
  // reads, even if the name is replaced in between. An empty result means fit, and Info is left
  // filled for the caller's use of the modification time.
  if (fstat(Fd, &Info) != 0)
    return Path + ": " + std::strerror(errno);
  if (!S_ISREG(Info.st_mode))
    return Path + ": not a regular file";
  // Any bit for the group or others refuses the file: 0640 & 077 leaves 040, while 0600 leaves 0.
  if ((Info.st_mode & 077) != 0) {
    char Mode[8];
    std::snprintf(Mode, sizeof Mode, "%04o", static_cast<unsigned>(Info.st_mode & 07777));
    return Path + ": the group or others may use it (mode " + Mode +
           "); it must be 0600, owned by the web server's user";
  }
  if (Info.st_size != static_cast<off_t>(TamanhoChaveSessao))
    return Path + ": holds " + std::to_string(Info.st_size) + " bytes, not " + std::to_string(TamanhoChaveSessao);
  return "";
}

/// Makes the key file: written whole under a private name, then linked to
/// its own name, which fails when another process made it meanwhile.
std::string CriaChave(const std::string &Path) {
  TChaveSessao Key{};
  if (RAND_bytes(Key.data(), static_cast<int>(Key.size())) != 1)
    return Path + ": no random bytes to make a key";
  const std::string Temp = Path + ".novo." + std::to_string(getpid());
  // O_EXCL insists on a new file, and mode 0600 is what ExameChave will accept when the key is
  // read back.
  const int Fd = open(Temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (Fd < 0)
    return Path + ": cannot make it (" + std::strerror(errno) + ")";
  // The data is flushed before link gives it the final name, so no reader finds a partly written
  // key there. A short write counts as a failure.
  const bool Written = write(Fd, Key.data(), Key.size()) == static_cast<ssize_t>(Key.size()) && fsync(Fd) == 0;
  close(Fd);
  OPENSSL_cleanse(Key.data(), Key.size());
  std::string Error;
  // EEXIST is no error: another process's key already stands under the name and this one is
  // dropped.
  if (!Written)
    Error = Path + ": cannot write it (" + std::strerror(errno) + ")";
  else if (link(Temp.c_str(), Path.c_str()) != 0 && errno != EEXIST)
    Error = Path + ": cannot make it (" + std::strerror(errno) + ")";
  // Runs on success too: after link the file has two names, and removing the temporary one leaves
  // the key under Path.
  unlink(Temp.c_str());
  return Error;
}

} // namespace

const char *NomeRecusa(TRecusaSessao Recusa) {
  switch (Recusa) {
  case TRecusaSessao::Nenhuma:
    return "none";
  case TRecusaSessao::Formato:
    return "malformed token";
  case TRecusaSessao::Chave:
    return "sealed under an unknown key";
  case TRecusaSessao::Adulterada:
    return "authentication failed (altered or forged)";
  case TRecusaSessao::Ociosa:
    return "idle past the limit";
  case TRecusaSessao::Vencida:
    return "login older than the absolute limit";
  case TRecusaSessao::Futura:
    return "issued in the future (a clock is wrong)";
  case TRecusaSessao::ChaveVelha:
    return "sealed under the previous key after its grace period";
  }
  return "?";
}

std::string CodificaBase64Url(std::string_view In) {
  // The mail code's base64 in the URL-safe alphabet, without its padding.
  std::string Out = EncodeBase64(In);
  // With nothing but padding, or an empty text, npos + 1 wraps to 0 and the whole string is
  // erased.
  Out.erase(Out.find_last_not_of('=') + 1);
  for (char &C : Out)
    C = C == '+' ? '-' : C == '/' ? '_' : C;
  return Out;
}

std::optional<std::string> DecodificaBase64Url(std::string_view Text) {
  // One character left over carries only six bits, too few for a byte.
  if (Text.size() % 4 == 1)
    return std::nullopt;
  std::string Out;
  Out.reserve(Text.size() * 3 / 4);
  // Holds the bits read so far, of which only the lowest Count are still pending. "QUI" has values
  // 16, 20 and 8: after two characters 1044 >> 4 gives 65, after three 66824 >> 2 ends in 66, so
  // "AB" comes out with two zero bits left. "QUJ" leaves 01 and is refused.
  std::uint32_t Bits = 0;
  int Count = 0;
  for (char C : Text) {
    const int V = Valor(C);
    if (V < 0)
      return std::nullopt;
    Bits = (Bits << 6) | static_cast<std::uint32_t>(V);
    Count += 6;
    if (Count >= 8) {
      Count -= 8;
      Out += static_cast<char>((Bits >> Count) & 0xFF);
    }
  }
  // The bits left over must be zero: else two texts would read the same.
  if ((Bits & ((1u << Count) - 1)) != 0)
    return std::nullopt;
  return Out;
}

// The id is the first four bytes of the key's SHA-256, so servers with the same key file agree on
// it without further setup. It only selects a key; the GCM tag proves the token.
TSeladorSessao::TChave TSeladorSessao::Prepara(const TChaveSessao &Bytes) {
  TChave K;
  K.Bytes = Bytes;
  unsigned char Digest[EVP_MAX_MD_SIZE];
  unsigned int Length = 0;
  if (EVP_Digest(Bytes.data(), Bytes.size(), Digest, &Length, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("session token: no SHA-256");
  std::memcpy(K.Id.data(), Digest, K.Id.size());
  return K;
}

TSeladorSessao::TSeladorSessao(const TChaveSessao &Atual, TLimites Limites)
    : FAtual(Prepara(Atual)), FLimites(Limites) {}

// Only one previous key is held; another call replaces it. With a limit of 8 hours, a key replaced
// at 10:00 is refused from 18:00 on, when logins made before the change have reached their limit
// as well.
void TSeladorSessao::AceitaAnterior(const TChaveSessao &Anterior, TRelogioSessao::time_point Substituida) {
  FAnterior = Prepara(Anterior);
  FAnteriorAte = Substituida + FLimites.Maximo;
}

std::string TSeladorSessao::Sela(const TCredenciaisSessao &Credenciais, TRelogioSessao::time_point Agora) const {
  // The length travels in two bytes, so a longer name would be cut off at the wrong place on
  // opening.
  if (Credenciais.Usuario.size() > 0xFFFF)
    throw std::runtime_error("session token: user name too long");
  std::string Blob;
  // The order is fixed: Abre reads the id at offset 1, the login at 5 and the issue time at 9, and
  // these 13 bytes are what the tag authenticates besides the ciphertext.
  Blob += static_cast<char>(Versao);
  Blob.append(reinterpret_cast<const char *>(FAtual.Id.data()), FAtual.Id.size());
  PoeTempo(Blob, Credenciais.Login);
  PoeTempo(Blob, Agora);
  // GCM loses its protection if a nonce repeats under one key, so a failure to get random bytes
  // must stop the sealing.
  unsigned char Nonce[TamanhoNonce];
  if (!BytesAleatorios(Nonce, sizeof Nonce))
    throw std::runtime_error("session token: no random bytes");
  Blob.append(reinterpret_cast<const char *>(Nonce), sizeof Nonce);

  std::string Plain;
  // The length prefix makes a separator unnecessary, so either text may hold any byte. A name of
  // 300 bytes is written as 01 2C; the password is whatever follows the name.
  Plain += static_cast<char>(Credenciais.Usuario.size() >> 8);
  Plain += static_cast<char>(Credenciais.Usuario.size() & 0xFF);
  Plain += Credenciais.Usuario;
  Plain += Credenciais.Senha;

  TCipherCtx Ctx = NovoContexto();
  int Length = 0;
  std::string Cipher(Plain.size() + TamanhoTag, '\0');
  auto *Out = reinterpret_cast<unsigned char *>(Cipher.data());
  // OpenSSL needs this order: cipher, nonce length, key and nonce, header (null output),
  // plaintext, final, tag. GCM output is as long as its input, so the tag goes right behind it at
  // Plain.size().
  const bool Ok = EVP_EncryptInit_ex(Ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_ctrl(Ctx.get(), EVP_CTRL_GCM_SET_IVLEN, TamanhoNonce, nullptr) == 1 &&
                  EVP_EncryptInit_ex(Ctx.get(), nullptr, nullptr, FAtual.Bytes.data(), Nonce) == 1 &&
                  EVP_EncryptUpdate(Ctx.get(), nullptr, &Length, Bytes(Blob), TamanhoCabecalho) == 1 &&
                  EVP_EncryptUpdate(Ctx.get(), Out, &Length, Bytes(Plain), static_cast<int>(Plain.size())) == 1 &&
                  EVP_EncryptFinal_ex(Ctx.get(), Out + Length, &Length) == 1 &&
                  EVP_CIPHER_CTX_ctrl(Ctx.get(), EVP_CTRL_GCM_GET_TAG, TamanhoTag, Out + Plain.size()) == 1;
  // Comes before the check so that a failed sealing also wipes the password.
  OPENSSL_cleanse(Plain.data(), Plain.size());
  if (!Ok)
    throw std::runtime_error("session token: sealing failed");
  return MarcaSessao + CodificaBase64Url(Blob + Cipher);
}

TSessaoAberta TSeladorSessao::Abre(std::string_view Token, TRelogioSessao::time_point Agora) const {
  // Recusa starts as Formato, so the plain returns below report a malformed token.
  TSessaoAberta Result;
  if (Token.empty() || Token.front() != MarcaSessao)
    return Result;
  const std::optional<std::string> Blob = DecodificaBase64Url(Token.substr(1));
  if (!Blob || Blob->size() < MenorToken || static_cast<unsigned char>((*Blob)[0]) != Versao)
    return Result;
  const std::string_view B(*Blob);

  // Which key: the id is no secret, but it is compared without a shortcut
  // all the same.
  const auto *Id = Bytes(B.substr(1, TamanhoId));
  const TChave *Key = nullptr;
  if (CRYPTO_memcmp(Id, FAtual.Id.data(), TamanhoId) == 0)
    Key = &FAtual;
  else if (FAnterior && CRYPTO_memcmp(Id, FAnterior->Id.data(), TamanhoId) == 0)
    Key = &*FAnterior;
  if (!Key) {
    Result.Recusa = TRecusaSessao::Chave;
    return Result;
  }

  const std::string_view Nonce = B.substr(TamanhoCabecalho, TamanhoNonce);
  // A plaintext of 8 bytes makes a blob of 49: the ciphertext starts at 25 and is 49 - 13 - 12 -
  // 16 = 8 long, and the tag starts at 33.
  const std::string_view Cipher =
      B.substr(TamanhoCabecalho + TamanhoNonce, B.size() - TamanhoCabecalho - TamanhoNonce - TamanhoTag);
  std::string Tag(B.substr(B.size() - TamanhoTag));
  std::string Plain(Cipher.size(), '\0');
  auto *Out = reinterpret_cast<unsigned char *>(Plain.data());
  TCipherCtx Ctx = NovoContexto();
  int Length = 0;
  // The tag is checked inside OpenSSL in constant time.
  const bool Authentic =
      EVP_DecryptInit_ex(Ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(Ctx.get(), EVP_CTRL_GCM_SET_IVLEN, TamanhoNonce, nullptr) == 1 &&
      EVP_DecryptInit_ex(Ctx.get(), nullptr, nullptr, Key->Bytes.data(), Bytes(Nonce)) == 1 &&
      EVP_DecryptUpdate(Ctx.get(), nullptr, &Length, Bytes(B), TamanhoCabecalho) == 1 &&
      EVP_DecryptUpdate(Ctx.get(), Out, &Length, Bytes(Cipher), static_cast<int>(Cipher.size())) == 1 &&
      EVP_CIPHER_CTX_ctrl(Ctx.get(), EVP_CTRL_GCM_SET_TAG, TamanhoTag, Tag.data()) == 1 &&
      EVP_DecryptFinal_ex(Ctx.get(), Out + Length, &Length) == 1;
  // OpenSSL has already written decrypted bytes to Plain before the tag is checked, so they are
  // wiped and not used.
  if (!Authentic) {
    OPENSSL_cleanse(Plain.data(), Plain.size());
    Result.Recusa = TRecusaSessao::Adulterada;
    return Result;
  }
  const std::size_t UserLength = static_cast<unsigned char>(Plain[0]) << 8 | static_cast<unsigned char>(Plain[1]);
  // Keeps the substr calls below in range. Equality is allowed and means an empty password.
  if (UserLength > Plain.size() - TamanhoComprimento) {
    OPENSSL_cleanse(Plain.data(), Plain.size());
    return Result;
  }

  // The times are authenticated: only now do they mean anything.
  const TRelogioSessao::time_point Login = LeTempo(B.substr(1 + TamanhoId));
  const TRelogioSessao::time_point Issued = LeTempo(B.substr(1 + TamanhoId + TamanhoTempo));
  // The order decides which reason is logged: a token both idle and past the login limit is
  // Vencida. An age exactly equal to a limit still opens. An issue time up to five minutes ahead
  // gives a negative age, which passes the idle test.
  if (Issued > Agora + Tolerancia || Login > Issued)
    Result.Recusa = TRecusaSessao::Futura;
  else if (Key != &FAtual && Agora >= FAnteriorAte)
    Result.Recusa = TRecusaSessao::ChaveVelha;
  else if (Agora - Login > FLimites.Maximo)
    Result.Recusa = TRecusaSessao::Vencida;
  else if (Agora - Issued > FLimites.Ociosidade)
    Result.Recusa = TRecusaSessao::Ociosa;
  else
    Result.Recusa = TRecusaSessao::Nenhuma;
  if (Result.Ok()) {
    Result.Credenciais.Usuario = Plain.substr(TamanhoComprimento, UserLength);
    Result.Credenciais.Senha = Plain.substr(TamanhoComprimento + UserLength);
    Result.Credenciais.Login = Login;
  }
  OPENSSL_cleanse(Plain.data(), Plain.size());
  return Result;
}

TChaveLida LeChaveSessao(const std::string &Path, bool CriaSeFaltar) {
  TChaveLida Result;
  int Fd = open(Path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // Only a missing file leads to a new key; one that exists but cannot be opened is reported and
  // left alone.
  if (Fd < 0 && errno == ENOENT && CriaSeFaltar) {
    if (std::string Error = CriaChave(Path); !Error.empty()) {
      Result.Erro = Error;
      return Result;
    }
    // Reads the file back instead of taking the key just made, since another process may have won
    // the link.
    Fd = open(Path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (Fd < 0) {
    Result.Erro = errno == ENOENT && !CriaSeFaltar ? "" : Path + ": " + std::strerror(errno);
    return Result;
  }
  struct stat Info {};
  Result.Erro = ExameChave(Fd, Path, Info);
  TChaveSessao Key{};
  if (Result.Erro.empty() && read(Fd, Key.data(), Key.size()) != static_cast<ssize_t>(Key.size()))
    Result.Erro = Path + ": cannot read it";
  close(Fd);
  if (Result.Erro.empty()) {
    Result.Chave = Key;
    // For the previous key this time starts the grace period, so rewriting that file later extends
    // it.
    Result.Data = TRelogioSessao::time_point(std::chrono::seconds(Info.st_mtim.tv_sec));
  }
  OPENSSL_cleanse(Key.data(), Key.size());
  return Result;
}

} // namespace tarvo
