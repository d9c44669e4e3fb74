/*
 * Checks the hashing, encoding, random, password, token, encryption and sealed JSON helpers
 * against known answers, by round trips and with deliberately damaged input. The lower helpers
 * also serve the later tests: forged tokens are assembled by hand from Base64UrlEncode and
 * HmacSha256, so a fault in those shows up in the token tests too. Failures come back as error
 * values that the tests inspect. The token tests share a fixture whose fake clock is moved by
 * hand, which lets expiry be checked to the second.
 */
#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "framework/security/crypto.h"
#include "framework/security/encrypt.h"
#include "framework/security/jwt.h"
#include "framework/security/password.h"
#include "framework/security/random.h"
#include "framework/security/sealed_json.h"

namespace tallowfen::framework::security {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(DigestTest, KnownAnswers) {
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // RFC 4231 test cases 1 and 2.
  EXPECT_EQ(HmacSha256Hex(std::string(20, '\x0b'), "Hi There"),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(HmacSha256Hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // RFC 4231 test case 6: a key longer than the block size is hashed first.
  EXPECT_EQ(HmacSha256Hex(std::string(131, '\xaa'),
                          "Test Using Larger Than Block-Size Key - Hash Key First"),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(ConstantTimeEqualTest, ComparesWholeTexts) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("secret", "secret"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secreT"));
  // Differs only by an added character. A comparison that stopped at the end of the shorter text
  // would accept it.
  EXPECT_FALSE(ConstantTimeEqual("secret", "secret!"));
  EXPECT_FALSE(ConstantTimeEqual("", "x"));
}

TEST(EncodingTest, Base64RoundTripsAndRfcVectors) {
  // The lengths run from zero to six bytes, so each remainder modulo three occurs: one byte over
  // gives two padding signs, two bytes over give one, and no remainder gives none.
  const std::pair<std::string, std::string> kVectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : kVectors) {
    EXPECT_EQ(Base64Encode(plain), encoded);
    EXPECT_EQ(Base64Decode(encoded).value(), plain);
  }
  // The explicit length keeps the zero bytes, where a plain C string would end at the first. The
  // first three bytes split into the six-bit values 62, 63, 62, 63, the two on which the standard
  // and URL alphabets differ, hence +/+/ against -_-_.
  const std::string binary("\xfb\xff\xbf\x00\x01\x00", 6);
  EXPECT_EQ(Base64Encode(binary), "+/+/AAEA");
  EXPECT_EQ(Base64UrlEncode(binary), "-_-_AAEA");
  EXPECT_EQ(Base64UrlEncode("f"), "Zg");
  EXPECT_EQ(Base64UrlDecode("Zg").value(), "f");
  EXPECT_EQ(Base64UrlDecode("Zg==").value(), "f");
  EXPECT_EQ(Base64UrlDecode("-_-_AAEA").value(), binary);
}

TEST(EncodingTest, RejectsInvalidText) {
  // In order: padding missing, padding short, one character that cannot hold a byte, leftover bits
  // that are not zero, a line break, a foreign character, the URL alphabet. For Zh==, h is 33 or
  // 100001, and only its top two bits belong to the decoded byte; ignoring the rest would give one
  // byte several spellings.
  for (std::string_view bad : {"Zg", "Zg=", "Z===", "Zh==", "Zm9v\n", "Zm9v!", "-_-_"}) {
    EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
  }
  for (std::string_view bad : {"+/+/", "Z", "Zh", "Zg=", "Zm9v Yg"}) {
    EXPECT_FALSE(Base64UrlDecode(bad).has_value()) << bad;
  }
  EXPECT_EQ(HexDecode("00fF10").value(), std::string("\x00\xff\x10", 3));
  EXPECT_FALSE(HexDecode("abc").has_value());
  EXPECT_FALSE(HexDecode("zz").has_value());
}

TEST(RandomTest, StringsUseOnlyTheAlphabetAndTheLength) {
  auto id = RandomId();
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->size(), 15u);
  EXPECT_EQ(id->find_first_not_of(kAlphabetLowerDigits), std::string::npos) << *id;

  // Over many draws from a 3-letter alphabet every letter appears and nothing else does.
  auto s = RandomString(3000, "xyz");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->size(), 3000u);
  EXPECT_EQ(std::set<char>(s->begin(), s->end()), (std::set<char>{'x', 'y', 'z'}));
  for (char c : {'x', 'y', 'z'}) {
    // Each letter's share stays near a third (far outside chance if the draw were skewed).
    auto n = std::count(s->begin(), s->end(), c);
    // 3000 draws from three letters give 1000 each on average with a standard deviation of about
    // 26, so the limits lie more than seven deviations away.
    EXPECT_GT(n, 800) << c;
    EXPECT_LT(n, 1200) << c;
  }

  // Length zero is a valid request, an empty alphabet is not. The 257 letters refused below are
  // one more than a single byte can tell apart.
  EXPECT_EQ(RandomString(0, "ab").value(), "");
  EXPECT_FALSE(RandomString(5, "").has_value());
  EXPECT_FALSE(RandomString(5, std::string(257, 'a')).has_value());

  auto hex = RandomHex(16);
  ASSERT_TRUE(hex.has_value());
  EXPECT_EQ(hex->size(), 32u);
  EXPECT_EQ(hex->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(RandomHex(16).value(), *hex);
  EXPECT_EQ(RandomBytes(40).value().size(), 40u);
}

TEST(PasswordTest, HashesAndChecks) {
  auto hash = HashPassword("correct horse battery staple");
  ASSERT_TRUE(hash.has_value()) << hash.error().Text();
  // The prefix names bcrypt version 2b and cost 10, the default here. Its 7 characters, 22 of salt
  // and 31 of hash make up the 60 checked next.
  EXPECT_EQ(hash->substr(0, 7), "$2b$10$");
  EXPECT_EQ(hash->size(), 60u);
  EXPECT_TRUE(CheckPassword(*hash, "correct horse battery staple"));
  EXPECT_FALSE(CheckPassword(*hash, "correct horse battery stapler"));
  EXPECT_FALSE(CheckPassword(*hash, ""));
  // Salted: the same password hashes differently each time.
  EXPECT_NE(HashPassword("correct horse battery staple").value(), *hash);

  // A stored value that is not a hash fails the check. The second line uses the same text on both
  // sides, so a fallback to plain comparison would be caught.
  EXPECT_FALSE(CheckPassword("", "x"));
  EXPECT_FALSE(CheckPassword("not a hash", "not a hash"));
  // A non-bcrypt crypt(3) setting is not accepted as a stored hash.
  EXPECT_FALSE(CheckPassword("ab01FAX.bQRSU", "password"));
}

TEST(PasswordTest, RefusesWhatBcryptWouldMishandle) {
  // Cost 9 is just under the default of 10 and is refused; 32 is past bcrypt's maximum of 31.
  EXPECT_FALSE(HashPassword("pw", 9).has_value());
  EXPECT_FALSE(HashPassword("pw", 32).has_value());
  EXPECT_EQ(HashPassword(std::string(73, 'a')).error().Text(), "password length exceeds 72 bytes");
  // A bcrypt routine that takes a C string would hash this like the single letter a. The explicit
  // length is what carries the zero byte into the string.
  EXPECT_FALSE(HashPassword(std::string("a\0b", 3)).has_value());

  // Only the first 72 bytes count in bcrypt, so a longer password must not pass as the shorter.
  auto hash = HashPassword(std::string(72, 'a'));
  ASSERT_TRUE(hash.has_value());
  EXPECT_TRUE(CheckPassword(*hash, std::string(72, 'a')));
  EXPECT_FALSE(CheckPassword(*hash, std::string(72, 'a') + "tail"));
  auto prefix = HashPassword("abc");
  ASSERT_TRUE(prefix.has_value());
  // The first three bytes equal the hashed password, so a check that stopped at the zero byte
  // would pass.
  EXPECT_FALSE(CheckPassword(*prefix, std::string("abc\0def", 7)));
}

class JwtTest : public ::testing::Test {
 protected:
  base::FakeClock clock_;
  const std::string secret_ = "server-secret";
};

TEST_F(JwtTest, RoundTripAndExpiry) {
  auto token = SignJwt(json{{"id", "abc123"}, {"type", "auth"}}, secret_, 1h, clock_);
  ASSERT_TRUE(token.has_value()) << token.error().Text();
  auto claims = VerifyJwt(*token, secret_, clock_);
  ASSERT_TRUE(claims.has_value()) << claims.error().Text();
  EXPECT_EQ((*claims)["id"], "abc123");
  auto now = std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch());
  EXPECT_EQ((*claims)["exp"], now.count() + 3600);
  EXPECT_EQ(DecodeJwtUnverified(*token).value()["id"], "abc123");

  // The token is good after 3599 seconds and expired after 3600: the exp second itself already
  // counts as expired.
  clock_.Advance(1h - 1s);
  EXPECT_TRUE(VerifyJwt(*token, secret_, clock_).has_value());
  clock_.Advance(1s);
  auto expired = VerifyJwt(*token, secret_, clock_);
  ASSERT_FALSE(expired.has_value());
  EXPECT_TRUE(base::Is(expired.error(), ErrTokenExpired()));
  EXPECT_EQ(expired.error().Text(), "token has expired");

  EXPECT_FALSE(SignJwt(json::array(), secret_, 1h, clock_).has_value());
  EXPECT_FALSE(SignJwt(json::object(), "", 1h, clock_).has_value());
  EXPECT_FALSE(SignJwt(json::object(), secret_, 0s, clock_).has_value());
}

TEST_F(JwtTest, RefusesForgedAndMalformedTokens) {
  std::string token = SignJwt(json{{"id", "u1"}, {"role", "user"}}, secret_, 1h, clock_).value();
  size_t dot1 = token.find('.');
  size_t dot2 = token.rfind('.');
  std::string header = token.substr(0, dot1);
  std::string signature = token.substr(dot2 + 1);
  auto exp = std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch() + 1h)
                 .count();

  auto with_claims = [&](const json& c) {
    return header + "." + Base64UrlEncode(c.dump()) + "." + signature;
  };
  // Signs the given header and claims with the real secret. The signature is then right, so a
  // refusal has to come from the alg or claim checks, as with alg none.
  auto signed_with = [&](const json& h, const json& c) {
    std::string input = Base64UrlEncode(h.dump()) + "." + Base64UrlEncode(c.dump());
    return input + "." + Base64UrlEncode(HmacSha256(secret_, input));
  };

  struct Case {
    std::string name;
    std::string token;
    std::string secret;
    const base::Error* sentinel;
  };
  // The order matters: rows 0 and 10 are picked by index after the loop, so add new rows at the
  // end. Rows with broken claims keep a stale signature yet expect ErrTokenMalformed, so a bad
  // shape takes precedence over a bad signature. The row "signature removed" keeps its last dot
  // and thus still has three parts, the third one empty. In the nbf row, exp minus 60 lies 59
  // minutes ahead.
  const Case kCases[] = {
      {"tampered payload", with_claims({{"id", "u1"}, {"role", "admin"}, {"exp", exp}}), secret_,
       &ErrTokenSignatureInvalid()},
      {"wrong secret", token, "other-secret", &ErrTokenSignatureInvalid()},
      {"empty secret", token, "", &ErrTokenSignatureInvalid()},
      {"signature removed", token.substr(0, dot2 + 1), secret_, &ErrTokenSignatureInvalid()},
      {"alg none", signed_with({{"alg", "none"}}, {{"exp", exp}}), secret_, &ErrTokenAlgorithm()},
      {"alg lower case", signed_with({{"alg", "hs256"}}, {{"exp", exp}}), secret_,
       &ErrTokenAlgorithm()},
      {"alg missing", signed_with({{"typ", "JWT"}}, {{"exp", exp}}), secret_, &ErrTokenAlgorithm()},
      {"no exp", signed_with({{"alg", "HS256"}}, {{"id", "u1"}}), secret_, &ErrTokenMalformed()},
      {"exp as text", signed_with({{"alg", "HS256"}}, {{"exp", std::to_string(exp)}}), secret_,
       &ErrTokenMalformed()},
      {"nbf in the future", signed_with({{"alg", "HS256"}}, {{"exp", exp}, {"nbf", exp - 60}}),
       secret_, &ErrTokenNotValidYet()},
      {"two parts", header + "." + signature, secret_, &ErrTokenMalformed()},
      {"four parts", token + ".x", secret_, &ErrTokenMalformed()},
      {"claims not json", header + ".bm90IGpzb24." + signature, secret_, &ErrTokenMalformed()},
      {"claims not object", header + "." + Base64UrlEncode("[1]") + "." + signature, secret_,
       &ErrTokenMalformed()},
      {"bad base64", header + ".***." + signature, secret_, &ErrTokenMalformed()},
      {"empty", "", secret_, &ErrTokenMalformed()},
  };
  for (const Case& c : kCases) {
    auto result = VerifyJwt(c.token, c.secret, clock_);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_TRUE(base::Is(result.error(), *c.sentinel)) << c.name << ": " << result.error().Text();
  }
  EXPECT_EQ(VerifyJwt(kCases[0].token, secret_, clock_).error().Text(),
            "token signature is invalid");
  EXPECT_EQ(VerifyJwt(kCases[10].token, secret_, clock_).error().Text(),
            "token is malformed: token must have three parts");

  // A past nbf is fine.
  EXPECT_TRUE(VerifyJwt(signed_with({{"alg", "HS256"}}, {{"exp", exp}, {"nbf", exp - 7200}}),
                        secret_, clock_)
                  .has_value());
}

TEST(EncryptTest, RoundTripWithAnyKeyLength) {
  const std::string key32(32, 'k');
  for (std::string_view key : {std::string_view(key32), std::string_view("short key text"),
                               std::string_view("a much longer key text than thirty-two bytes")}) {
    for (std::string_view plain : {std::string_view(""), std::string_view("hello, world")}) {
      auto sealed = Encrypt(plain, key);
      ASSERT_TRUE(sealed.has_value()) << sealed.error().Text();
      // A 12-byte nonce precedes the ciphertext and a 16-byte tag follows it, so an empty text
      // seals to 28 bytes and the 12 characters of "hello, world" to 40.
      EXPECT_EQ(sealed->size(), 12 + plain.size() + 16);
      EXPECT_EQ(Decrypt(*sealed, key).value(), plain);
    }
  }
  // A short key text is stretched with SHA-256, and a 32-byte key is used as it is.
  EXPECT_EQ(DeriveEncryptionKey("short").value(), Sha256("short"));
  EXPECT_EQ(DeriveEncryptionKey(key32).value(), key32);
  EXPECT_FALSE(Encrypt("x", "").has_value());

  // Fresh nonces: the same plaintext seals differently.
  auto text = EncryptToText("api-key-value", "k");
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(EncryptToText("api-key-value", "k").value(), *text);
  EXPECT_EQ(DecryptText(*text, "k").value(), "api-key-value");
  EXPECT_FALSE(DecryptText("not base64!", "k").has_value());
}

TEST(EncryptTest, AnyTamperingFails) {
  const std::string key = "encryption key";
  const std::string sealed = Encrypt("secret payload", key).value();
  // Flip one bit in the nonce, the ciphertext and the tag in turn.
  for (size_t pos : {size_t{0}, size_t{11}, size_t{12}, size_t{20}, sealed.size() - 1}) {
    std::string bad = sealed;
    bad[pos] ^= 0x01;
    auto result = Decrypt(bad, key);
    ASSERT_FALSE(result.has_value()) << pos;
    EXPECT_EQ(result.error().Text(), "failed to decrypt: message authentication failed");
  }
  EXPECT_FALSE(Decrypt(sealed, "another key").has_value());
  EXPECT_FALSE(Decrypt(sealed.substr(0, sealed.size() - 1), key).has_value());
  // 27 bytes is one less than nonce and tag need together, so there is no room for a message, not
  // even an empty one.
  EXPECT_FALSE(Decrypt(sealed.substr(0, 27), key).has_value());
  EXPECT_FALSE(Decrypt(sealed + "x", key).has_value());
}

TEST(SealedJsonTest, SealsOpensAndPassesClearValuesThrough) {
  const std::string key = "server key";
  json config = {{"api_key", "sk-live-123"}, {"headers", {{"X-Token", "t0k"}}}};
  auto sealed = Seal(config, key);
  ASSERT_TRUE(sealed) << sealed.error().Text();
  EXPECT_TRUE(IsSealed(*sealed));
  EXPECT_EQ(sealed->dump().find("sk-live-123"), std::string::npos);
  EXPECT_EQ(*Seal(*sealed, key), *sealed);  // never sealed twice
  EXPECT_EQ(*Open(*sealed, key), config);

  // Clear values (older rows, seed files) read as they are, with or without a key.
  for (const json& clear : {config, json(), json::object(), json{{"$sealed", 1}}}) {
    // The last value has the $sealed key but a number under it, so the key alone does not mark a
    // value as sealed.
    EXPECT_FALSE(IsSealed(clear)) << clear.dump();
    EXPECT_EQ(*Open(clear, key), clear);
    EXPECT_EQ(*Open(clear, ""), clear);
  }
  // No key configured: nothing is sealed.
  EXPECT_EQ(*Seal(config, ""), config);
}

TEST(SealedJsonTest, SealedValueNeedsTheRightKey) {
  auto sealed = Seal(json{{"api_key", "sk"}}, "right");
  ASSERT_TRUE(sealed);
  EXPECT_FALSE(Open(*sealed, "wrong"));
  // Without a key a sealed value is an error and is not handed back as it is, unlike the clear
  // values in the test above.
  EXPECT_FALSE(Open(*sealed, ""));
  json altered = *sealed;
  std::string& text = altered["$sealed"].get_ref<std::string&>();
  // Writes A, or B where an A already stands, so the text changes whatever it held. The reference
  // points into altered, so the JSON itself is edited.
  text[text.size() / 2] = text[text.size() / 2] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(Open(altered, "right"));
}

}  // namespace
}  // namespace tallowfen::framework::security
