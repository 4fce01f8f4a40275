// tarvexa-cli: the classification engine from the command line, with the program's own database
// and settings.
//
//   tarvexa-cli search --subheadings 940130[,9403] --keywords "swivel chair"[,...] [--text "..."] [--limit N]
//   tarvexa-cli parse FILE
//   tarvexa-cli classify FILE [--top N]
//   tarvexa-cli sheet FILE          (the CSV text a spreadsheet invoice is sent as)
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ai_worker.h"
#include "backend_client.h"
#include "db_manager.h"
#include "hts_search.h"
#include "index_download.h"
#include "install_key.h"
#include "learning_engine.h"
#include "log.h"
#include "pyjson.h"
#include "spreadsheet.h"
#include "verification.h"

namespace {

// Writes to stderr and returns 2, so each command can end with return usage().
int usage() {
  std::fprintf(stderr,
               "usage:\n"
               "  tarvexa-cli search [--subheadings A,B] [--keywords \"k1,k2\"] [--text TEXT] [--limit N]\n"
               "  tarvexa-cli parse FILE\n"
               "  tarvexa-cli classify FILE [--top N]\n"
               "  tarvexa-cli sheet FILE\n");
  return 2;
}

// Splits on commas and trims spaces only, dropping empty pieces: "940130, 9403,," gives {"940130",
// "9403"}, and an empty string gives no pieces. The start <= size test lets the piece after a
// final comma be checked, and it is then dropped as empty.
std::vector<std::string> split_list(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    std::string part = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    size_t b = part.find_first_not_of(' '), e = part.find_last_not_of(' ');
    if (b != std::string::npos) out.push_back(part.substr(b, e - b + 1));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Options of the form --name value after the positional arguments.
struct Args {
  // Options are keyed without their leading dashes; a repeated option keeps its last value.
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;
};

// Any argument starting with "--" takes the next argument as its value, even one that also starts
// with "--"; positional arguments may come before, between or after options. An option with
// nothing after it gives nullopt, which main turns into the usage text.
std::optional<Args> parse_args(int argc, char** argv, int first) {
  Args a;
  for (int i = first; i < argc; ++i) {
    std::string s = argv[i];
    if (s.rfind("--", 0) == 0) {
      if (i + 1 >= argc) return std::nullopt;
      a.options[s.substr(2)] = argv[++i];
    } else {
      a.positional.push_back(s);
    }
  }
  return a;
}

// Absent options give nullopt so each caller picks its own default; trailing characters such as
// "5x", or a negative number, throw, and main reports that as exit status 1.
std::optional<int> int_option(const Args& a, const std::string& name) {
  auto it = a.options.find(name);
  if (it == a.options.end()) return std::nullopt;
  char* end = nullptr;
  long v = std::strtol(it->second.c_str(), &end, 10);
  if (!end || *end || v < 0) throw std::runtime_error("--" + name + " needs a whole number");
  return static_cast<int>(v);
}

void print_json(const nlohmann::json& j) {
  PyDumpOptions o;
  o.indent = 2;
  o.ensure_ascii = false;
  std::cout << py_dumps(j, o) << std::endl;
}

// The connection is opened before the schema is initialised, and the index URL comes from the
// semantic_index_url setting or DEFAULT_INDEX_URL.
std::unique_ptr<DatabaseManager> open_database() {
  auto db = std::make_unique<DatabaseManager>();
  db->connect();
  db->initialize_schema();
  // Bring the semantic index up to date the way the program does at start; without it the search
  // falls back to keywords, which the log says.
  ensure_index(db->data_dir(), db->setting_text("semantic_index_url", DEFAULT_INDEX_URL));
  return db;
}

// A missing key or a non-array gives an empty list; non-string elements become their JSON text, so
// the number 9403 becomes "9403".
std::vector<std::string> item_list(const nlohmann::json& item, const char* key) {
  std::vector<std::string> out;
  if (item.contains(key) && item[key].is_array())
    for (const auto& v : item[key])
      out.push_back(v.is_string() ? v.get<std::string>() : v.dump());
  return out;
}

// Options left out stay nullopt rather than empty lists; with --text the query is embedded as one
// text and the first vector is used, and .at(0) throws if none comes back.
int cmd_search(const Args& a) {
  auto db = open_database();
  std::optional<std::vector<std::string>> subs, kws;
  if (a.options.count("subheadings")) subs = split_list(a.options.at("subheadings"));
  if (a.options.count("keywords")) kws = split_list(a.options.at("keywords"));
  std::optional<std::vector<float>> embedding;
  if (a.options.count("text")) {
    auto vectors = call_embed(load_secret().hwid, {a.options.at("text")}, EMBED_DEFAULT_MODEL, "RETRIEVAL_QUERY");
    embedding = vectors.at(0);
  }
  auto records = hybrid_search(*db, subs, kws, embedding, int_option(a, "limit"));
  print_json(nlohmann::json(records));
  return 0;
}

// Serves parse (classify false), which prints the parse result as it is, and classify, which
// builds a per-line candidate table.
int cmd_parse(const Args& a, bool classify) {
  if (a.positional.size() != 1) return usage();
  auto db = open_database();
  std::string hwid = load_secret().hwid;
  std::string precedent = few_shot_block(*db);
  nlohmann::json result = parse_file(a.positional[0], hwid, MODEL_NAME, precedent, db.get());
  if (!classify) {
    // Query embeddings are long and of no use on a terminal; keep their length only.
    if (result.contains("data") && result["data"].contains("items") && result["data"]["items"].is_array())
      for (auto& item : result["data"]["items"])
        if (item.is_object() && item.contains("query_embedding"))
          item["query_embedding"] = "<" + std::to_string(item["query_embedding"].size()) + " values>";
    print_json(result);
    // Parse exits with 1 when the result has no success flag or it is false.
    return result.value("success", false) ? 0 : 1;
  }
  if (!result.value("success", false)) {
    print_json(result);
    return 1;
  }
  // Without --top, MAX_RESULTS caps the candidates shown for each line.
  int top = int_option(a, "top").value_or(MAX_RESULTS);
  nlohmann::json out = {{"filename", result["filename"]}, {"warning", result.value("warning", "")}};
  nlohmann::json lines = nlohmann::json::array();
  const auto& data = result["data"];
  for (const auto& key : {"invoice_number", "vendor", "invoice_date", "total_amount"})
    if (data.contains(key)) out[key] = data[key];
  if (data.contains("items") && data["items"].is_array()) {
    for (const auto& item : data["items"]) {
      if (!item.is_object()) continue;
      auto subs = item_list(item, "predicted_subheadings");
      std::vector<nlohmann::json> candidates;
      // Candidates already in the parse result are used as they are; otherwise they come from a
      // hybrid search on the line's predicted subheadings, keywords and query embedding.
      if (item.contains("candidates") && item["candidates"].is_array()) {
        for (const auto& c : item["candidates"])
          candidates.push_back(c);
      } else {
        std::optional<std::vector<float>> emb;
        if (item.contains("query_embedding")) emb = item["query_embedding"].get<std::vector<float>>();
        candidates = hybrid_search(*db, subs, item_list(item, "search_keywords"), emb, top);
      }
      // Both paths are cut to top, so 12 candidates with --top 5 leave the first 5.
      if (static_cast<int>(candidates.size()) > top) candidates.resize(top);
      nlohmann::json shown = nlohmann::json::array();
      for (const auto& c : candidates) {
        // Each candidate is scored against the same line's predicted subheadings, and the verdict
        // fields are copied into the shown entry.
        nlohmann::json verdict = score_candidate(db.get(), c, subs);
        shown.push_back({{"hs_code", c.value("hs_code", "")},
                         {"description", c.value("description", "")},
                         {"general_rate", c.value("general_rate", "")},
                         {"match_score", c.value("match_score", 0.0)},
                         {"semantic_score", c.value("semantic_score", 0.0)},
                         {"verify_score", verdict["verify_score"]},
                         {"decision", verdict["decision"]},
                         {"verify_evidence", verdict["verify_evidence"]}});
      }
      lines.push_back({{"description", item.value("description", "")},
                       {"predicted_subheadings", subs},
                       {"search_keywords", item_list(item, "search_keywords")},
                       {"reranked", item.contains("candidates")},
                       {"candidates", shown}});
    }
  }
  out["lines"] = lines;
  print_json(out);
  return 0;
}

int cmd_sheet(const Args& a) {
  if (a.positional.size() != 1) return usage();
  SheetReadResult r = read_first_sheet(a.positional[0]);
  if (!r.ok) {
    std::fprintf(stderr, "%s\n", r.error.c_str());
    return 1;
  }
  std::cout << rows_to_csv(r.rows);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  logging::setup();
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  // Options are read from the argument after the command name; a dangling option stops here with
  // the usage text.
  auto args = parse_args(argc, argv, 2);
  if (!args) return usage();
  try {
    if (cmd == "search") return cmd_search(*args);
    if (cmd == "parse") return cmd_parse(*args, false);
    if (cmd == "classify") return cmd_parse(*args, true);
    if (cmd == "sheet") return cmd_sheet(*args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarvexa-cli: %s\n", e.what());
    return 1;
  }
  // Reached only for a command name that matches none of the four.
  return usage();
}
