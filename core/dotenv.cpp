/*
 * Parses KEY=VALUE text and copies the entries into the process environment, never replacing a
 * variable that is already set. find_dotenv searches upward from the working directory and then
 * beside the executable.
 */
#include "dotenv.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "db_paths.h"

namespace fs = std::filesystem;

namespace {

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

}  // namespace

std::map<std::string, std::string> parse_dotenv(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    // The "export " prefix is 7 characters; the rest is trimmed again before the '=' is located.
    if (line.rfind("export ", 0) == 0) line = trim(line.substr(7));
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(line.substr(0, eq));
    std::string value = trim(line.substr(eq + 1));
    if (key.empty()) continue;
    // Only matching outer quotes are stripped. Single-quoted values stay literal, while
    // double-quoted ones turn \n and \t into control characters and any other escaped character
    // into itself, e.g. "a\"b" becomes a"b.
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0]) {
      char q = value[0];
      value = value.substr(1, value.size() - 2);
      if (q == '"') {
        std::string unescaped;
        for (size_t i = 0; i < value.size(); ++i) {
          if (value[i] == '\\' && i + 1 < value.size()) {
            char n = value[++i];
            unescaped += n == 'n' ? '\n' : n == 't' ? '\t' : n;
          } else {
            unescaped += value[i];
          }
        }
        value = unescaped;
      }
    } else {
      // In unquoted values a comment starts at " #", so a#b keeps its '#'.
      auto hash = value.find(" #");
      if (hash != std::string::npos) value = trim(value.substr(0, hash));
    }
    out[key] = value;
  }
  return out;
}

std::string find_dotenv() {
  std::error_code ec;
  for (fs::path dir = fs::current_path(ec); !ec && !dir.empty(); dir = dir.parent_path()) {
    if (fs::is_regular_file(dir / ".env", ec)) return (dir / ".env").string();
    // The parent of a root path is the root itself, so without this check the loop would never
    // end.
    if (dir == dir.root_path()) break;
  }
  fs::path beside = fs::path(_get_app_root()) / ".env";
  if (fs::is_regular_file(beside, ec)) return beside.string();
  return "";
}

int load_dotenv(const std::string& path) {
  std::string file = path.empty() ? find_dotenv() : path;
  if (file.empty()) return 0;
  std::ifstream f(file, std::ios::binary);
  if (!f) return 0;
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  int set = 0;
  for (const auto& [k, v] : parse_dotenv(text)) {
    // Existing variables are skipped, so the returned count covers only variables this call set.
    if (std::getenv(k.c_str())) continue;
#ifdef _WIN32
    _putenv_s(k.c_str(), v.c_str());
#else
    setenv(k.c_str(), v.c_str(), 0);
#endif
    ++set;
  }
  return set;
}
