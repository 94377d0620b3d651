// Sealed sessions: the user name and password of a logged-in phone carried
// in its links as an opaque token instead of in the clear.
//
// The gateway stays stateless: a token holds everything it needs (user name,
// password, the time of the login and of its own issue), sealed with
// AES-256-GCM under a key that every server of a pool shares through one
// file. A token that was altered in any bit, sealed under another key, left
// idle too long or older than the longest session opens to nothing; the
// caller is told why, for its log, and never what the token held.
//
// Wire form: "~" then base64url without padding of
//   version (1 byte) | key id (4) | login (4) | issued (4) | nonce (12) |
//   ciphertext | tag (16)
// where the first 13 bytes are the additional authenticated data, the times
// are whole seconds since 1970 (big-endian, unsigned: until 2106; short,
// since every link of a deck refers to the token) and the plaintext is the
// user name's length (2 bytes, big-endian), the user name and the password.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo {

/// The gateway's clock for sessions: wall time, since a token must mean the
/// same on every server of a pool.
using TRelogioSessao = std::chrono::system_clock;

/// Bytes of a session key (AES-256).
inline constexpr std::size_t TamanhoChaveSessao = 32;
using TChaveSessao = std::array<unsigned char, TamanhoChaveSessao>;

/// What a token carries.
struct TCredenciaisSessao {
  std::string Usuario;
  std::string Senha;
  /// When the user logged in: the absolute limit counts from here.
  TRelogioSessao::time_point Login;
};

/// Why a token did not open.
enum class TRecusaSessao {
  Nenhuma,    ///< it opened
  Formato,    ///< not a token of this version, or cut short
  Chave,      ///< sealed under a key this gateway does not hold
  Adulterada, ///< the authentication failed: altered, or forged
  Ociosa,     ///< issued longer ago than the idle limit
  Vencida,    ///< the login is older than the absolute limit
  Futura,     ///< issued later than this clock allows (a server's clock is wrong)
  ChaveVelha, ///< sealed under the previous key after its grace period
};

/// A name for the log.
const char *NomeRecusa(TRecusaSessao Recusa);

/// The result of opening a token: Recusa is Nenhuma when Credenciais holds
/// what it carried.
struct TSessaoAberta {
  TRecusaSessao Recusa = TRecusaSessao::Formato;
  TCredenciaisSessao Credenciais;
  bool Ok() const { return Recusa == TRecusaSessao::Nenhuma; }
};

/// The first character of every token: field 1 of "parametros" that starts
/// with it is a token, not a user name.
inline constexpr char MarcaSessao = '~';

/// Seals and opens tokens under the current key; opens those of the
/// previous key too, for one absolute lifetime after it was replaced.
class TSeladorSessao {
public:
  struct TLimites {
    /// A token not used for longer than this opens to nothing.
    std::chrono::seconds Ociosidade = std::chrono::minutes(30);
    /// No token opens longer than this after the login.
    std::chrono::seconds Maximo = std::chrono::hours(8);
  };

  TSeladorSessao(const TChaveSessao &Atual, TLimites Limites);
  /// Also opens tokens of Anterior until Substituida + Maximo.
  void AceitaAnterior(const TChaveSessao &Anterior, TRelogioSessao::time_point Substituida);

  /// A fresh token (a new random nonce every time) issued at Agora.
  /// Raises std::runtime_error when the system has no random bytes.
  std::string Sela(const TCredenciaisSessao &Credenciais, TRelogioSessao::time_point Agora) const;
  /// What Token carries, or why it does not open at Agora.
  TSessaoAberta Abre(std::string_view Token, TRelogioSessao::time_point Agora) const;

private:
  struct TChave {
    TChaveSessao Bytes{};
    std::array<unsigned char, 4> Id{};
  };
  static TChave Prepara(const TChaveSessao &Bytes);

  TChave FAtual;
  std::optional<TChave> FAnterior;
  TRelogioSessao::time_point FAnteriorAte;
  TLimites FLimites;
};

/// base64url without padding (RFC 4648, section 5).
std::string CodificaBase64Url(std::string_view Bytes);
/// The bytes of a base64url text without padding; nothing for any other
/// character, an impossible length, or unused bits that are not zero (so
/// that every token has exactly one spelling).
std::optional<std::string> DecodificaBase64Url(std::string_view Text);

/// A key read from its file, or why there is none.
struct TChaveLida {
  std::optional<TChaveSessao> Chave;
  /// Why there is none (for the log); empty when there is a key, or when
  /// the file is missing and was not to be made.
  std::string Erro;
  /// The file's modification time (for the previous key: when it was
  /// replaced).
  TRelogioSessao::time_point Data;
};
/// The session key in the file Path. With CriaSeFaltar a missing file is
/// made: 32 random bytes, mode 0600, published under its name only once
/// written whole (so that servers starting together all read the same key).
/// A file that the group or others may read or write, that is not a regular
/// file (a symbolic link included) or that does not hold exactly 32 bytes
/// is refused.
TChaveLida LeChaveSessao(const std::string &Path, bool CriaSeFaltar);

} // namespace tarvo
