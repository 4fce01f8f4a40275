/*
 * Encrypts and decrypts byte buffers so that only the same user can read them back. On Windows
 * both calls forward to the win_dpapi functions. Elsewhere they use AES-256-GCM with a 32-byte
 * master key file in the user's config directory, which protect creates on first use and unprotect
 * only reads. The numeric user id is passed as associated data, so a blob opens only under the
 * same key and the same uid.
 */
#include "dpapi.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#ifdef _WIN32
#include "platform_win.h"
#else
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

// An empty XDG_CONFIG_HOME or HOME counts as unset; with neither set, the key path is relative to
// the working directory.
std::string master_key_path() {
  std::string base;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) {
    base = x;
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    base = std::string(h) + "/.config";
  } else {
    base = ".";
  }
  return base + "/Tarvexa/master.key";
}

#ifdef _WIN32

std::vector<uint8_t> protect(const std::vector<uint8_t>& data) { return win_dpapi_protect(data); }
std::vector<uint8_t> unprotect(const std::vector<uint8_t>& blob) { return win_dpapi_unprotect(blob); }

#else

namespace {

// Envelope: magic, 12-byte nonce, ciphertext, 16-byte GCM tag.
constexpr char kMagic[] = "TVXP1";
// Envelope sizes: a 10-byte input gives 5 + 12 + 10 + 16 = 43 bytes, because GCM output is as long
// as its input.
constexpr size_t kMagicLen = 5;
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;
constexpr size_t kKeyLen = 32;

// Serialises key reads and key creation within this process, so concurrent protect calls cannot
// each generate a different key.
std::mutex& key_mutex() {
  static std::mutex m;
  return m;
}

std::string associated_data() { return "tarvexa-user:" + std::to_string(static_cast<unsigned long>(getuid())); }

// A key file of any size other than 32 bytes is treated as absent.
bool read_master_key(std::vector<uint8_t>& key) {
  std::ifstream f(master_key_path(), std::ios::binary);
  if (!f) return false;
  key.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return key.size() == kKeyLen;
}

// Returns the master key, creating it (mode 0600) when absent.
std::vector<uint8_t> master_key_for_protect() {
  std::lock_guard<std::mutex> lock(key_mutex());
  std::vector<uint8_t> key;
  if (read_master_key(key)) return key;
  std::string path = master_key_path();
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) throw DpapiProtectError("cannot create key directory: " + ec.message());
  // Restricts the key directory to its owner before the key file is written.
  chmod(fs::path(path).parent_path().c_str(), 0700);
  key.resize(kKeyLen);
  if (RAND_bytes(key.data(), static_cast<int>(kKeyLen)) != 1) throw DpapiProtectError("random generator failed");
  // The key is written and fsynced to a temporary file, then hard-linked into place, so the key
  // file only ever appears complete.
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw DpapiProtectError("cannot write master key: " + std::string(std::strerror(errno)));
  bool ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
  ::close(fd);
  // Never replace a master key that appeared meanwhile: link() fails when the target exists.
  if (ok && ::link(tmp.c_str(), path.c_str()) != 0) ok = false;
  ::unlink(tmp.c_str());
  // When the link fails because another process created the key in the meantime, that key is
  // returned so both processes use the same one.
  if (!ok) {
    std::vector<uint8_t> existing;
    if (read_master_key(existing)) return existing;
    throw DpapiProtectError("cannot write master key");
  }
  return key;
}

}  // namespace

std::vector<uint8_t> protect(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> key = master_key_for_protect();
  std::vector<uint8_t> out(kMagicLen + kNonceLen + data.size() + kTagLen);
  std::memcpy(out.data(), kMagic, kMagicLen);
  uint8_t* nonce = out.data() + kMagicLen;
  if (RAND_bytes(nonce, static_cast<int>(kNonceLen)) != 1) throw DpapiProtectError("random generator failed");
  std::string aad = associated_data();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  bool ok =
      ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
      EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const uint8_t*>(aad.data()),
                        static_cast<int>(aad.size())) == 1 &&
      EVP_EncryptUpdate(ctx, out.data() + kMagicLen + kNonceLen, &len, data.data(), static_cast<int>(data.size())) ==
          1 &&
      EVP_EncryptFinal_ex(ctx, out.data() + kMagicLen + kNonceLen + len, &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen), out.data() + out.size() - kTagLen) == 1;
  EVP_CIPHER_CTX_free(ctx);
  // Wipes this call's copy of the master key before the result is returned.
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) throw DpapiProtectError("encryption failed");
  return out;
}

std::vector<uint8_t> unprotect(const std::vector<uint8_t>& blob) {
  std::vector<uint8_t> key;
  {
    std::lock_guard<std::mutex> lock(key_mutex());
    if (!read_master_key(key)) throw DpapiUnprotectError("the user's master key is missing or damaged");
  }
  // 33 bytes is the smallest valid envelope: magic, nonce and tag around an empty ciphertext.
  if (blob.size() < kMagicLen + kNonceLen + kTagLen || std::memcmp(blob.data(), kMagic, kMagicLen) != 0)
    throw DpapiUnprotectError("not a protected blob of this program");
  const uint8_t* nonce = blob.data() + kMagicLen;
  const uint8_t* ct = nonce + kNonceLen;
  size_t ct_len = blob.size() - kMagicLen - kNonceLen - kTagLen;
  std::vector<uint8_t> tag(blob.end() - kTagLen, blob.end());
  std::vector<uint8_t> out(ct_len);
  std::string aad = associated_data();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const uint8_t*>(aad.data()),
                              static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(ctx, out.data(), &len, ct, static_cast<int>(ct_len)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen), tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx, out.data() + len, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) throw DpapiUnprotectError("the protected data was altered or belongs to another user");
  return out;
}

#endif
