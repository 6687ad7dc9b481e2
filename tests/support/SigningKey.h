// Test helper: an Ed25519 key pair made for the test (libsodium), with its public key and detached
// signatures as the hex text the update protocol carries.
#pragma once
#include <sodium.h>

#include <string>

class SigningKey {
public:
  SigningKey() {
    if (sodium_init() >= 0) crypto_sign_keypair(publicKey_, secretKey_);
  }

  std::string publicHex() const { return hex(publicKey_, sizeof publicKey_); }
  std::string sign(const std::string& data) const {
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                         secretKey_);
    return hex(signature, sizeof signature);
  }

  static std::string hex(const unsigned char* data, size_t length) {
    std::string out(length * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), data, length);
    out.pop_back();
    return out;
  }

private:
  unsigned char publicKey_[crypto_sign_PUBLICKEYBYTES] = {};
  unsigned char secretKey_[crypto_sign_SECRETKEYBYTES] = {};
};
