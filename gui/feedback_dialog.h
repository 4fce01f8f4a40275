// "Report an Issue / Feature Request": the report goes to the clipboard and into a pre-filled mail,
// and, when a Telegram bot is configured, a short notice goes to a Telegram chat in the background.
#pragma once

#include <QDialog>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QThread>
#include <utility>

inline constexpr const char* TELEGRAM_API_BASE = "https://api.telegram.org";
inline constexpr int TELEGRAM_TIMEOUT_S = 10;
inline constexpr int TELEGRAM_MAX_CHARS = 500;

QString build_feedback_report(const QString& message, const QString& hwid, const QString& app_version,
                              const QString& error_log);
// RFC 3986 percent-encoding over UTF-8, leaving letters, digits, "-", ".", "_", "~" and "/".
QString percent_encode(const QString& text);
QString build_mailto_link(const QString& address, const QString& report);
// The first 500 characters, followed by "..." when the report is longer.
QString telegram_text(const QString& report);
// (token, chat id): both environment variables when both are set, else the settings file's keys
// where present; trimmed.
std::pair<QString, QString> telegram_credentials(const QString& settings_path);
// One sendMessage attempt; true when the answer's "ok" is true. `error` explains a failure.
bool send_telegram_message(const QString& api_base, const QString& token, const QString& chat_id, const QString& text,
                           QString* error);
// config/settings.json under the resource root.
QString feedback_settings_path();

// The background thread of one Telegram notice (one attempt, result only logged).
class TelegramNoticeThread : public QThread {
  Q_OBJECT
 public:
  TelegramNoticeThread(QString api_base, QString token, QString chat_id, QString text, QObject* parent = nullptr);
  bool succeeded() const { return ok_; }

 protected:
  void run() override;

 private:
  QString api_base_, token_, chat_id_, text_;
  bool ok_ = false;
};

class FeedbackDialog : public QDialog {
  Q_OBJECT
 public:
  FeedbackDialog(QWidget* parent, const QString& hwid, const QString& app_version,
                 const QString& error_log = QString());

  void submit();

  QString support_email() const { return email_; }
  QPlainTextEdit* text_edit;
  QPushButton* btn_submit;
  // Where the settings are read and where the Bot API lives (tests point both elsewhere).
  QString settings_path;
  QString telegram_api_base = TELEGRAM_API_BASE;
  // The notice thread of the last submit, if one was started.
  QPointer<TelegramNoticeThread> last_notice;

 private:
  QString hwid_, version_, error_log_, email_;
};
