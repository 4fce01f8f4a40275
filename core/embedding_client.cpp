/*
 * Sends one batch of texts to the backend's embed endpoint and turns the JSON answer into float
 * vectors, one per text and in order. Every failure surfaces as EmbedError: no response, a non-2xx
 * status, a body that is not the expected JSON, or a vector count that differs from the number of
 * texts.
 */
#include "embedding_client.h"

#include <nlohmann/json.hpp>

#include "backend_client.h"
#include "http_client.h"
#include "pyjson.h"

int normalize_output_dimensionality(int dim) {
  switch (dim) {
    case 128:
    case 256:
    case 512:
    case 768:
    case 1536:
    case 3072:
      return dim;
    default:
      return EMBED_DEFAULT_DIM;
  }
}

std::vector<std::vector<float>> call_embed(const std::string& hwid, const std::vector<std::string>& texts,
                                           const std::string& model, const std::string& task_type,
                                           int output_dimensionality) {
  if (texts.empty()) return {};
  if (texts.size() > static_cast<size_t>(EMBED_MAX_TEXTS))
    throw EmbedError("too many texts for one embed call (max " + std::to_string(EMBED_MAX_TEXTS) + ")");

  nlohmann::json body = {{"hwid", hwid},
                         {"model", model},
                         {"texts", texts},
                         {"task_type", task_type},
                         {"output_dimensionality", normalize_output_dimensionality(output_dimensionality)}};
  HttpRequest req;
  req.url = get_backend_url() + "/api/embed";
  req.method = "POST";
  req.headers = backend_headers();
  req.body = py_dumps(body);
  req.timeout_s = EMBED_TIMEOUT;
  HttpResponse resp = http_request(req);

  // Status 0 means no HTTP response came back; a timeout reports the transport's error text when
  // there is one.
  if (resp.status == 0) {
    if (resp.timed_out) throw EmbedError(resp.error.empty() ? "Embedding request timed out" : resp.error);
    throw EmbedError("Embedding backend offline: " + resp.error);
  }
  if (resp.status < 200 || resp.status >= 300) {
    std::string msg = "HTTP " + std::to_string(resp.status);
    // The body is parsed without exceptions, so a non-JSON error body still yields "HTTP
    // <status>". When the body is a JSON object, its non-null "error" is appended, with non-string
    // values written as their JSON text.
    nlohmann::json err = nlohmann::json::parse(resp.body, nullptr, false);
    if (!err.is_discarded() && err.is_object()) {
      auto it = err.find("error");
      if (it != err.end() && !it->is_null()) {
        std::string text = it->is_string() ? it->get<std::string>() : it->dump();
        if (!text.empty()) msg += ": " + text;
      }
    }
    throw EmbedError(msg);
  }
  // A 2xx answer that still carries transport error text is treated as a failure.
  if (!resp.error.empty()) throw EmbedError(resp.error);

  nlohmann::json answer = nlohmann::json::parse(resp.body, nullptr, false);
  if (answer.is_discarded()) throw EmbedError("Embedding backend returned non-JSON");
  if (!answer.is_object()) throw EmbedError("Embedding backend returned no embeddings");
  auto emb = answer.find("embeddings");
  if (emb == answer.end() || !emb->is_array()) throw EmbedError("Embedding backend returned no embeddings");

  std::vector<std::vector<float>> vectors;
  vectors.reserve(emb->size());
  for (const auto& entry : *emb) {
    std::vector<float> v;
    // Entries that are not objects, or that lack "values", become empty vectors but keep their
    // place, so positions still line up with the texts and the count check below counts them.
    if (entry.is_object()) {
      auto values = entry.find("values");
      if (values != entry.end() && !values->is_null()) {
        if (!values->is_array()) throw EmbedError("Embedding values are not a list");
        v.reserve(values->size());
        for (const auto& x : *values) {
          if (!x.is_number()) throw EmbedError("Embedding value is not a number: " + x.dump());
          v.push_back(x.get<float>());
        }
      }
    }
    vectors.push_back(std::move(v));
  }
  if (vectors.size() != texts.size())
    throw EmbedError("Embedding count mismatch: expected " + std::to_string(texts.size()) + ", got " +
                     std::to_string(vectors.size()));
  return vectors;
}
