// Protection of small secrets for the current user. On Windows this is DPAPI
// (CryptProtectData/CryptUnprotectData, no entropy, flags 0). Elsewhere it is an AES-256-GCM
// envelope under a random per-user master key kept, mode 0600, in the user's configuration
// directory (never beside the data), with the user id as associated data.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

class DpapiError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class DpapiProtectError : public DpapiError {
 public:
  using DpapiError::DpapiError;
};
class DpapiUnprotectError : public DpapiError {
 public:
  using DpapiError::DpapiError;
};

std::vector<uint8_t> protect(const std::vector<uint8_t>& data);
std::vector<uint8_t> unprotect(const std::vector<uint8_t>& blob);

// Location of the per-user master key on systems without DPAPI ($XDG_CONFIG_HOME/Tarvexa/master.key).
std::string master_key_path();
