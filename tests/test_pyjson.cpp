#include <gtest/gtest.h>

#include "pyjson.h"

// The cases bracket repr's switch to exponent form: 0.0001 stays plain while 1e-05 does not, and
// 123456789012345.0 stays plain while 1e16 becomes 1e+16.
TEST(PyJson, FloatsAreWrittenAsPythonReprWritesThem) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{1.0, "1.0"},
               {0.075, "0.075"},
               {0.25, "0.25"},
               {1e-05, "1e-05"},
               {0.0001, "0.0001"},
               {1e16, "1e+16"},
               {123456789012345.0, "123456789012345.0"},
               {-2.5, "-2.5"},
               {0.1 + 0.2, "0.30000000000000004"},
               {1.5e300, "1.5e+300"}};
  for (const auto& c : cases)
    EXPECT_EQ(py_float_repr(c.v), c.text) << c.v;
}

TEST(PyJson, SeparatorsSortedKeysAndAsciiEscapes) {
  nlohmann::json j = {{"b", 1}, {"a", {1.5, "x"}}, {"c", "Café ☕ 𝄞"}, {"d", nullptr}, {"e", true}};
  EXPECT_EQ(py_dumps(j), R"({"a": [1.5, "x"], "b": 1, "c": "Caf\u00e9 \u2615 \ud834\udd1e", "d": null, "e": true})");
  PyDumpOptions raw;
  raw.ensure_ascii = false;
  EXPECT_EQ(py_dumps(nlohmann::json{{"c", "Café"}}, raw), "{\"c\": \"Café\"}");
}

TEST(PyJson, OrderedKeepsInsertionOrderAndIndentMatchesPython) {
  nlohmann::ordered_json j;
  j["z"] = 1;
  j["a"] = nlohmann::ordered_json::array({1, 2});
  j["e"] = nlohmann::ordered_json::object();
  EXPECT_EQ(py_dumps(j), R"({"z": 1, "a": [1, 2], "e": {}})");
  PyDumpOptions pretty;
  pretty.indent = 2;
  EXPECT_EQ(py_dumps(j, pretty), "{\n  \"z\": 1,\n  \"a\": [\n    1,\n    2\n  ],\n  \"e\": {}\n}");
}
