// How well the offline backend classifies common invoice goods against the real 2023 catalog:
// the predicted 6-digit subheadings of a table of everyday lines (top 3 must hold an accepted
// subheading), and search keywords that find the line's own part of the catalog instead of
// unrelated lines that merely contain the keyword's letters ("card" in "cardiovascular").
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <set>
#include <sstream>

#include "backend_catalog.h"
#include "offline_extraction.h"
#include "shared_catalog_test.h"
#include "test_support.h"

using namespace offline_extraction;
using nlohmann::ordered_json;

namespace {

class OfflineQuality : public SharedCatalogTest {
 protected:
  static ordered_json classify(const std::string& desc) {
    ordered_json item{{"description", desc}};
    classify_item(item, Context{matcher_, nullptr});
    return item;
  }
};

struct GoodsCase {
  const char* description;
  std::set<std::string> accepted;  // correct 6-digit subheadings of the 2023 schedule
};

// Invoice wording as brokers receive it (brands, sizes, model numbers included).
const GoodsCase kGoods[] = {
    {"Ergonomic Office Swivel Chair", {"940131", "940139"}},
    {"Upholstered dining chair with wooden frame", {"940161"}},
    {"Wooden office desk", {"940330"}},
    {"Metal office desk", {"940310"}},
    {"LED desk lamp", {"940521"}},
    {"LED light bulb E27 9W", {"853952"}},
    {"Dell Latitude 5440 laptop computer 14 inch", {"847130"}},
    {"Apple iPhone 14 smartphone 128GB", {"851713"}},
    {"SanDisk Ultra 16 GB MicroSDHC memory card", {"852351"}},
    {"Men's cotton T-shirt, knitted", {"610910"}},
    {"Seamless stainless steel pipes", {"730441", "730449"}},
    {"Extra virgin olive oil 1L", {"150920"}},
    {"Steel wood screws 4x40mm", {"731812"}},
    {"Plastic toy building blocks", {"950300"}},
    {"Passenger car tyres 205/55 R16", {"401110"}},
    {"USB charging cable with connectors", {"854442"}},
    {"Lithium-ion battery pack 5000mAh", {"850760"}},
    {"AA alkaline batteries", {"850610"}},
    {"Mountain bicycle 27.5 inch", {"871200"}},
    {"Leather handbag", {"420221"}},
    {"Roasted coffee beans 1kg", {"090121"}},
    {"Nintendo Switch game console", {"950450"}},
    {"Wooden bedroom wardrobe", {"940350"}},
    {"Porcelain dinner plates", {"691110"}},
    {"Ball bearings 6204", {"848210"}},
};

}  // namespace

// The hit rate of the whole table and, for each miss, what the matcher said instead.
TEST_F(OfflineQuality, CommonGoodsSubheadingsInTopThree) {
  size_t hits = 0;
  std::ostringstream misses;
  for (const auto& c : kGoods) {
    ordered_json item = classify(c.description);
    std::vector<std::string> subs = item["predicted_subheadings"].get<std::vector<std::string>>();
    EXPECT_LE(subs.size(), 3u) << c.description;
    bool hit = std::any_of(subs.begin(), subs.end(), [&](const std::string& s) { return c.accepted.count(s) > 0; });
    if (hit) {
      ++hits;
    } else {
      misses << "  " << c.description << " -> " << item["predicted_subheadings"].dump() << " keywords "
             << item["search_keywords"].dump() << "\n";
    }
  }
  const size_t total = std::size(kGoods);
  std::cout << "offline subheading hit rate (top 3): " << hits << "/" << total << "\n" << misses.str();
  // At most two misses across the table.
  EXPECT_GE(hits + 2, total) << misses.str();
}

// The demo's office chair: the swivel-seat subheading comes first, not children's or "Other" seats.
TEST_F(OfflineQuality, SwivelChairComesFirst) {
  ordered_json item = classify("Ergonomic Office Swivel Chair");
  ASSERT_FALSE(item["predicted_subheadings"].empty());
  EXPECT_EQ(item["predicted_subheadings"][0].get<std::string>().substr(0, 5), "94013")
      << item["predicted_subheadings"].dump();
}

// Reranking scores a pool the way the matcher ranks lines: the swivel seat outranks the
// children's chair that merely repeats "chairs", and the score of a code equals its rank score.
TEST_F(OfflineQuality, PoolScoresFollowTheMatcherRanking) {
  const std::string line = "Ergonomic Office Swivel Chair";
  auto swivel = matcher_->score_code(line, "9401390000");
  auto children = matcher_->score_code(line, "9401696001");
  ASSERT_TRUE(swivel && children);
  EXPECT_GT(*swivel, *children);
  for (const auto& [row, score] : matcher_->nearest(line, 5))
    EXPECT_NEAR(*matcher_->score_code(line, matcher_->line(row).code), score, 1e-4) << matcher_->line(row).code;
  EXPECT_FALSE(matcher_->score_code(line, "0000000000").has_value());
}

// Every keyword becomes LOWER(description) LIKE '%keyword%' in the candidate search: it must not
// be a brand, a unit or a model number, and the catalog lines that contain its letters must hold
// it as a word (a keyword "card" would also bring "Cardiovascular drugs" and "carded" wool).
TEST_F(OfflineQuality, KeywordsMatchWholeCatalogWords) {
  const std::pair<const char*, std::vector<const char*>> cases[] = {
      {"SanDisk Ultra 16 GB MicroSDHC memory card", {"sandisk", "ultra", "gb", "microsdhc"}},
      {"Dell Latitude 5440 laptop computer 14 inch", {"dell", "latitude", "inch"}},
      {"Apple iPhone 14 smartphone 128GB", {"apple", "iphone", "gb"}},
      {"Ergonomic Office Swivel Chair", {"ergonomic"}},
      {"Passenger car tyres 205/55 R16", {"r16", "car"}},
  };
  for (const auto& [desc, banned] : cases) {
    ordered_json item = classify(desc);
    auto keywords = item["search_keywords"].get<std::vector<std::string>>();
    EXPECT_FALSE(keywords.empty()) << desc;
    EXPECT_LE(keywords.size(), 3u) << desc;
    for (const auto& k : keywords) {
      for (const char* b : banned)
        EXPECT_NE(k, b) << desc;
      size_t contained = 0, as_word = 0;
      for (size_t i = 0; i < matcher_->size(); ++i) {
        std::string d = matcher_->line(i).description;
        std::transform(d.begin(), d.end(), d.begin(), [](unsigned char ch) { return std::tolower(ch); });
        size_t pos = d.find(k);
        if (pos == std::string::npos) continue;
        ++contained;
        // A word of its own, an inflection ("s", "es", "y", "ies") allowed after it.
        for (; pos != std::string::npos; pos = d.find(k, pos + 1)) {
          bool left = pos == 0 || !std::isalpha(static_cast<unsigned char>(d[pos - 1]));
          size_t end = pos + k.size();
          while (end < d.size() && std::isalpha(static_cast<unsigned char>(d[end])))
            ++end;
          std::string tail = d.substr(pos + k.size(), end - pos - k.size());
          if (left && (tail.empty() || tail == "s" || tail == "es" || tail == "y" || tail == "ies")) {
            ++as_word;
            break;
          }
        }
      }
      EXPECT_GT(contained, 0u) << desc << ": keyword '" << k << "' finds no catalog line";
      EXPECT_GE(as_word * 10, contained * 9) << desc << ": keyword '" << k << "' sits inside other words in "
                                             << (contained - as_word) << " of " << contained << " catalog lines";
    }
  }
}
