/*
 * Wraps the SQLite C calls so that every failure becomes a DbError carrying the primary result
 * code. SqlConnection owns the database handle and a cache of prepared Statement objects keyed by
 * their SQL text. prepare hands out a cached statement already reset and unbound, and the caller
 * binds, steps and reads columns. rollback resets every cached statement before issuing ROLLBACK,
 * and the destructor finalizes them all before closing the handle.
 */
#include "sqlite_db.h"

void Statement::check(int rc, const char* what) const {
  if (rc != SQLITE_OK) throw DbError(std::string(what) + ": " + sqlite3_errmsg(db_), rc);
}

Statement& Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  return *this;
}

Statement& Statement::bind(int index, std::nullptr_t) {
  check(sqlite3_bind_null(stmt_, index), "bind");
  return *this;
}
Statement& Statement::bind(int index, int64_t value) {
  check(sqlite3_bind_int64(stmt_, index, value), "bind");
  return *this;
}
Statement& Statement::bind(int index, double value) {
  check(sqlite3_bind_double(stmt_, index, value), "bind");
  return *this;
}
Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may be released as soon as this
  // returns.
  check(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8), "bind");
  return *this;
}
Statement& Statement::bind_blob(int index, const void* data, size_t size) {
  // A null pointer would bind NULL instead of a blob, so an empty input passes "" to keep a
  // zero-length blob.
  check(sqlite3_bind_blob64(stmt_, index, size ? data : "", size, SQLITE_TRANSIENT), "bind");
  return *this;
}
Statement& Statement::bind(int index, const SqlValue& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // A byte vector goes to bind_blob; every other alternative reaches its matching bind
        // overload, with std::string taking the const std::string& one.
        if constexpr (std::is_same_v<T, std::vector<uint8_t>>)
          bind_blob(index, v.data(), v.size());
        else
          bind(index, v);
      },
      value);
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The message is copied before the reset, which leaves the statement ready to run again after
  // the throw.
  std::string msg = sqlite3_errmsg(db_);
  sqlite3_reset(stmt_);
  throw DbError(msg, rc);
}

void Statement::run() {
  while (step()) {
  }
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
std::string Statement::column_name(int col) const {
  const char* n = sqlite3_column_name(stmt_, col);
  return n ? n : "";
}
bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
int64_t Statement::get_int(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::get_double(int col) const { return sqlite3_column_double(stmt_, col); }
std::string Statement::get_text(int col) const {
  const unsigned char* t = sqlite3_column_text(stmt_, col);
  if (!t) return {};
  return std::string(reinterpret_cast<const char*>(t), sqlite3_column_bytes(stmt_, col));
}
std::optional<std::string> Statement::get_opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return get_text(col);
}
std::vector<uint8_t> Statement::get_blob(int col) const {
  const void* p = sqlite3_column_blob(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  // A NULL or zero-length blob both come back as an empty vector.
  if (!p || n <= 0) return {};
  auto b = static_cast<const uint8_t*>(p);
  return std::vector<uint8_t>(b, b + n);
}
SqlValue Statement::get_value(int col) const {
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER:
      return get_int(col);
    case SQLITE_FLOAT:
      return get_double(col);
    case SQLITE_TEXT:
      return get_text(col);
    case SQLITE_BLOB:
      return get_blob(col);
    default:
      // SQLITE_NULL reaches this branch and becomes nullptr.
      return nullptr;
  }
}

SqlConnection::SqlConnection(const std::string& path, int flags) : path_(path) {
  int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // The open call normally returns a handle even on failure, and that handle must be closed. A
    // null handle means SQLite could not allocate one.
    std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
    throw DbError("unable to open database file " + path + ": " + msg, rc);
  }
  // Extended codes are turned off, so DbError::code() holds primary codes such as SQLITE_BUSY.
  sqlite3_extended_result_codes(db_, 0);
}

SqlConnection::~SqlConnection() {
  // Cached statements are finalized before the close. Statements from prepare_once finalize
  // themselves when their owner is destroyed.
  finalize_all();
  if (db_) sqlite3_close_v2(db_);
}

void SqlConnection::finalize_all() noexcept {
  for (auto& [sql, st] : cache_)
    sqlite3_finalize(st->raw());
  cache_.clear();
}

void SqlConnection::exec(std::string_view sql) {
  char* err = nullptr;
  std::string text(sql);
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    throw DbError(msg, rc);
  }
}

Statement& SqlConnection::prepare(const std::string& sql) {
  auto it = cache_.find(sql);
  // Equal SQL text returns the same object, so a second prepare of the same text resets a
  // statement still being stepped.
  if (it != cache_.end()) return it->second->reset();
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) throw DbError(sqlite3_errmsg(db_), rc);
  // unique_ptr keeps each Statement at a fixed address, so returned references stay valid when the
  // map rehashes.
  auto& slot = cache_[sql];
  slot = std::make_unique<Statement>(db_, st);
  return *slot;
}

std::unique_ptr<Statement> SqlConnection::prepare_once(const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) throw DbError(sqlite3_errmsg(db_), rc);
  // Only this subclass finalizes in its destructor, reached through Statement's virtual
  // destructor. Cached statements are finalized by finalize_all instead.
  struct Owned : Statement {
    using Statement::Statement;
    ~Owned() { sqlite3_finalize(raw()); }
  };
  return std::make_unique<Owned>(db_, st);
}

std::optional<int64_t> SqlConnection::query_int(const std::string& sql) {
  auto& st = prepare(sql);
  if (!st.step()) return std::nullopt;
  // A NULL value reads as 0 here. Only the first row is read, then the reset ends the statement's
  // read.
  int64_t v = st.get_int(0);
  st.reset();
  return v;
}

std::optional<std::string> SqlConnection::query_text(const std::string& sql) {
  auto& st = prepare(sql);
  if (!st.step()) return std::nullopt;
  std::string v = st.get_text(0);
  st.reset();
  return v;
}

void SqlConnection::begin(bool immediate) { exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN"); }
void SqlConnection::commit() {
  // Does nothing outside a transaction, so calling commit twice does not throw.
  if (in_transaction()) exec("COMMIT");
}
void SqlConnection::rollback() noexcept {
  if (!in_transaction()) return;
  // Pending statements would keep the rollback from releasing the lock.
  for (auto& [sql, st] : cache_)
    sqlite3_reset(st->raw());
  // The result is ignored so that rollback keeps its noexcept promise.
  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}
bool SqlConnection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
int64_t SqlConnection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int SqlConnection::changes() const { return sqlite3_changes(db_); }
void SqlConnection::set_busy_timeout(int ms) { sqlite3_busy_timeout(db_, ms); }

std::vector<std::string> SqlConnection::column_names(const std::string& table) {
  std::vector<std::string> names;
  // Column 1 of each table_info row holds the column name. An unknown table yields no rows and so
  // an empty vector.
  auto st = prepare_once("PRAGMA table_info(" + sql_quote(table) + ")");
  while (st->step())
    names.push_back(st->get_text(1));
  return names;
}

std::string sql_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // Each quote is doubled: O'Brien becomes 'O''Brien'.
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}
