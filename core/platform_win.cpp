/*
 * Wraps the current user's DPAPI calls and the executable-directory lookup so callers get byte
 * vectors and UTF-8 strings instead of Windows blobs and wide strings. Each DPAPI call throws its
 * own error type on failure.
 */
#ifdef _WIN32
#include "platform_win.h"

#include <wincrypt.h>
#include <windows.h>

#include "dpapi.h"

std::vector<uint8_t> win_dpapi_protect(const std::vector<uint8_t>& data) {
  DATA_BLOB in{static_cast<DWORD>(data.size()), const_cast<BYTE*>(data.data())};
  DATA_BLOB out{};
  // The system allocates out.pbData. Copying it inside try and freeing it on both paths releases
  // the buffer even when the vector's allocation throws.
  if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out))
    throw DpapiProtectError("CryptProtectData failed");
  std::vector<uint8_t> copy;
  try {
    copy.assign(out.pbData, out.pbData + out.cbData);
  } catch (...) {
    LocalFree(out.pbData);
    throw;
  }
  LocalFree(out.pbData);
  return copy;
}

std::vector<uint8_t> win_dpapi_unprotect(const std::vector<uint8_t>& blob) {
  DATA_BLOB in{static_cast<DWORD>(blob.size()), const_cast<BYTE*>(blob.data())};
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out))
    throw DpapiUnprotectError("CryptUnprotectData failed");
  std::vector<uint8_t> copy;
  try {
    copy.assign(out.pbData, out.pbData + out.cbData);
  } catch (...) {
    LocalFree(out.pbData);
    throw;
  }
  LocalFree(out.pbData);
  return copy;
}

std::string win_executable_dir() {
  wchar_t buf[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
  std::wstring w(buf, n);
  // Cuts at the last slash or backslash, so C:\app\tool.exe gives C:\app.
  auto pos = w.find_last_of(L"\\/");
  if (pos != std::wstring::npos) w.resize(pos);
  // The first call only measures the UTF-8 length. The second writes into a string of exactly that
  // size.
  int len = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(len), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), s.data(), len, nullptr, nullptr);
  return s;
}
#endif
