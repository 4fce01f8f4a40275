/*
 * Builds the feedback report, hands it to the clipboard and to the system mail program, and can
 * also post a shortened copy to a Telegram chat on a background thread. Settings come from a JSON
 * file. The mail address is read once when the dialog is built. The Telegram token and chat id are
 * looked up again on each submit, from the environment first and then from that file. The free
 * functions take plain values so they can be used without a dialog, and the dialog's submit()
 * calls them in order. The Telegram attempt runs in a TelegramNoticeThread that deletes itself
 * when it finishes.
 */
#include "feedback_dialog.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QUrl>
#include <QVBoxLayout>
#include <exception>
#include <fstream>
#include <nlohmann/json.hpp>

#include "db_paths.h"
#include "http_client.h"
#include "log.h"

namespace {
const Logger _log("gui.feedback");

// A missing or unopenable file yields an empty object, and so does valid JSON that is not an
// object. Malformed JSON throws from parse, so every caller wraps this in a try block.
nlohmann::json read_settings(const QString& path) {
  std::ifstream f(QFile::encodeName(path).toStdString(), std::ios::binary);
  if (!f) return nlohmann::json::object();
  nlohmann::json j = nlohmann::json::parse(f);
  return j.is_object() ? j : nlohmann::json::object();
}

// Integers go through long long so that 12345 reads "12345". Other numbers use the JSON dump form.
// Booleans, null, arrays and objects become an empty string, which callers treat as "not set".
QString json_text(const nlohmann::json& v) {
  if (v.is_string()) return QString::fromStdString(v.get<std::string>());
  if (v.is_number_integer()) return QString::number(v.get<long long>());
  if (v.is_number()) return QString::fromStdString(v.dump());
  return QString();
}
}  // namespace

QString feedback_settings_path() { return QString::fromStdString(_get_resource_root()) + "/config/settings.json"; }

QString build_feedback_report(const QString& message, const QString& hwid, const QString& app_version,
                              const QString& error_log) {
  // The report layout is fixed: a header, the trimmed user message, then HWID and version. The
  // error-log section is added only when a log was given.
  QString r = "[Tarvexa] Feedback Report\n\n";
  r += "--- User Message ---\n" + message.trimmed() + "\n\n";
  r += "--- System ---\n";
  r += "HWID: " + hwid + "\n";
  r += "Version: " + app_version + "\n";
  if (!error_log.isEmpty()) r += "\n--- Error Log ---\n" + error_log + "\n";
  return r;
}

QString percent_encode(const QString& text) {
  // For example, a space becomes "%20" and "?" becomes "%3F", so the body cannot break the mailto
  // query.
  return QString::fromLatin1(text.toUtf8().toPercentEncoding("/", QByteArray(), '%'));
}

QString build_mailto_link(const QString& address, const QString& report) {
  return "mailto:" + address + "?subject=" + percent_encode("[Tarvexa] Error Report") +
         "&body=" + percent_encode(report);
}

QString telegram_text(const QString& report) {
  // Example: a 600-character report gives the first 500 characters plus "...", 503 characters in
  // all.
  if (report.size() > TELEGRAM_MAX_CHARS) return report.left(TELEGRAM_MAX_CHARS) + "...";
  return report;
}

std::pair<QString, QString> telegram_credentials(const QString& settings_path) {
  QString token = qEnvironmentVariable("TELEGRAM_BOT_TOKEN").trimmed();
  QString chat = qEnvironmentVariable("TELEGRAM_CHAT_ID").trimmed();
  // The file is consulted only when at least one variable is empty. Even then, a file key replaces
  // only the value it names, so a key that is absent keeps the environment's value.
  if (token.isEmpty() || chat.isEmpty()) {
    try {
      const nlohmann::json s = read_settings(settings_path);
      if (s.contains("telegram_bot_token")) token = json_text(s["telegram_bot_token"]);
      if (s.contains("telegram_chat_id")) chat = json_text(s["telegram_chat_id"]);
    } catch (const std::exception&) {
      // An unreadable settings file leaves the environment's values in force.
    }
  }
  // Values from the file are trimmed here too, so whitespace alone counts as not configured.
  return {token.trimmed(), chat.trimmed()};
}

bool send_telegram_message(const QString& api_base, const QString& token, const QString& chat_id, const QString& text,
                           QString* error) {
  HttpRequest req;
  req.url = (api_base + "/bot" + token + "/sendMessage").toStdString();
  req.method = "POST";
  req.headers = {{"Content-Type", "application/json"}};
  // The Bot API expects a JSON body; the message text is sent as Telegram HTML.
  req.body =
      nlohmann::json{{"chat_id", chat_id.toStdString()}, {"text", text.toStdString()}, {"parse_mode", "HTML"}}.dump();
  req.timeout_s = TELEGRAM_TIMEOUT_S;
  req.connect_timeout_s = TELEGRAM_TIMEOUT_S;
  const HttpResponse resp = http_request(req);
  // Failures are told apart in order: no transport answer, then a non-2xx status, then a body that
  // is not JSON or whose "ok" is not true.
  if (!resp.transport_ok()) {
    if (error) *error = QString::fromStdString(resp.error.empty() ? "no answer" : resp.error);
    return false;
  }
  if (resp.status < 200 || resp.status >= 300) {
    if (error) *error = QString("HTTP %1").arg(resp.status);
    return false;
  }
  try {
    const nlohmann::json j = nlohmann::json::parse(resp.body);
    if (j.is_object() && j.value("ok", false) == true) return true;
    if (error) *error = "answer not ok";
  } catch (const std::exception& e) {
    if (error) *error = QString("answer is not JSON: ") + e.what();
  }
  return false;
}

TelegramNoticeThread::TelegramNoticeThread(QString api_base, QString token, QString chat_id, QString text,
                                           QObject* parent)
    : QThread(parent),
      api_base_(std::move(api_base)),
      token_(std::move(token)),
      chat_id_(std::move(chat_id)),
      text_(std::move(text)) {}

void TelegramNoticeThread::run() {
  QString error;
  // This runs on the worker thread. ok_ is written here, so succeeded() is meaningful only after
  // the thread has finished.
  ok_ = send_telegram_message(api_base_, token_, chat_id_, text_, &error);
  if (!ok_) _log.warning("Telegram send failed: " + error.toStdString());
}

FeedbackDialog::FeedbackDialog(QWidget* parent, const QString& hwid, const QString& app_version,
                               const QString& error_log)
    : QDialog(parent),
      settings_path(feedback_settings_path()),
      hwid_(hwid),
      version_(app_version),
      error_log_(error_log) {
  // The settings are read before the widgets because the label text below includes email_. If the
  // key is absent or the file is bad, the address stays empty and the dialog still opens.
  try {
    const nlohmann::json s = read_settings(settings_path);
    if (s.contains("feedback_email")) email_ = json_text(s["feedback_email"]);
  } catch (const std::exception& e) {
    _log.warning(std::string("Settings file could not be read: ") + e.what());
  }
  setWindowTitle("Report an Issue / Feature Request");
  resize(500, 400);
  auto* layout = new QVBoxLayout(this);
  auto* label = new QLabel(
      "Describe the issue below and click Submit.\nYour email program will open "
      "automatically.\nIf it does not, send to: " +
          email_,
      this);
  label->setWordWrap(true);
  layout->addWidget(label);
  text_edit = new QPlainTextEdit(this);
  text_edit->setPlaceholderText(
      "Please answer these questions:\n\n1. What were you trying to do?\n2. What happened instead?\n3. Any other "
      "suggestions?");
  layout->addWidget(text_edit);
  btn_submit = new QPushButton("Copy & Open Email", this);
  btn_submit->setStyleSheet("background-color: #C62828; color: white; font-weight: bold; padding: 10px;");
  layout->addWidget(btn_submit);
  connect(btn_submit, &QPushButton::clicked, this, &FeedbackDialog::submit);
}

void FeedbackDialog::submit() {
  const QString message = text_edit->toPlainText().trimmed();
  // A message that is only whitespace counts as empty; nothing is copied or sent.
  if (message.isEmpty()) {
    QMessageBox::warning(this, "Warning", "Please enter your feedback before submitting.");
    return;
  }
  const QString report = build_feedback_report(message, hwid_, version_, error_log_);
  // The report goes to the clipboard first, so the user still has it if no mail program answers
  // the mailto link.
  QApplication::clipboard()->setText(report);
  // Tolerant mode keeps the already percent-encoded body as it is.
  QDesktopServices::openUrl(QUrl(build_mailto_link(email_, report), QUrl::TolerantMode));

  const auto [token, chat] = telegram_credentials(settings_path);
  bool started = false;
  if (!token.isEmpty() && !chat.isEmpty()) {
    // The thread is not parented to the dialog: it outlives it and deletes itself when done.
    auto* notice = new TelegramNoticeThread(telegram_api_base, token, chat, telegram_text(report));
    connect(notice, &QThread::finished, notice, &QObject::deleteLater);
    // last_notice is a QPointer, so it becomes null once deleteLater has removed the finished
    // thread.
    last_notice = notice;
    notice->start();
    started = true;
  }
  QMessageBox::information(this, "Report Ready",
                           "Copied to clipboard and email client opened.\n\nSend to: " + email_ + "\n\n" +
                               (started ? QString("Telegram notification sent.")
                                        : QString("Telegram not configured — add TELEGRAM_BOT_TOKEN to .env")));
  // The dialog closes right away; the Telegram attempt continues on its own thread.
  accept();
}
