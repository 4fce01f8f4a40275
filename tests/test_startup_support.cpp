/*
 * Tests the startup helpers: parse_dotenv turns .env text into a key-value map, load_dotenv
 * applies a file to the process environment, and the logger formats lines and filters them by
 * level.
 */
#include <gtest/gtest.h>

#include <regex>

#include "dotenv.h"
#include "log.h"
#include "test_support.h"

TEST(DotEnv, ParsesTheUsualForms) {
  // Covers export prefixes, spaces around =, CRLF endings, quoted values and trailing comments; a
  // line without = or with an empty key is dropped, while EMPTY= keeps an empty value.
  auto m = parse_dotenv(
      "# comment\n"
      "LICENSE_BACKEND_URL=http://127.0.0.1:9000\n"
      "export TELEGRAM_CHAT_ID = 12345 \n"
      "QUOTED=\"two words # not a comment\\nnext\"\n"
      "SINGLE='a \"b\" c'\r\n"
      "TRAILING=value # comment\n"
      "EMPTY=\n"
      "no equals sign\n"
      "=novalue\n");
  std::map<std::string, std::string> expected{{"LICENSE_BACKEND_URL", "http://127.0.0.1:9000"},
                                              {"TELEGRAM_CHAT_ID", "12345"},
                                              {"QUOTED", "two words # not a comment\nnext"},
                                              {"SINGLE", "a \"b\" c"},
                                              {"TRAILING", "value"},
                                              {"EMPTY", ""}};
  EXPECT_EQ(m, expected);
}

TEST(DotEnv, KeepsValuesAlreadyInTheEnvironment) {
  TempProfile profile;
  std::string path = profile.root() + "/.env";
  write_file_bytes(path, "TVX_TEST_KEEP=from-file\nTVX_TEST_NEW=from-file\n");
  setenv("TVX_TEST_KEEP", "from-env", 1);
  unsetenv("TVX_TEST_NEW");
  // The return value is the count of variables set: 1 here, because TVX_TEST_KEEP already exists
  // and keeps from-env; a missing file gives 0.
  EXPECT_EQ(load_dotenv(path), 1);
  EXPECT_STREQ(getenv("TVX_TEST_KEEP"), "from-env");
  EXPECT_STREQ(getenv("TVX_TEST_NEW"), "from-file");
  EXPECT_EQ(load_dotenv(profile.root() + "/missing.env"), 0);
}

TEST(Logging, LineLayoutAndThreshold) {
  std::string line = logging::format_line(logging::Level::Warning, "core.db_manager", "hello");
  EXPECT_TRUE(
      std::regex_match(line, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \[WARNING\] core\.db_manager: hello)")))
      << line;
  // Captured lines carry no timestamp, and debug falls below the default threshold.
  LogCapture logs;
  Logger log("unit");
  log.debug("dropped");
  log.info("kept");
  log.error("bad");
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"[INFO] unit: kept", "[ERROR] unit: bad"}));
}
