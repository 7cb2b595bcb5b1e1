/*
 * Derives 32-byte keys with PBKDF2, unwraps wrapped keys and decrypts AES-256-CBC data through
 * OpenSSL. Both derivations give keys of the size that unwrap_key and BlockDecryptor require.
 * Failures come back as an empty optional or false, without the OpenSSL reason. SecretBytes clears
 * its memory when it is overwritten or destroyed, which covers the early returns too.
 */
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <limits>

#include "core/backup/backup_crypto.hpp"
#include "core/common/c_ptr.hpp"

namespace parlivo::backup {

namespace {

constexpr std::size_t kKeySize = 32;

using CipherContext = c_ptr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;

std::optional<SecretBytes> pbkdf2(std::string_view secret, std::string_view salt,
                                  std::uint32_t iterations, const EVP_MD* digest) {
  // OpenSSL takes these lengths and the count as int, so larger values are refused before the
  // casts could change them.
  constexpr auto kIntMax = static_cast<std::size_t>(std::numeric_limits<int>::max());
  if (secret.size() > kIntMax || salt.size() > kIntMax || iterations == 0 ||
      iterations > static_cast<std::uint32_t>(std::numeric_limits<int>::max())) {
    return std::nullopt;
  }
  SecretBytes key(kKeySize);
  if (PKCS5_PBKDF2_HMAC(secret.data(), static_cast<int>(secret.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), digest,
                        static_cast<int>(kKeySize), key.data()) != 1) {
    return std::nullopt;
  }
  return key;
}

}  // namespace

// The old bytes are cleared before the move, after which they could no longer be reached. Without
// the self-check, assigning an object to itself would erase its own secret.
SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    OPENSSL_cleanse(bytes_.data(), bytes_.size());
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

SecretBytes::~SecretBytes() {
  OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

std::optional<SecretBytes> pbkdf2_sha256(std::string_view secret, std::string_view salt,
                                         std::uint32_t iterations) {
  return pbkdf2(secret, salt, iterations, EVP_sha256());
}

std::optional<SecretBytes> pbkdf2_sha1(std::string_view secret, std::string_view salt,
                                       std::uint32_t iterations) {
  return pbkdf2(secret, salt, iterations, EVP_sha1());
}

std::optional<SecretBytes> unwrap_key(std::string_view key, std::string_view wrapped) {
  // Key wrapping adds 8 bytes of integrity data, so a 32-byte key arrives as 40.
  if (key.size() != kKeySize || wrapped.size() != kKeySize + 8) return std::nullopt;
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) return std::nullopt;
  // OpenSSL wants wrap mode allowed on the context before a wrap cipher is set.
  EVP_CIPHER_CTX_set_flags(context.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  if (EVP_DecryptInit_ex(context.get(), EVP_aes_256_wrap(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()), nullptr) != 1) {
    return std::nullopt;
  }
  // The unwrap writes its whole output before it checks the integrity value.
  SecretBytes unwrapped(kKeySize + 8);
  int written = 0;
  // A wrong key or altered input fails the integrity check here, so no key is returned.
  if (EVP_DecryptUpdate(context.get(), unwrapped.data(), &written,
                        reinterpret_cast<const unsigned char*>(wrapped.data()),
                        static_cast<int>(wrapped.size())) != 1 ||
      written != static_cast<int>(kKeySize)) {
    return std::nullopt;
  }
  SecretBytes result(unwrapped.view().substr(0, kKeySize));
  return result;
}

struct BlockDecryptor::Context {
  CipherContext cipher{EVP_CIPHER_CTX_new()};
};

// A failed context allocation or a key of the wrong size is not reported here; decrypt returns
// false for it.
BlockDecryptor::BlockDecryptor(std::string_view key)
    : context_(std::make_unique<Context>()), key_(key) {}

BlockDecryptor::~BlockDecryptor() = default;

// Each call starts afresh from `iv`. To continue a longer CBC stream, pass the last 16 cipher
// bytes of the previous piece as the next `iv`.
bool BlockDecryptor::decrypt(const unsigned char* iv, const unsigned char* cipher, std::size_t size,
                             unsigned char* plain) {
  if (!context_->cipher || key_.size() != kKeySize || size % 16 != 0 ||
      size > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return false;
  }
  if (EVP_DecryptInit_ex(context_->cipher.get(), EVP_aes_256_cbc(), nullptr, key_.data(), iv) !=
      1) {
    return false;
  }
  // With padding on, OpenSSL would hold back the last block: 48 bytes in would give 32 here, and
  // the size check below would fail. Any padding in the data therefore stays in `plain` for the
  // caller to handle.
  EVP_CIPHER_CTX_set_padding(context_->cipher.get(), 0);
  int written = 0;
  if (EVP_DecryptUpdate(context_->cipher.get(), plain, &written, cipher, static_cast<int>(size)) !=
      1) {
    return false;
  }
  return static_cast<std::size_t>(written) == size;
}

}  // namespace parlivo::backup
