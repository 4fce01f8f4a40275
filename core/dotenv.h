// A small .env loader: KEY=VALUE lines (optional "export ", quotes, # comments). Values already in
// the environment are kept.
#pragma once

#include <map>
#include <string>

// Parses .env text into a map (later keys win).
std::map<std::string, std::string> parse_dotenv(const std::string& text);
// Finds ".env" in the working directory or its parents, else beside the executable; returns its
// path or "" when there is none.
std::string find_dotenv();
// Loads the file found by find_dotenv() (or `path` when given); returns how many variables were set.
int load_dotenv(const std::string& path = "");
