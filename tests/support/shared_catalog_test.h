// A test suite base that builds the offline catalog matcher once from the shared 2023 USITC export;
// its tests are skipped where that file is absent.
#pragma once

#include <gtest/gtest.h>

#include "backend_catalog.h"
#include "test_support.h"

class SharedCatalogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string csv = shared_data_path("hts/htsdata.csv");
    if (csv.empty()) return;
    auto r = backend_catalog::read_catalog_file(csv);
    ASSERT_TRUE(r.ok) << r.error;
    matcher_ = new backend_catalog::CatalogMatcher(std::move(r.lines), 512);
  }
  static void TearDownTestSuite() {
    delete matcher_;
    matcher_ = nullptr;
  }
  void SetUp() override {
    if (!matcher_) GTEST_SKIP() << "shared catalog absent";
  }
  static inline backend_catalog::CatalogMatcher* matcher_ = nullptr;
};
