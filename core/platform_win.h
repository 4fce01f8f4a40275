// Windows-only services behind a small interface of our own. Compiled only under _WIN32.
#pragma once
#ifdef _WIN32
#include <cstdint>
#include <string>
#include <vector>

// DPAPI for the current user (CryptProtectData / CryptUnprotectData, no entropy, flags 0).
std::vector<uint8_t> win_dpapi_protect(const std::vector<uint8_t>& data);
std::vector<uint8_t> win_dpapi_unprotect(const std::vector<uint8_t>& blob);
// The directory of the running executable.
std::string win_executable_dir();
#endif
