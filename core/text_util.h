// Small text helpers shared across the core modules.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace text_util {

// Without leading and trailing ASCII white space.
std::string trim(std::string_view s);
inline std::string trim(const std::string& s) { return trim(std::string_view(s)); }
// ASCII lower case.
std::string lower(std::string s);
bool ends_with(std::string_view s, std::string_view suffix);
// Lowercase hexadecimal of raw bytes.
std::string to_hex(const void* data, size_t size);

}  // namespace text_util
