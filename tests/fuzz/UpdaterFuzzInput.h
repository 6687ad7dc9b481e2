// The input format of updater_fuzz, shared with updater_seeds: the update server's list reply,
// then a zero byte, then the body every download answers with. The client trusts the Ed25519 key
// made from kKeySeed, so the seeds can carry packages, scripts and deletions it accepts.
#pragma once
#include <sodium.h>

#include <string>

namespace updaterfuzz {

inline void keyPair(unsigned char publicKey[crypto_sign_PUBLICKEYBYTES],
                    unsigned char secretKey[crypto_sign_SECRETKEYBYTES]) {
  unsigned char seed[crypto_sign_SEEDBYTES];
  for (size_t i = 0; i < sizeof seed; ++i) seed[i] = static_cast<unsigned char>(0x40 + i);
  crypto_sign_seed_keypair(publicKey, secretKey, seed);
}

inline std::string hex(const unsigned char* data, size_t length) {
  std::string out(length * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), data, length);
  out.pop_back();
  return out;
}

}  // namespace updaterfuzz
