// memset_s, which the compiler may not drop as a dead store, is declared only on request.
#define __STDC_WANT_LIB_EXT1__ 1

#include <CommonCrypto/CommonCryptor.h>
#include <CommonCrypto/CommonKeyDerivation.h>
#include <CommonCrypto/CommonSymmetricKeywrap.h>
#include <string.h>

#include <limits>

#include "core/backup/backup_crypto.hpp"

namespace parlivo::backup {

namespace {

constexpr std::size_t kKeySize = 32;

void wipe(std::string& bytes) {
  memset_s(bytes.data(), bytes.size(), 0, bytes.size());
}

std::optional<SecretBytes> pbkdf2(std::string_view secret, std::string_view salt,
                                  std::uint32_t iterations, CCPseudoRandomAlgorithm digest) {
  if (iterations == 0) return std::nullopt;
  SecretBytes key(kKeySize);
  if (CCKeyDerivationPBKDF(kCCPBKDF2, secret.data(), secret.size(),
                           reinterpret_cast<const uint8_t*>(salt.data()), salt.size(), digest,
                           iterations, key.data(), kKeySize) != kCCSuccess) {
    return std::nullopt;
  }
  return key;
}

}  // namespace

struct BlockDecryptor::Context {};

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe(bytes_);
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

SecretBytes::~SecretBytes() {
  wipe(bytes_);
}

std::optional<SecretBytes> pbkdf2_sha256(std::string_view secret, std::string_view salt,
                                         std::uint32_t iterations) {
  return pbkdf2(secret, salt, iterations, kCCPRFHmacAlgSHA256);
}

std::optional<SecretBytes> pbkdf2_sha1(std::string_view secret, std::string_view salt,
                                       std::uint32_t iterations) {
  return pbkdf2(secret, salt, iterations, kCCPRFHmacAlgSHA1);
}

std::optional<SecretBytes> unwrap_key(std::string_view key, std::string_view wrapped) {
  if (key.size() != kKeySize || wrapped.size() != kKeySize + 8) return std::nullopt;
  SecretBytes unwrapped(kKeySize);
  size_t unwrapped_size = kKeySize;
  if (CCSymmetricKeyUnwrap(kCCWRAPAES, CCrfc3394_iv, CCrfc3394_ivLen,
                           reinterpret_cast<const uint8_t*>(key.data()), key.size(),
                           reinterpret_cast<const uint8_t*>(wrapped.data()), wrapped.size(),
                           unwrapped.data(), &unwrapped_size) != kCCSuccess ||
      unwrapped_size != kKeySize) {
    return std::nullopt;
  }
  return unwrapped;
}

BlockDecryptor::BlockDecryptor(std::string_view key)
    : context_(std::make_unique<Context>()), key_(key) {}

BlockDecryptor::~BlockDecryptor() = default;

bool BlockDecryptor::decrypt(const unsigned char* iv, const unsigned char* cipher, std::size_t size,
                             unsigned char* plain) {
  if (key_.size() != kKeySize || size % 16 != 0) return false;
  size_t moved = 0;
  // CBC is CommonCrypto's default mode; no option: no padding removed.
  const CCCryptorStatus status = CCCrypt(kCCDecrypt, kCCAlgorithmAES, 0, key_.data(), kKeySize, iv,
                                         cipher, size, plain, size, &moved);
  return status == kCCSuccess && moved == size;
}

}  // namespace parlivo::backup
