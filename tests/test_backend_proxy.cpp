// Proxy mode against a fake model service on 127.0.0.1: request translation, answers passed on
// unchanged, upstream errors passed on, the fair-use warning past the allowance (kept across
// restarts in the usage database), and the key absent from every log line and answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "backend_service.h"
#include "http_client.h"
#include "test_support.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The installation id under which the backend counts documents against the monthly allowance.
constexpr const char* kHwid = "00ff00ff00ff00ff";
// Searched for in every log line and answer; any occurrence is a leak.
constexpr const char* kKey = "AIzaTEST-5f3a9c-secret";

// Waits until the server's thread is listening: stopping it before that point would not take.
void wait_listening(TestHttpServer& s) {
  // Polls up to 2000 times at 1 ms, about two seconds, and then returns regardless.
  for (int i = 0; i < 2000 && !s.server().is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// One upstream call as the fake model service saw it: path, the x-goog-api-key header, and the raw
// body.
struct Seen {
  std::string path, key_header, body;
};

class Proxy : public ::testing::Test {
 protected:
  void SetUp() override {
    // The route pattern accepts any model name; the handler replies with fail_status_ and
    // fail_body_ when a status is set, and otherwise with kGenerateAnswer.
    upstream_.server().Post(R"(/v1beta/models/([^/]+):generateContent)",
                            [this](const httplib::Request& req, httplib::Response& res) {
                              record(req);
                              if (fail_status_) {
                                res.status = fail_status_;
                                res.set_content(fail_body_, "application/json");
                                return;
                              }
                              res.set_content(kGenerateAnswer, "application/json");
                            });
    upstream_.server().Post(R"(/v1beta/models/([^/]+):batchEmbedContents)",
                            [this](const httplib::Request& req, httplib::Response& res) {
                              record(req);
                              json in = json::parse(req.body);
                              json out{{"embeddings", json::array()}};
                              for (size_t i = 0; i < in["requests"].size(); ++i)
                                out["embeddings"].push_back({{"values", {0.5 + double(i), -0.25}}});
                              res.set_content(out.dump(), "application/json");
                            });
    upstream_url_ = upstream_.start();
    wait_listening(upstream_);
    start_backend(upstream_url_);
  }

  // Can be called again after resetting http_ and service_ to restart the backend; the usage_db
  // path stays the same, so document counts persist across the restart.
  void start_backend(const std::string& upstream) {
    backend::BackendOptions o;
    o.api_key = kKey;
    // The trailing slash does not lead to a doubled slash: the recorded upstream path starts with
    // a single /v1beta.
    o.upstream_url = upstream + "/";
    o.usage_db = (fs::path(profile_.root()) / "usage" / "usage.db").string();
    // With an allowance of 2, the third document of a month is the first to get a warning.
    o.monthly_document_allowance = 2;
    o.upstream_timeout_s = 10;
    http_ = std::make_unique<TestHttpServer>();
    service_ = std::make_unique<backend::BackendService>(o);
    service_->register_routes(http_->server());
    base_ = http_->start();
    wait_listening(*http_);
  }

  // Called on the fake service's threads, hence the lock around seen_.
  void record(const httplib::Request& req) {
    std::lock_guard<std::mutex> lk(m_);
    seen_.push_back({req.path, req.get_header_value("x-goog-api-key"), req.body});
  }

  HttpResponse post(const std::string& path, const json& body) {
    HttpRequest r;
    r.url = base_ + path;
    r.method = "POST";
    r.body = body.dump();
    r.headers = {{"Content-Type", "application/json"}, {"Connection", "close"}};
    return http_request(r);
  }

  // Builds a client request whose contents hold one text part and one inline_data part; the unit
  // "document" counts toward the allowance, while "" does not.
  static json gemini(const std::string& unit) {
    return json{{"hwid", kHwid},
                {"model", "gemini-flash-latest"},
                {"unit", unit},
                {"contents",
                 {{{"parts",
                    {{{"text", "instruction"}},
                     {{"inline_data", {{"mime_type", "application/pdf"}, {"data", "JVBERi0="}}}}}}}}}};
  }

  static constexpr const char* kGenerateAnswer =
      R"({"candidates": [{"content": {"parts": [{"text": "{\"invoice_number\": \"X-1\"}"}], "role": "model"}, "finishReason": "STOP"}], "usageMetadata": {"totalTokenCount": 42}})";

  LogCapture logs_;  // first: alive for the whole test, servers included
  TempProfile profile_;
  TestHttpServer upstream_;
  std::string upstream_url_;
  std::unique_ptr<TestHttpServer> http_;
  std::unique_ptr<backend::BackendService> service_;
  std::string base_;
  std::mutex m_;
  std::vector<Seen> seen_;
  // Zero means the fake generate route succeeds.
  int fail_status_ = 0;
  std::string fail_body_;
};

}  // namespace

TEST_F(Proxy, GenerationIsTranslatedAndTheAnswerPassedOnUnchanged) {
  // proxy_mode is on because the options carry an api_key and an upstream_url.
  ASSERT_TRUE(service_->proxy_mode());
  HttpResponse r = post("/api/gemini", gemini("document"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body), json::parse(kGenerateAnswer));
  ASSERT_EQ(seen_.size(), 1u);
  // The model name moves from the body into the upstream path, and the key travels only in the
  // header.
  EXPECT_EQ(seen_[0].path, "/v1beta/models/gemini-flash-latest:generateContent");
  EXPECT_EQ(seen_[0].key_header, kKey);
  json up = json::parse(seen_[0].body);
  // Only the model service's own fields travel: no installation id, no usage unit, no model.
  EXPECT_EQ(up.size(), 1u) << up.dump();
  // The backend adds role "user" to the content even though the client's contents carry none.
  EXPECT_EQ(up["contents"][0]["role"], "user");
  EXPECT_EQ(up["contents"][0]["parts"], gemini("document")["contents"][0]["parts"]);
}

// Each text becomes one upstream request, with the default model prefixed by "models/" and
// camelCase field names; an output_dimensionality of 1000 goes upstream as 768.
TEST_F(Proxy, EmbeddingsAreTranslatedToABatchRequest) {
  HttpResponse r = post("/api/embed", json{{"hwid", kHwid},
                                           {"texts", {"chair", "olive oil"}},
                                           {"task_type", "RETRIEVAL_QUERY"},
                                           {"output_dimensionality", 1000}});
  ASSERT_EQ(r.status, 200) << r.body;
  json a = json::parse(r.body);
  ASSERT_EQ(a["embeddings"].size(), 2u);
  // 1.5 = 0.5 + 1 shows that the second text's vector came back second.
  EXPECT_EQ(a["embeddings"][1]["values"], json::array({1.5, -0.25}));
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].path, "/v1beta/models/gemini-embedding-001:batchEmbedContents");
  json up = json::parse(seen_[0].body);
  ASSERT_EQ(up["requests"].size(), 2u);
  EXPECT_EQ(up["requests"][0], (json{{"model", "models/gemini-embedding-001"},
                                     {"content", {{"parts", {{{"text", "chair"}}}}}},
                                     {"taskType", "RETRIEVAL_QUERY"},
                                     {"outputDimensionality", 768}}));
}

// The upstream status is passed on, and the error is prefixed "Model service: ". The nested
// error.message is used when present, otherwise "HTTP <status>", and any copy of the key inside
// the message becomes ***.
TEST_F(Proxy, UpstreamErrorsArePassedOn) {
  struct Case {
    int status;
    std::string body;
    long expect_status;
    std::string expect_error;
  };
  const Case cases[] = {
      {429, R"({"error": {"code": 429, "message": "Resource has been exhausted", "status": "RESOURCE_EXHAUSTED"}})",
       429, "Model service: Resource has been exhausted"},
      {500, "<html>oops</html>", 500, "Model service: HTTP 500"},
      {400, std::string(R"({"error": {"message": "API key not valid: )") + kKey + R"("}})", 400,
       "Model service: API key not valid: ***"},
  };
  for (const auto& c : cases) {
    fail_status_ = c.status;
    fail_body_ = c.body;
    // Unit "" keeps these failures out of the allowance count.
    HttpResponse r = post("/api/gemini", gemini(""));
    EXPECT_EQ(r.status, c.expect_status) << c.body;
    EXPECT_EQ(json::parse(r.body)["error"], c.expect_error);
  }
  // A failed document is not counted against the allowance.
  fail_status_ = 503;
  fail_body_ = "{}";
  EXPECT_EQ(post("/api/gemini", gemini("document")).status, 503);
  // After the 503, the count for kHwid is still zero.
  EXPECT_EQ(service_->documents_this_month(kHwid), 0);
}

TEST_F(Proxy, UnreachableUpstreamIsABadGateway) {
  // Stops the server before destroying the service whose routes it serves, so no request reaches a
  // destroyed service.
  http_.reset();
  service_.reset();
  start_backend("http://127.0.0.1:1");  // nothing listens on port 1
  HttpResponse r = post("/api/gemini", gemini(""));
  // A connection failure upstream becomes 502, with a message containing "unreachable".
  EXPECT_EQ(r.status, 502);
  EXPECT_NE(json::parse(r.body)["error"].get<std::string>().find("unreachable"), std::string::npos);
}

// Documents 1 and 2 pass without a warning, and a unit-less call is not counted. After a restart
// that reads the same usage database, document 3 gets a warning naming "3 documents". A different
// hwid starts its own count.
TEST_F(Proxy, FairUseWarningAfterTheAllowanceSurvivesARestart) {
  for (int i = 1; i <= 2; ++i) {
    HttpResponse r = post("/api/gemini", gemini("document"));
    ASSERT_EQ(r.status, 200);
    EXPECT_FALSE(json::parse(r.body).contains("warning")) << i;
  }
  // Agent and rerank calls do not count.
  EXPECT_FALSE(json::parse(post("/api/gemini", gemini("")).body).contains("warning"));
  EXPECT_EQ(service_->documents_this_month(kHwid), 2);

  // A restart keeps the month's count.
  http_.reset();
  service_.reset();
  start_backend(upstream_url_);
  HttpResponse third = post("/api/gemini", gemini("document"));
  ASSERT_EQ(third.status, 200);
  json a = json::parse(third.body);
  ASSERT_TRUE(a.contains("warning"));
  EXPECT_NE(a["warning"].get<std::string>().find("3 documents"), std::string::npos) << a["warning"];
  // The model's answer is still there, untouched.
  EXPECT_EQ(a["candidates"], json::parse(kGenerateAnswer)["candidates"]);
  EXPECT_EQ(service_->documents_this_month(kHwid), 3);
  // Another installation has its own allowance.
  json other = gemini("document");
  other["hwid"] = "1111111111111111";
  EXPECT_FALSE(json::parse(post("/api/gemini", other).body).contains("warning"));
}

// Covers a successful generation, an embedding and a 403 whose body echoes the key, then scans the
// answer and all captured log lines.
TEST_F(Proxy, KeyNeverAppearsInLogsOrAnswers) {
  post("/api/gemini", gemini("document"));
  post("/api/embed", json{{"hwid", kHwid}, {"texts", {"x"}}});
  fail_status_ = 403;
  fail_body_ = std::string(R"({"error": {"message": "key )") + kKey + R"( is blocked"}})";
  HttpResponse r = post("/api/gemini", gemini(""));
  EXPECT_EQ(r.body.find(kKey), std::string::npos);
  auto lines = logs_.lines();
  EXPECT_FALSE(lines.empty());
  // Checks that forwarding was actually logged, so the absence check below is not passing on empty
  // logs.
  EXPECT_TRUE(logs_.contains("Forwarding to"));
  for (const auto& l : lines)
    EXPECT_EQ(l.find(kKey), std::string::npos) << l;
}
