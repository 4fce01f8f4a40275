// JSON text in the form the maker's services and files use: ", " and ": " separators, keys sorted
// (or kept in insertion order for ordered_json), shortest round-trip floats written as Python
// writes them (1.0, 0.075, 1e-05), non-ASCII escaped as \uXXXX unless ensure_ascii is off.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

struct PyDumpOptions {
  bool ensure_ascii = true;
  int indent = -1;  // -1: one line; n >= 0: pretty with n spaces (separator "," then newline)
};

std::string py_dumps(const nlohmann::json& value, PyDumpOptions options = {});
std::string py_dumps(const nlohmann::ordered_json& value, PyDumpOptions options = {});

// A double as Python's repr() writes it.
std::string py_float_repr(double value);
