// engine: the database engine's objects over SQLite.
//
// Engine (created by CreateObject from the engine's ProgID) hands out its first Workspace and
// creates databases; a Workspace opens databases and runs the transactions of every database it
// opened; a Database executes statements, opens Recordsets and lists its TableDefs; a Recordset
// offers its Fields, EOF and GetRows; a TableDef offers its Fields, whose DefaultValue is
// writable. Members return Variants (object references as kDispatch), take texts as UTF-8 (the
// "OLE string" form: the library converts its 8-bit texts first) and raise dao::Error on every
// failure.
//
// Ownership: objects are shared; a Variant holding one keeps it alive. A Database owns its SQLite
// connection until Close (which may hand it to the connection cache) or its destruction; that
// span is one request, whose time limit starts when the Database is made. A Recordset holds its
// rows in a compact store (row_buffer.h), read completely when it was opened, so it stays
// readable after its Database is closed; reads beyond the settings' MaxRows or MaxResultBytes
// fail while their rows are read. All objects of one Engine are used on one thread at a time.
#ifndef KIV_DBLIB_DAO_ENGINE_H_
#define KIV_DBLIB_DAO_ENGINE_H_

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dblib/dao/row_buffer.h"
#include "dblib/dao/settings.h"
#include "dblib/dao/variant.h"

struct sqlite3;
struct sqlite3_stmt;

namespace jet {
struct Translation;  // a client text as SQLite text (dblib/jet/jet.h)
}  // namespace jet

namespace dao {

class Database;
class Workspace;
struct Conn;        // an open SQLite connection with what the connection cache needs to know

// The execute option that makes a failing statement raise (the library's edit blocks pass it).
constexpr std::int32_t kFailOnError = 128;

// What one stat of a path found: whether a regular file is there, and which file in which state.
struct FileState {
  bool regular = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  mode_t mode = 0;
  struct timespec mtime {};
  struct timespec ctime {};
};

// Looks at the database file `path` with one stat (a path beginning with "file:" is a path).
FileState StatPath(const std::string& path);
// The same answer as StatPath, for the opening of every request: the last path looked at is
// watched (kiv::sys::PathWatch) from just before its stat on, and while the watch has no notice
// (nothing happened to the file or its path) that stat's answer is given again without a look.
// After a notice, for another path, or without a watch to be had, it looks. Any thread.
FileState WatchedStatPath(const std::string& path);

class Engine : public Object, public std::enable_shared_from_this<Engine> {
 public:
  // Takes the settings of kivdao.ini (ProgramSettings) and makes them current. Use CreateObject,
  // not this, in the library.
  static std::shared_ptr<Engine> Create();
  // An engine with the given settings (made current), without reading kivdao.ini.
  static std::shared_ptr<Engine> Create(const Settings& settings);

  // Workspaces(index): the engine's workspace; only index 0 exists.
  Variant Workspaces(std::int32_t index);
  // Creates a new database file at `path` and opens it. `locale` is recorded in the file's table
  // MSysKivInfo. Raises when anything exists at the path or the file cannot be made.
  Variant CreateDatabase(const std::string& path, const std::string& locale);

  const Settings& settings() const { return settings_; }
  // The generation of the file settings it was made with (settings.h); 0 for given settings.
  std::uint64_t generation() const { return generation_; }

 private:
  Settings settings_;
  std::uint64_t generation_ = 0;
  std::shared_ptr<Workspace> workspace_;
};

class Workspace : public Object {
 public:
  explicit Workspace(Settings settings)
      : settings_(std::move(settings)), settings_key_(settings_.Key()) {}
  // Opens the existing database file at `path`. Raises when it cannot be opened or is no
  // database. `seen`, when given, is what a stat of the path found just before (the caller's
  // existence check), so that the path is not looked at twice.
  Variant OpenDatabase(const std::string& path, const FileState* seen = nullptr);
  // Transactions over every open database of this workspace. BeginTrans takes the write lock at
  // once (waiting up to the busy timeout); nested calls make savepoints. CommitTrans and Rollback
  // without BeginTrans raise.
  void BeginTrans();
  void CommitTrans();
  void Rollback();

  // Adds a database to the ones this workspace's transactions cover.
  void Attach(const std::shared_ptr<Database>& db);
  // Forgets every database and transaction level, for a workspace kept for the next request.
  void Reset();

 private:
  std::vector<std::shared_ptr<Database>> Live();

  Settings settings_;
  std::string settings_key_;  // what the connection cache compares
  std::vector<std::weak_ptr<Database>> databases_;
  int level_ = 0;
};

class Database : public Object, public std::enable_shared_from_this<Database> {
 public:
  // Takes over `conn` (released on Close or destruction).
  Database(Conn* conn, std::string path, Settings settings);
  ~Database() override;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs one statement text (the dialect's translation may make several statements of it; they
  // run as one). options: 0, or kFailOnError. An empty or blank text and a select query are
  // refused. A client's text: what the restrictions of guard.h refuse raises Error with
  // Failure::kDenied, a request past its time limit or interrupted raises kTimeLimit, a text
  // beyond the dialect's limits kTextLimit.
  void Execute(const std::string& text, std::int32_t options = 0);
  // Opens a recordset on a query, or on the table or view whose name the text is. A client's
  // text, raising as Execute does.
  Variant OpenRecordset(const std::string& text);
  // The collection of table definitions (Count), or the one at `index`.
  Variant TableDefs();
  Variant TableDefs(std::int32_t index);
  // Closes the database; any transaction still open is rolled back. A second Close raises.
  void Close();

  // The open connection; raises when the database is closed.
  sqlite3* Handle() const;
  const Settings& settings() const { return settings_; }
  // Runs SQL of the engine's own (no dialect, no checks, no time limit); raises on failure.
  void Exec(const std::string& sql);
  // Runs one statement of the engine's own that recurs (BEGIN IMMEDIATE, COMMIT, ...) through a
  // statement the connection keeps; raises on failure.
  void ExecKept(const std::string& sql);
  // Marks whether the engine holds a transaction of its own on the connection (BeginTrans to
  // CommitTrans or Rollback), inside which client statements may not control transactions.
  void SetEngineTransaction(bool on);
  // The writer lock between processes (writer_lock.h): BeginWrite takes it before a write
  // transaction begins (raises "database is locked" when the wait ends without it); EndWrite
  // releases it once no transaction is open.
  void BeginWrite();
  void EndWrite() noexcept;
  // Marks the connection as changed by a request in a way the cache must not hand on.
  void Taint() { tainted_ = true; }
  // True while a transaction is open on the connection (false when closed).
  bool InTransaction() const;
  // Why writes are refused (file_state.h ReadOnlyReason); empty when nothing is read-only.
  std::string ReadOnlyReason() const;

  // Sets the default of `column` of `table` to `value` (a DefaultValue text), rebuilding the
  // table inside a transaction so that its rows, keys, indexes and triggers stay as they were.
  void SetColumnDefault(const std::string& table, const std::string& column,
                        const std::string& value);

 private:
  std::vector<std::string> TableNames();
  // Execute and OpenRecordset without the translation of their failures into kinds.
  void RunStatement(const std::string& text, std::int32_t options);
  Variant OpenQuery(const std::string& text);
  // The SQLite text of a read: the table or view a bare name names, else the dialect's
  // translation (whose data_dependent says whether it may be kept). Raises DialectError for a
  // text the dialect refuses.
  jet::Translation TranslateRead(std::string_view raw);

  Conn* conn_;
  std::string path_;
  Settings settings_;
  bool tainted_ = false;
};

// One column of a recordset or of a table definition.
class Field : public Object {
 public:
  Field(std::string name, std::int32_t type, std::int32_t size)
      : name_(std::move(name)), type_(type), size_(size) {}
  const std::string& Name() const { return name_; }
  std::int32_t Size() const { return size_; }
  std::int32_t Type() const { return type_; }
  // Writes the field's default value; only fields of a table definition have one.
  void DefaultValue(const std::string& value);

  // Set for a table definition's field.
  std::weak_ptr<Database> database;
  std::string table;

 private:
  std::string name_;
  std::int32_t type_;
  std::int32_t size_;
};

// A collection of fields or of table definitions.
template <class T>
class Collection : public Object {
 public:
  std::int32_t Count() const { return static_cast<std::int32_t>(items.size()); }
  Variant Item(std::int32_t index) const {
    if (index < 0 || index >= Count()) throw Error("Item not found in this collection.");
    return Variant::Dispatch(items[static_cast<std::size_t>(index)]);
  }
  std::vector<std::shared_ptr<T>> items;
};

class Recordset : public Object {
 public:
  // The most rows and reply bytes one recordset may hold; 0: no limit.
  struct Limits {
    std::int64_t rows = 0;
    std::int64_t bytes = 0;
  };

  // Steps `st` past its last row, holding every row compactly, and works out the field types
  // from the dialect's `column_types`, the declared types and the values (docs/engine.md).
  // Raises Error with SQLite's message when a step fails, and Error of kind kTooLarge as soon as
  // the rows pass a limit (before the memory for the rows beyond it is spent). `st` stays the
  // caller's; it is left stepped to its end.
  static std::shared_ptr<Recordset> Fetch(sqlite3* db, sqlite3_stmt* st,
                                          const std::vector<std::string>& column_types,
                                          const Limits& limits);

  Variant Fields() const;
  Variant Fields(std::int32_t index) const;
  // The "EOF" member: true when every row has been fetched.
  bool Eof() const;
  // Fetches up to `rows` rows from the current one on: a kArray variant [column][row]. The array
  // is filled anew for the next call when the caller has let go of it.
  Variant GetRows(std::int32_t rows);
  void Close();

  // Rows and values held, and the bytes they take in a reply (a lead byte per value and its
  // data).
  std::int64_t RowCount() const { return static_cast<std::int64_t>(rows_); }
  std::int64_t ValueCount() const { return static_cast<std::int64_t>(rows_ * columns_); }
  std::int64_t ReplyBytes() const { return reply_bytes_; }

 private:
  Recordset() = default;
  void CheckOpen() const;
  void Value(std::size_t column, const RowBuffer::Value& cell, Variant* out) const;

  std::shared_ptr<Collection<Field>> fields_;
  std::vector<std::int32_t> types_;  // the field type of each column
  RowBuffer values_;
  std::shared_ptr<SafeArray> block_;  // the array GetRows fills
  std::size_t columns_ = 0;
  std::size_t rows_ = 0;
  std::size_t next_ = 0;
  std::int64_t reply_bytes_ = 0;
  bool closed_ = false;
};

class TableDef : public Object {
 public:
  TableDef(std::string name, std::weak_ptr<Database> db) : name_(std::move(name)), db_(db) {}
  std::string Name() const { return name_; }
  Variant Fields();
  Variant Fields(std::int32_t index);

 private:
  std::shared_ptr<Collection<Field>> Load();

  std::string name_;
  std::weak_ptr<Database> db_;
};

namespace testing {
// Number of OpenDatabase calls that took a cached connection, since the process started.
long CacheHits();
// Connections currently kept by the connection cache.
int CachedConnections();
// Closes every cached connection.
void DropConnectionCache();
}  // namespace testing

}  // namespace dao

#endif  // KIV_DBLIB_DAO_ENGINE_H_
