/*
 * Tests the backend client against a local httplib server that records each request in Seen and
 * replies with whatever status, body and content type answer() last set. The fixture points the
 * client at that server by writing license_backend_url into a temporary profile's settings file,
 * so call_gemini and call_embed land on /api/gemini and /api/embed. The tests check the exact
 * headers and JSON sent and how answers come back. They also check how failures become an ok:false
 * object for generation and an EmbedError message for embeddings. closed_url gives an address
 * where connecting fails, which exercises the network-error paths.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "backend_client.h"
#include "test_support.h"

namespace {

// What the fake backend received.
struct Seen {
  // Guards requests because the handlers add from server threads while the test thread calls
  // count() and last().
  std::mutex m;
  std::vector<httplib::Request> requests;
  // Stores a copy of the whole request, so path, headers and body can be inspected after the
  // client call has returned.
  void add(const httplib::Request& r) {
    std::lock_guard<std::mutex> lock(m);
    requests.push_back(r);
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(m);
    return requests.size();
  }
  // Callers must have made at least one request first, because back() needs a non-empty vector.
  httplib::Request last() {
    std::lock_guard<std::mutex> lock(m);
    return requests.back();
  }
};

class BackendClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears any value left in the environment, so only the settings file written below decides
    // the backend URL.
    unsetenv("LICENSE_BACKEND_URL");
    // Both routes run the same handler: record the request, then reply with the current status,
    // body and content_type.
    server.server().Post("/api/gemini", [this](const httplib::Request& req, httplib::Response& res) {
      seen.add(req);
      res.status = status;
      res.set_content(body, content_type);
    });
    server.server().Post("/api/embed", [this](const httplib::Request& req, httplib::Response& res) {
      seen.add(req);
      res.status = status;
      res.set_content(body, content_type);
    });
    server.server().set_keep_alive_max_count(1);  // no idle keep-alive worker to wait for at shutdown
    // Polls until the server thread is listening, so a test's first request does not race the
    // server's startup.
    base = server.start();
    while (!server.server().is_running())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The trailing slash is stripped by get_backend_url, as the BackendUrl cases show, so requests
    // still reach base + "/api/gemini".
    profile.write_settings(R"({"license_backend_url": ")" + base + R"(/"})");
  }
  void TearDown() override { unsetenv("LICENSE_BACKEND_URL"); }

  // Sets the reply for all following requests until the next call; before any call it is 200 with
  // "{}".
  void answer(int s, std::string b, std::string type = "application/json") {
    status = s;
    body = std::move(b);
    content_type = std::move(type);
  }

  TempProfile profile;
  TestHttpServer server;
  Seen seen;
  std::string base;
  // Atomic because the handler reads it on a server thread while answer() writes it on the test
  // thread.
  std::atomic<int> status{200};
  std::string body = "{}";
  std::string content_type = "application/json";
};

// A port on which nothing listens: bound once to find a free number, then closed.
std::string closed_url() {
  // The zeroed address has port 0, so bind lets the system choose a free port and getsockname
  // reads the chosen number back; after close nothing listens there and a connect is refused.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

}  // namespace

// Precedence traced by the cases: a non-empty settings value wins over the environment with its
// trailing slashes removed; an empty or missing settings value falls to the environment; an empty
// environment falls to PRODUCTION_BACKEND_URL. Settings text that is not JSON, or a JSON array,
// counts as no settings at all.
TEST(BackendUrl, SettingsThenEnvironmentThenProduction) {
  TempProfile profile;
  struct Case {
    const char* settings;  // nullptr: no settings file
    const char* env;       // nullptr: unset
    const char* expected;
  } cases[] = {
      {R"({"license_backend_url": "http://10.0.0.5:9000///"})", "http://env:1", "http://10.0.0.5:9000"},
      {R"({"license_backend_url": ""})", "http://env:1/", "http://env:1"},
      {R"({"other": 1})", "http://env:2", "http://env:2"},
      {R"({"license_backend_url": ""})", "", PRODUCTION_BACKEND_URL},
      {nullptr, nullptr, PRODUCTION_BACKEND_URL},
      {"this is not json", "http://env:3", "http://env:3"},
      {"[1, 2]", nullptr, PRODUCTION_BACKEND_URL},
  };
  for (const auto& c : cases) {
    // Deletes the settings file each round, so a case without settings never sees the file left by
    // the case before it.
    std::remove((profile.resource_root() + "/config/settings.json").c_str());
    if (c.settings) profile.write_settings(c.settings);
    if (c.env)
      setenv("LICENSE_BACKEND_URL", c.env, 1);
    else
      unsetenv("LICENSE_BACKEND_URL");
    // The streamed text names the failing case, since all seven cases share one assertion.
    EXPECT_EQ(get_backend_url(), c.expected) << (c.settings ? c.settings : "(none)") << " / " << (c.env ? c.env : "-");
  }
  // Leaves the environment clean whichever case ran last.
  unsetenv("LICENSE_BACKEND_URL");
}

TEST_F(BackendClientTest, GeminiSendsHeadersAndEscapedBodyAndReturnsTheAnswer) {
  answer(200, R"({"candidates": [{"content": {"parts": [{"text": "hi"}]}}], "warning": "80% used"})");
  nlohmann::json contents = {{{"parts", {{{"text", "Café ☕"}}}}}};
  nlohmann::json r = call_gemini("0123456789abcdef", "gemini-flash-latest", contents, "document");
  // The parsed answer is returned whole, so extra backend keys such as warning reach the caller
  // next to the candidates.
  EXPECT_EQ(r["warning"], "80% used");
  EXPECT_EQ(r["candidates"][0]["content"]["parts"][0]["text"], "hi");

  ASSERT_EQ(seen.count(), 1u);
  auto req = seen.last();
  EXPECT_EQ(req.path, "/api/gemini");
  EXPECT_EQ(req.get_header_value("Accept"), "application/json");
  EXPECT_EQ(req.get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(req.get_header_value("User-Agent"), "Tarvexa/2.0.0");
  EXPECT_NE(req.body.find(R"(Caf\u00e9 \u2615)"), std::string::npos) << req.body;
  for (unsigned char ch : req.body)
    EXPECT_LT(ch, 0x80);
  auto sent = nlohmann::json::parse(req.body);
  // The body holds exactly these four keys and nothing else.
  EXPECT_EQ(sent, (nlohmann::json{{"hwid", "0123456789abcdef"},
                                  {"model", "gemini-flash-latest"},
                                  {"contents", contents},
                                  {"unit", "document"}}));
  // Leaving out the fourth argument sends unit as an empty string.
  call_gemini("0123456789abcdef", "m", contents);
  EXPECT_EQ(nlohmann::json::parse(seen.last().body)["unit"], "");
}

// Generation errors never throw: the answer's error text is passed on, a non-string error such as
// 42 becomes its text "42", an empty error or a non-object body becomes "HTTP <status>", and a 200
// with a non-JSON body still gives ok false with some non-empty message.
TEST_F(BackendClientTest, GeminiFailuresBecomeOkFalseWithTheirText) {
  struct Case {
    int status;
    const char* body;
    const char* type;
    const char* error;  // nullptr: only check ok false
  } cases[] = {
      {403, R"({"ok": false, "error": "License revoked"})", "application/json", "License revoked"},
      {429, R"({"error": 42})", "application/json", "42"},
      {500, R"({"error": ""})", "application/json", "HTTP 500"},
      {502, "<html>Bad gateway</html>", "text/html", "HTTP 502"},
      {503, R"(["not", "an", "object"])", "application/json", "HTTP 503"},
      {200, "this is not json", "text/plain", nullptr},
  };
  for (const auto& c : cases) {
    answer(c.status, c.body, c.type);
    nlohmann::json r = call_gemini("h", "m", nlohmann::json::array());
    EXPECT_EQ(r["ok"], false) << c.body;
    ASSERT_TRUE(r["error"].is_string()) << c.body;
    if (c.error)
      EXPECT_EQ(r["error"], c.error) << c.body;
    else
      EXPECT_FALSE(r["error"].get<std::string>().empty());
  }
  // The settings are read again on each call, so rewriting the file here moves the next call to
  // the closed port.
  profile.write_settings(R"({"license_backend_url": ")" + closed_url() + R"("})");
  nlohmann::json r = call_gemini("h", "m", nlohmann::json::array());
  EXPECT_EQ(r["ok"], false);
  // rfind(prefix, 0) == 0 is a starts-with test.
  EXPECT_EQ(r["error"].get<std::string>().rfind("Network: ", 0), 0u) << r["error"];
}

// Vectors come back in answer order; an entry with an empty values list or no values at all
// becomes an empty vector instead of an error.
TEST_F(BackendClientTest, EmbedSendsTheRequestAndReturnsVectorsInOrder) {
  answer(200, R"({"embeddings": [{"values": [0.5, -1, 2.25]}, {"values": []}, {}]})");
  // EMBED_DEFAULT_MODEL goes out as "gemini-embedding-001", as the expected body below shows.
  auto v = call_embed("hw", {"swivel chair", "Café", "x"}, EMBED_DEFAULT_MODEL, "RETRIEVAL_QUERY", 1536);
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0], (std::vector<float>{0.5f, -1.0f, 2.25f}));
  EXPECT_TRUE(v[1].empty());
  EXPECT_TRUE(v[2].empty());
  auto req = seen.last();
  EXPECT_EQ(req.path, "/api/embed");
  EXPECT_EQ(req.get_header_value("User-Agent"), "Tarvexa/2.0.0");
  EXPECT_NE(req.body.find(R"("Caf\u00e9")"), std::string::npos);
  auto sent = nlohmann::json::parse(req.body);
  EXPECT_EQ(sent, (nlohmann::json{{"hwid", "hw"},
                                  {"model", "gemini-embedding-001"},
                                  {"texts", {"swivel chair", "Café", "x"}},
                                  {"task_type", "RETRIEVAL_QUERY"},
                                  {"output_dimensionality", 1536}}));

  answer(200, R"({"embeddings": [{"values": [1]}]})");
  call_embed("hw", {"a"}, EMBED_DEFAULT_MODEL, "RETRIEVAL_DOCUMENT", 1000);
  // 1536 was sent unchanged, but 1000 goes out as 768.
  EXPECT_EQ(nlohmann::json::parse(seen.last().body)["output_dimensionality"], 768);
  call_embed("hw", {"a"});
  // With only the texts given, task_type defaults to RETRIEVAL_DOCUMENT.
  EXPECT_EQ(nlohmann::json::parse(seen.last().body)["task_type"], "RETRIEVAL_DOCUMENT");
}

// Both checks run before any request is made: an empty list returns an empty result, and 101 texts
// throw; seen.count() of zero proves the server was never reached.
TEST_F(BackendClientTest, EmbedRefusesTooManyTextsAndSkipsEmptyListsWithoutARequest) {
  EXPECT_TRUE(call_embed("hw", {}).empty());
  std::vector<std::string> texts(101, "t");
  try {
    call_embed("hw", texts);
    FAIL() << "101 texts accepted";
  } catch (const EmbedError& e) {
    EXPECT_STREQ(e.what(), "too many texts for one embed call (max 100)");
  }
  EXPECT_EQ(seen.count(), 0u);
}

// Message rules traced by the cases: "HTTP <status>: <error>" when the error text is non-empty,
// otherwise "HTTP <status>". A 200 that is not JSON is "non-JSON". A body that is not an object,
// or lacks an embeddings array, gives "no embeddings". Fewer vectors than texts gives the count
// mismatch with both numbers.
TEST_F(BackendClientTest, EmbedFailuresRaiseTheirTexts) {
  struct Case {
    int status;
    const char* body;
    size_t texts;
    const char* message;
  } cases[] = {
      {429, R"({"error": "Monthly limit reached"})", 1, "HTTP 429: Monthly limit reached"},
      {500, "Internal Server Error", 1, "HTTP 500"},
      {500, R"({"error": ""})", 1, "HTTP 500"},
      {200, "<html>", 1, "Embedding backend returned non-JSON"},
      {200, "[1, 2]", 1, "Embedding backend returned no embeddings"},
      {200, R"({"data": []})", 1, "Embedding backend returned no embeddings"},
      {200, R"({"embeddings": {"values": [1]}})", 1, "Embedding backend returned no embeddings"},
      {200, R"({"embeddings": [{"values": [1]}, {"values": [2]}]})", 3, "Embedding count mismatch: expected 3, got 2"},
  };
  for (const auto& c : cases) {
    answer(c.status, c.body);
    try {
      // Sends as many texts as the case names, so the 3-text case can meet a 2-vector answer.
      call_embed("hw", std::vector<std::string>(c.texts, "text"));
      ADD_FAILURE() << "no error for " << c.body;
    } catch (const EmbedError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.body;
    }
  }
  profile.write_settings(R"({"license_backend_url": ")" + closed_url() + R"("})");
  try {
    call_embed("hw", {"x"});
    ADD_FAILURE() << "no error while offline";
  } catch (const EmbedError& e) {
    // An unreachable backend raises an EmbedError starting with "Embedding backend offline: ", not
    // a network message.
    EXPECT_EQ(std::string(e.what()).rfind("Embedding backend offline: ", 0), 0u) << e.what();
  }
}
