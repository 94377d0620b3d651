// Sealed session tokens: what opens, what does not and why, on a clock the
// tests move; and the key file's rules.
#include "app/Sessao.h"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using R = TRecusaSessao;

const TRelogioSessao::time_point T0 = TRelogioSessao::time_point(1'790'000'000s);

TChaveSessao Chave(unsigned char Seed) {
  TChaveSessao K{};
  for (std::size_t I = 0; I < K.size(); ++I)
    K[I] = static_cast<unsigned char>(Seed * 31 + I);
  return K;
}

TCredenciaisSessao Joao(TRelogioSessao::time_point Login = T0) {
  return {"joao", "p+&<\"$%# x;\xE9", Login};
}

TEST(SessionToken, OpensToWhatWasSealedAndIsFreshEachTime) {
  const TSeladorSessao S(Chave(1), {});
  for (const TCredenciaisSessao &C : {Joao(), TCredenciaisSessao{"", "", T0},
                                      TCredenciaisSessao{std::string("a\0b;c", 5), std::string(300, 'x'), T0}}) {
    const std::string Token = S.Sela(C, T0);
    EXPECT_EQ(Token.front(), MarcaSessao);
    EXPECT_EQ(Token.find_first_not_of("~ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    const TSessaoAberta A = S.Abre(Token, T0 + 1min);
    ASSERT_TRUE(A.Ok()) << NomeRecusa(A.Recusa);
    EXPECT_EQ(A.Credenciais.Usuario, C.Usuario);
    EXPECT_EQ(A.Credenciais.Senha, C.Senha);
    EXPECT_EQ(A.Credenciais.Login, T0);
    EXPECT_THAT(Token, testing::Not(testing::HasSubstr(C.Usuario.empty() ? "~~" : C.Usuario)));
  }
  // A new nonce each time: the same state never gives the same token.
  EXPECT_NE(S.Sela(Joao(), T0), S.Sela(Joao(), T0));
}

// Every single character of the text, and every bit of the bytes under it,
// matters: no change opens, and the reason says what was hit.
TEST(SessionToken, AnyAlteredByteOrBitIsRefused) {
  const TSeladorSessao S(Chave(1), {});
  const std::string Token = S.Sela(Joao(), T0);
  static constexpr std::string_view Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (std::size_t I = 0; I < Token.size(); ++I) {
    std::string Altered = Token;
    const std::size_t At = Alphabet.find(Token[I]);
    Altered[I] = At == std::string_view::npos ? 'A' : Alphabet[(At + 1) % Alphabet.size()];
    EXPECT_FALSE(S.Abre(Altered, T0).Ok()) << "character " << I;
  }
  const std::string Blob = *DecodificaBase64Url(std::string_view(Token).substr(1));
  for (std::size_t I = 0; I < Blob.size(); ++I) {
    for (int Bit = 0; Bit < 8; ++Bit) {
      std::string Altered = Blob;
      Altered[I] = static_cast<char>(Altered[I] ^ (1 << Bit));
      const R Want = I == 0 ? R::Formato : I < 5 ? R::Chave : R::Adulterada;
      EXPECT_EQ(S.Abre(MarcaSessao + CodificaBase64Url(Altered), T0).Recusa, Want) << "byte " << I << " bit " << Bit;
    }
  }
}

TEST(SessionToken, CutShortOrExtendedOrNotATokenIsRefused) {
  const TSeladorSessao S(Chave(1), {});
  const std::string Token = S.Sela(Joao(), T0);
  for (std::size_t N = 0; N < Token.size(); ++N)
    EXPECT_FALSE(S.Abre(Token.substr(0, N), T0).Ok()) << N;
  for (const std::string &Other :
       std::vector<std::string>{Token + "A", Token + "AA", Token.substr(1), "joao", "~", "~~~~", Token + "="})
    EXPECT_FALSE(S.Abre(Other, T0).Ok()) << Other;
}

TEST(SessionToken, AnotherKeyIsUnknown) {
  const std::string Token = TSeladorSessao(Chave(2), {}).Sela(Joao(), T0);
  EXPECT_EQ(TSeladorSessao(Chave(1), {}).Abre(Token, T0).Recusa, R::Chave);
}

// Each response carries a fresh token, so a phone in use stays in until the
// absolute limit; one left alone past the idle limit is out.
TEST(SessionToken, ExpiresByIdlenessAndByAge) {
  const TSeladorSessao S(Chave(1), {30min, 8h});
  const std::string First = S.Sela(Joao(), T0);
  EXPECT_TRUE(S.Abre(First, T0 + 30min).Ok());
  EXPECT_EQ(S.Abre(First, T0 + 30min + 1s).Recusa, R::Ociosa);

  std::string Token = First;
  auto Now = T0;
  for (; Now + 20min - T0 <= 8h; Now += 20min) {
    const TSessaoAberta A = S.Abre(Token, Now + 20min);
    ASSERT_TRUE(A.Ok()) << NomeRecusa(A.Recusa) << " after " << (Now + 20min - T0) / 1min << " min";
    Token = S.Sela(A.Credenciais, Now + 20min);
  }
  // 8 h after the login, however fresh the token.
  EXPECT_EQ(S.Abre(S.Sela(Joao(), T0 + 8h), T0 + 8h + 1s).Recusa, R::Vencida);
  EXPECT_EQ(S.Abre(Token, Now + 20min).Recusa, R::Vencida);

  // A token issued ahead of this clock by more than a server's drift.
  EXPECT_TRUE(S.Abre(S.Sela(Joao(), T0 + 4min), T0).Ok());
  EXPECT_EQ(S.Abre(S.Sela(Joao(), T0 + 6min), T0).Recusa, R::Futura);
}

// After a rotation the previous key still opens its tokens for one absolute
// lifetime, so that nobody is logged out mid-session; then it opens none.
TEST(SessionToken, PreviousKeyDuringAndAfterRotation) {
  const TSeladorSessao Old(Chave(1), {30min, 8h});
  TSeladorSessao New(Chave(2), {30min, 8h});
  const auto Rotated = T0 + 1h;
  New.AceitaAnterior(Chave(1), Rotated);

  const std::string Before = Old.Sela(Joao(T0), Rotated - 10min);
  const TSessaoAberta During = New.Abre(Before, Rotated + 10min);
  ASSERT_TRUE(During.Ok()) << NomeRecusa(During.Recusa);
  // What the server answers with is sealed under the new key.
  EXPECT_TRUE(
      TSeladorSessao(Chave(2), {30min, 8h}).Abre(New.Sela(During.Credenciais, Rotated + 10min), Rotated + 11min).Ok());

  // A server still on the old key past the grace period.
  const std::string Late = Old.Sela(Joao(Rotated + 7h), Rotated + 8h - 5min);
  EXPECT_TRUE(New.Abre(Late, Rotated + 8h - 1s).Ok());
  EXPECT_EQ(New.Abre(Late, Rotated + 8h).Recusa, R::ChaveVelha);
  // Without the previous key, its tokens are unknown.
  EXPECT_EQ(TSeladorSessao(Chave(2), {}).Abre(Before, Rotated).Recusa, R::Chave);
}

TEST(SessionToken, Base64UrlHasOneSpellingPerValue) {
  const std::pair<std::string, std::string> Vectors[] = {{"", ""},        {"f", "Zg"},        {"fo", "Zm8"},
                                                         {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"\xFB\xFF", "-_8"}};
  for (const auto &[Plain, Text] : Vectors) {
    EXPECT_EQ(CodificaBase64Url(Plain), Text);
    EXPECT_EQ(DecodificaBase64Url(Text), Plain);
  }
  // Padding, the other alphabet, an impossible length, unused bits set.
  for (const char *Bad : {"Zg==", "+/8", "Z", "Zh", "Zm9"})
    EXPECT_EQ(DecodificaBase64Url(Bad), std::nullopt) << Bad;
}

class SessionKeyFile : public testing::Test {
protected:
  void SetUp() override {
    Dir = testing::TempDir() + "tarvo_sessao_" + testing::UnitTest::GetInstance()->current_test_info()->name();
    mkdir(Dir.c_str(), 0700);
    Path = Dir + "/sessao.key";
  }
  void TearDown() override {
    unlink(Path.c_str());
    unlink((Path + ".link").c_str());
    rmdir(Dir.c_str());
  }
  std::string Dir, Path;
};

TEST_F(SessionKeyFile, MissingIsMadeOwnerOnlyThenReadAgain) {
  EXPECT_EQ(LeChaveSessao(Path, false).Erro, "");
  EXPECT_FALSE(LeChaveSessao(Path, false).Chave);

  const TChaveLida Made = LeChaveSessao(Path, true);
  ASSERT_TRUE(Made.Chave) << Made.Erro;
  struct stat Info {};
  ASSERT_EQ(stat(Path.c_str(), &Info), 0);
  EXPECT_EQ(Info.st_mode & 07777, 0600u);
  EXPECT_EQ(Info.st_size, 32);
  const TChaveLida Again = LeChaveSessao(Path, true);
  ASSERT_TRUE(Again.Chave);
  EXPECT_EQ(*Again.Chave, *Made.Chave);
  // Nothing else was left in the folder.
  EXPECT_EQ(system(("test $(ls -A '" + Dir + "' | wc -l) -eq 1").c_str()), 0);
}

TEST_F(SessionKeyFile, OpenToOthersWrongSizeOrALinkIsRefused) {
  ASSERT_TRUE(LeChaveSessao(Path, true).Chave);
  for (mode_t Mode : {0640, 0604, 0620, 0602}) {
    chmod(Path.c_str(), Mode);
    const TChaveLida Read = LeChaveSessao(Path, true);
    EXPECT_FALSE(Read.Chave) << std::oct << Mode;
    EXPECT_THAT(Read.Erro, testing::HasSubstr("mode 0" + std::to_string(Mode / 64) + std::to_string(Mode / 8 % 8) +
                                              std::to_string(Mode % 8)));
  }
  chmod(Path.c_str(), 0600);
  ASSERT_EQ(symlink(Path.c_str(), (Path + ".link").c_str()), 0);
  EXPECT_FALSE(LeChaveSessao(Path + ".link", true).Chave);
  std::ofstream(Path, std::ios::binary | std::ios::trunc) << std::string(31, 'k');
  EXPECT_THAT(LeChaveSessao(Path, true).Erro, testing::HasSubstr("holds 31 bytes"));
}

} // namespace
} // namespace tarvo
