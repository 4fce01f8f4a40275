// Invoice extraction: one invoice file in, one parsed invoice record out, through the language
// model behind our backend service. parse_file is the engine; AIWorker runs it on its own thread
// for the workbench, the Auto-Pilot calls it directly.
#pragma once

#include <QStringList>
#include <QThread>
#include <QVariantMap>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "parse_worker.h"

class DatabaseCore;
class DatabaseManager;

inline constexpr const char* MODEL_NAME = "gemini-flash-latest";
inline constexpr long long MAX_FILE_SIZE = 20971520;  // 20 MiB; a file of exactly this size is still sent
inline constexpr int MAX_RETRIES = 3;
inline constexpr int BASE_DELAY = 2;  // seconds; doubles per attempt

// The instruction sent first with every extraction.
extern const char* const EXTRACTION_INSTRUCTION;
inline constexpr const char* DEFAULT_EXCLUSION_REASONING = "Section 301 exclusion status not analyzed by AI.";

// MIME type of a file sent as inline data ("" when the extension is not one of them).
std::string _mime_type_for(const std::string& ext);

// Waits between attempts; tests pass one that records instead of sleeping.
using RetrySleep = std::function<void(double seconds)>;

// The text of the first candidate's parts, joined and trimmed; "" when the answer lacks that shape.
std::string _extract_text(const nlohmann::json& answer);

// Drops a leading ```json fence (first 7 and last 3 characters) and trims.
std::string _strip_json_fence(const std::string& text);

// The extraction result: {"filename", "success", "data" | "error", "warning"}. Never throws.
nlohmann::json parse_file(const std::string& file_path, const std::string& hwid,
                          const std::string& model_name = MODEL_NAME, const std::string& precedent_text = "",
                          DatabaseCore* db = nullptr, const RetrySleep& sleep = {});

// One thread per run; the result and warning signals come from ParseWorker.
class AIWorker : public ParseWorker {
  Q_OBJECT
 public:
  AIWorker(QStringList file_paths, DatabaseManager* db = nullptr, QObject* parent = nullptr);
  AIWorker(const QString& file_path, DatabaseManager* db = nullptr, QObject* parent = nullptr);

  // Replaces the wait between attempts (tests).
  void set_retry_sleep(RetrySleep sleep) { sleep_ = std::move(sleep); }

 signals:
  void finished_signal();

 protected:
  void run() override;

 private:
  QStringList file_paths_;
  DatabaseManager* db_;
  RetrySleep sleep_;
};
