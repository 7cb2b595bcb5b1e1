#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

/// The cryptography of encrypted phone backups, behind one seam: OpenSSL's libcrypto on Linux
/// (platform/linux/backup_crypto_openssl.cpp), CommonCrypto on macOS.
namespace parlivo::backup {

/// Key material, wiped from memory when it goes.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : bytes_(size, '\0') {}
  explicit SecretBytes(std::string_view bytes) : bytes_(bytes) {}
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  std::string_view view() const { return bytes_; }
  unsigned char* data() { return reinterpret_cast<unsigned char*>(bytes_.data()); }
  std::size_t size() const { return bytes_.size(); }

 private:
  std::string bytes_;
};

/// PBKDF2 with HMAC-SHA256 or HMAC-SHA1, 32 bytes.
std::optional<SecretBytes> pbkdf2_sha256(std::string_view secret, std::string_view salt,
                                         std::uint32_t iterations);
std::optional<SecretBytes> pbkdf2_sha1(std::string_view secret, std::string_view salt,
                                       std::uint32_t iterations);

/// RFC 3394 AES key unwrap of `wrapped` with the 32-byte `key`; nothing when the integrity
/// check fails (a wrong key).
std::optional<SecretBytes> unwrap_key(std::string_view key, std::string_view wrapped);

/// AES-256-CBC decryption of whole 16-byte blocks, no padding removed, from any block of a file
/// encrypted from a zero IV: the IV of a block is the ciphertext block before it.
class BlockDecryptor {
 public:
  explicit BlockDecryptor(std::string_view key);
  BlockDecryptor(const BlockDecryptor&) = delete;
  BlockDecryptor& operator=(const BlockDecryptor&) = delete;
  ~BlockDecryptor();

  /// Decrypts `size` bytes (a multiple of 16) of `cipher` into `plain`, `iv` being the 16
  /// ciphertext bytes before them (zeros at the start of the file). False on failure.
  bool decrypt(const unsigned char* iv, const unsigned char* cipher, std::size_t size,
               unsigned char* plain);

 private:
  struct Context;
  std::unique_ptr<Context> context_;
  SecretBytes key_;
};

}  // namespace parlivo::backup
