// A thin RAII layer over SQLCipher's C interface. Errors raise DbError; statements are prepared
// once and reused through the connection's statement cache.
#pragma once

#ifndef SQLITE_HAS_CODEC
#define SQLITE_HAS_CODEC 1
#endif
#include <sqlcipher/sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

class DbError : public std::runtime_error {
 public:
  DbError(const std::string& what, int code = SQLITE_ERROR) : std::runtime_error(what), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// One value of a result column or a bound parameter.
using SqlValue = std::variant<std::nullptr_t, int64_t, double, std::string, std::vector<uint8_t>>;

class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  virtual ~Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Resets the statement and clears its bindings so it can be run again.
  Statement& reset();

  Statement& bind(int index, std::nullptr_t);
  Statement& bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
  Statement& bind(int index, int64_t value);
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind_blob(int index, const void* data, size_t size);
  Statement& bind(int index, const SqlValue& value);

  // Binds all values in order, starting at parameter 1.
  template <typename... Args>
  Statement& bind_all(Args&&... args) {
    int i = 1;
    (bind(i++, std::forward<Args>(args)), ...);
    return *this;
  }

  // Advances to the next row; false when done.
  bool step();
  // Runs a statement that returns no rows (or ignores them).
  void run();

  int column_count() const;
  std::string column_name(int col) const;
  bool is_null(int col) const;
  int64_t get_int(int col) const;
  double get_double(int col) const;
  std::string get_text(int col) const;  // NULL gives ""
  std::optional<std::string> get_opt_text(int col) const;
  std::vector<uint8_t> get_blob(int col) const;
  SqlValue get_value(int col) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  void check(int rc, const char* what) const;
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

class SqlConnection {
 public:
  // Opens (creating when absent) the file. Raises DbError when the file cannot be opened.
  explicit SqlConnection(const std::string& path,
                         int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX);
  ~SqlConnection();
  SqlConnection(const SqlConnection&) = delete;
  SqlConnection& operator=(const SqlConnection&) = delete;

  // Executes one or more statements that return nothing of interest.
  void exec(std::string_view sql);
  // Prepares a statement, cached by its text; the returned statement is reset and unbound.
  Statement& prepare(const std::string& sql);
  // Prepares a statement for one use only (not cached).
  std::unique_ptr<Statement> prepare_once(const std::string& sql);

  // Convenience: first column of the first row, or nullopt when there is no row.
  std::optional<int64_t> query_int(const std::string& sql);
  std::optional<std::string> query_text(const std::string& sql);

  // Transactions.
  void begin(bool immediate = false);
  void commit();
  void rollback() noexcept;
  bool in_transaction() const;

  int64_t last_insert_rowid() const;
  int changes() const;
  void set_busy_timeout(int ms);
  std::vector<std::string> column_names(const std::string& table);

  const std::string& path() const { return path_; }
  sqlite3* handle() const { return db_; }

 private:
  void finalize_all() noexcept;
  sqlite3* db_ = nullptr;
  std::string path_;
  std::unordered_map<std::string, std::unique_ptr<Statement>> cache_;
};

// Rolls back on scope exit unless commit() was called.
class Transaction {
 public:
  explicit Transaction(SqlConnection& c, bool immediate = false) : c_(c) { c_.begin(immediate); }
  ~Transaction() {
    if (!done_) c_.rollback();
  }
  void commit() {
    c_.commit();
    done_ = true;
  }

 private:
  SqlConnection& c_;
  bool done_ = false;
};

// Quotes a text as an SQL string literal ('...' with doubled quotes).
std::string sql_quote(std::string_view text);
