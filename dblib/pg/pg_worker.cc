#include "dblib/pg/pg_worker.h"

#include <errno.h>
#include <iconv.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "dblib/dao_buffer.h"
#include "dblib/jet/jet.h"
#include "dblib/pg/pg_result.h"
#include "dblib/pg/pg_text.h"
#include "dblib/pg/pg_types.h"
#include "shared/kiv_alloc.h"
#include "shared/kiv_messager.h"
#include "shared/log_text.h"
#include "shared/sql_res.h"
#include "shared/sys.h"

namespace kivpg {
namespace {

// How often an edit block is tried when PostgreSQL chose it as the victim of a deadlock or of
// a serialization failure (the block was rolled back whole each time, so trying again is safe).
constexpr int kEditAttempts = 3;

// A COPY that reads from or writes to the client has no place in a request.
constexpr const char* kCopyRefused =
    "COPY FROM STDIN and COPY TO STDOUT cannot be used through a request (use psql)";

// How many statements of an edit block are sent before their replies are read.
constexpr std::size_t kPipelineChunk = 32;

// The text of a request (its bytes less the terminating zero), as the SQLite engine takes it.
std::string RequestText(const char* data, std::int32_t length) {
  if (data == nullptr || length <= 0) return std::string();
  std::size_t n = static_cast<std::size_t>(length);
  const void* zero = std::memchr(data, 0, n);
  if (zero != nullptr) n = static_cast<const char*>(zero) - data;
  return std::string(data, n);
}

}  // namespace

TPgWorker::TPgWorker(std::string library_dir, std::string settings_path)
    : library_dir_(std::move(library_dir)), settings_path_(std::move(settings_path)) {
  ReloadSettings();
}

TPgWorker::~TPgWorker() = default;

void TPgWorker::WriteLog(std::string_view text) {
  if (log_ != nullptr) log_->Write(text);
}

void TPgWorker::WriteEntry(std::initializer_list<std::string_view> lines,
                           std::string_view statement, std::string_view tail) {
  WriteLog(kiv::sys::LogTime());
  for (std::string_view line : lines) WriteLog(line);
  WriteLog(kiv::EscapeLogText(statement) + std::string(tail));
}

void TPgWorker::WriteReason() {
  WriteKindReason();
  // The connection broke under the statement: the next request connects again.
  if (lost_) WriteLog(" Connection lost : the next request connects again");
}

void TPgWorker::WriteKindReason() {
  if (not_translated_) {
    WriteLog(" Not translated : " + kiv::EscapeLogText(message_));
    return;
  }
  // The server's message may hold values of the client's rows (a key in a DETAIL): escaped.
  switch (failure_) {
    case Failure::kTimeLimit:
      WriteLog(" Interrupted : " + kiv::EscapeLogText(message_));
      return;
    case Failure::kTooLarge:
      WriteLog(" Too large : " + kiv::EscapeLogText(message_));
      return;
    case Failure::kDenied:
      WriteLog(" Refused : " + kiv::EscapeLogText(message_));
      return;
    default:
      if (!message_.empty()) WriteLog(" PostgreSQL : " + kiv::EscapeLogText(message_));
      return;
  }
}

void TPgWorker::ClearFailure() {
  failure_ = Failure::kOrdinary;
  message_.clear();
  not_translated_ = false;
  state_.clear();
  lost_ = false;
}

bool TPgWorker::Prepare(const std::string& text, std::string* sql) {
  if (!settings_.jet_dialect) {
    *sql = text;
    return true;
  }
  const std::string first = FirstWords(text, 1);
  bool translated = false;
  for (const char* w : {"SELECT", "INSERT", "UPDATE", "DELETE", "TRANSFORM"})
    translated = translated || first == w;
  if (!translated) {
    *sql = text;  // data definition and the rest: PostgreSQL's own statements
    return true;
  }
  // A text of a shape seen before is its template filled with the text's numbers
  // (dblib/jet/shape.h); the translation does not read the database, so a template holds for
  // as long as the library is loaded.
  jet::Shape shape;
  const bool shaped = jet::ShapeOf(text, &shape);
  auto kept = shaped ? templates_.find(shape.key) : templates_.end();
  if (kept != templates_.end() && !kept->second.pieces.empty()) {
    *sql = kept->second.Fill(shape.numbers);
    if (!sql->empty()) return true;
  }
  jet::Translation t = jet::TranslateFor(jet::Target::kPostgres, text);
  if (!t.ok) {
    Fail(t.limit ? Failure::kTextLimit : Failure::kOrdinary, t.error);
    not_translated_ = true;
    return false;
  }
  if (shaped && kept == templates_.end() && text.size() + t.sql.size() <= kMaxTemplateBytes) {
    if (templates_.size() >= kMaxTemplates) templates_.clear();
    // No template for a shape whose translation depends on its numbers: kept empty, so that
    // it is not tried again.
    jet::Template made;
    if (!jet::MakeTemplate(nullptr, text, shape, t, -1, &made, jet::Target::kPostgres))
      made = jet::Template();
    templates_.emplace(std::move(shape.key), std::move(made));
  }
  *sql = std::move(t.sql);
  return true;
}

std::string TPgWorker::MessageUtf8() const {
  if (settings_.client_encoding == "UTF8" || message_.empty()) return message_;
  iconv_t cd = iconv_open("UTF-8", settings_.code_page.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return message_;
  std::string out;
  char buf[256];
  char* in = const_cast<char*>(message_.data());
  std::size_t in_left = message_.size();
  while (in_left > 0) {
    char* o = buf;
    std::size_t o_left = sizeof buf;
    const std::size_t r = iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buf, sizeof buf - o_left);
    if (r == static_cast<std::size_t>(-1) && errno != E2BIG) {
      out.push_back('?');  // a byte the code page does not have
      ++in;
      --in_left;
    }
  }
  iconv_close(cd);
  return out;
}

void TPgWorker::Fail(Failure kind, std::string message) {
  failure_ = kind;
  message_ = std::move(message);
}

void TPgWorker::ReloadSettings() {
  std::string bytes;
  if (!kiv::sys::ReadFile(settings_path_, &bytes, 1 << 20)) bytes.clear();
  if (bytes == settings_seen_ && !settings_seen_.empty()) return;
  settings_seen_ = bytes;
  settings_ = LoadPgSettings(settings_path_);
  const std::string path = settings_.message_log.empty()
                               ? std::string()
                               : kiv::sys::ResolvePath(settings_.message_log, library_dir_);
  if (path == log_path_ && (log_ != nullptr || path.empty())) return;
  log_path_ = path;
  try {
    log_ = path.empty() ? nullptr : std::make_unique<TKivMessager>(path, true);
  } catch (...) {
    log_.reset();  // works on without a log
  }
}

std::int32_t TPgWorker::Open(const std::string& path, bool /*create*/) {
  ClearFailure();
  ReloadSettings();
  // The path is read once while it stays the same (every request names it).
  if (path != path_seen_ || conninfo_.empty()) {
    path_seen_ = path;
    conninfo_ = ConnInfoOfPath(path, kiv::sys::ProgramDir());
    shown_ = ShownConnInfo(conninfo_);
    if (shown_.empty()) shown_ = "(not a connection string)";
    has_password_ = HasPassword(conninfo_);
  }
  const std::string& conninfo = conninfo_;
  {
    std::lock_guard<std::mutex> lock(mu_);
    in_request_ = false;
    interrupted_.store(false);
  }
  // A password in kiv5.ini would be shown in the window and the information reply with the
  // rest of the path; it belongs in the password file or a service file.
  if (has_password_) {
    Fail(Failure::kDenied,
         "the database path holds a password; put it in the password file (~/.pgpass or "
         "PGPASSFILE) or a service file instead");
    WriteEntry({" Cann't open database : "}, shown_);
    WriteLog(" Refused : " + message_);
    return -2;
  }
  if (settings_.client_encoding.empty()) {
    Fail(Failure::kOrdinary, "PostgreSQL has no encoding for the code page " + settings_.code_page);
    WriteEntry({" Cann't open database : "}, shown_);
    WriteReason();
    return -2;
  }
  std::string reason;
  switch (link_.Open(conninfo, settings_, &reason)) {
    case TPgLink::Opened::kOpen:
      break;
    case TPgLink::Opened::kMissing:
      Fail(Failure::kOrdinary, reason);
      WriteEntry({" Database missing : "}, shown_);
      WriteReason();
      WriteLog(
          " Not created : a database on a server is never created by the engine (createdb "
          "makes one)");
      return -1;
    case TPgLink::Opened::kFailed:
      Fail(Failure::kOrdinary, reason);
      WriteEntry({" Cann't open database : "}, shown_);
      WriteReason();
      return -2;
  }
  std::lock_guard<std::mutex> lock(mu_);
  in_request_ = true;
  return 1;
}

void TPgWorker::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    in_request_ = false;
  }
  // A transaction left open by a failure that could not roll it back is not carried into the
  // next request: the connection is made afresh then.
  if (link_.conn() != nullptr && PQtransactionStatus(link_.conn()) != PQTRANS_IDLE) link_.Close();
  // Nor a session whose settings a statement changed (set_config in a query, a function that
  // sets them): the next request gets a connection set up afresh.
  if (link_.conn() != nullptr && link_.SessionChanged()) {
    WriteLog(kiv::sys::LogTime());
    WriteLog(
        " Session reset : a statement changed the session's settings; the next request "
        "connects again");
    link_.Close();
  }
}

void TPgWorker::Interrupt() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!in_request_) return;
  interrupted_.store(true);
  link_.Cancel();
}

bool TPgWorker::Usable() {
  std::lock_guard<std::mutex> lock(mu_);
  return in_request_ && link_.conn() != nullptr;
}

bool TPgWorker::Run(const std::string& sql, Result* out, int count, const char* const* values) {
  if (interrupted_.load()) {
    Fail(Failure::kTimeLimit, "the request was interrupted");
    return false;
  }
  PGconn* c = link_.conn();
  if (PQsendQueryParams(c, sql.c_str(), count, nullptr, values, nullptr, nullptr, 0) == 0) {
    Fail(Failure::kOrdinary, MessageOf(nullptr, c));
  } else {
    // An interruption that came while the statement was being sent is not lost.
    if (interrupted_.load()) link_.Cancel();
    Result last;
    link_.ClearCopy();
    while (PGresult* r = link_.NextResult()) last.reset(r);
    const ExecStatusType st = PQresultStatus(last.get());
    if (link_.CopyRefused()) {
      Fail(Failure::kDenied, kCopyRefused);
      if (link_.conn() == nullptr) return false;
      if (link_.Broken()) lost_ = true;
      return false;
    }
    if (last != nullptr && (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK)) {
      *out = std::move(last);
      return true;
    }
    const std::string state = StateOf(last.get());
    std::string message = MessageOf(last.get(), c);
    state_ = state;
    if (state == "57014") {
      Fail(Failure::kTimeLimit,
           interrupted_.load() ? "the request was interrupted: " + message : message);
    } else {
      Fail(Failure::kOrdinary, message);
    }
  }
  if (link_.Broken()) lost_ = true;
  return false;
}

bool TPgWorker::Begin() {
  Result r;
  if (Run("BEGIN READ WRITE", &r)) return true;
  WriteEntry({" Bad begin : "}, message_);
  return false;
}

void TPgWorker::Rollback() {
  if (link_.conn() == nullptr || link_.Broken()) return;
  if (PQtransactionStatus(link_.conn()) == PQTRANS_IDLE) return;
  std::string reason;
  // Close() makes the connection afresh when this fails too.
  link_.Command("ROLLBACK", &reason);
}

bool TPgWorker::Commit() {
  const bool was_interrupted = interrupted_.load();
  interrupted_.store(false);  // the commit itself is never skipped half-way
  Result r;
  bool ok = !was_interrupted && Run("COMMIT", &r);
  if (was_interrupted) Fail(Failure::kTimeLimit, "the request was interrupted");
  // COMMIT of a transaction that failed reports ROLLBACK: nothing was committed.
  if (ok && std::strcmp(PQcmdStatus(r.get()), "COMMIT") != 0) {
    Fail(Failure::kOrdinary, "the transaction was rolled back");
    ok = false;
  }
  if (!ok) {
    WriteEntry({" Bad commit : "}, message_);
    Rollback();
  }
  return ok;
}

bool TPgWorker::ScrptRun(const char* data, std::int32_t length) {
  ClearFailure();
  if (!Usable()) return false;
  TDSCRBuf buf(data, length);
  // Statement by statement, each committed on its own as the file engine runs scripts, without a
  // transaction of the engine's (a script may open and end its own); all are checked and
  // translated before anything is sent.
  std::vector<std::string> statements;
  std::vector<std::string> items;
  while (buf.NextStatement() == 1) {
    statements.emplace_back(buf.Statement != nullptr ? buf.Statement : "");
    std::string sql;
    if (const char* refused = RefusedStatement(statements.back(), false)) {
      Fail(Failure::kDenied, refused);
    } else if (Prepare(statements.back(), &sql)) {
      items.push_back(std::move(sql));
      continue;
    }
    WriteEntry({" Bad script : "}, statements.back());
    WriteReason();
    return false;
  }
  if (items.empty()) return true;
  // The session reads by default (read-only); the script's statements may write.
  Result r;
  if (!Run("SET default_transaction_read_only = off", &r)) {
    WriteEntry({" Bad begin : "}, message_);
    WriteReason();
    return false;
  }
  std::size_t failed = 0;
  bool ok = RunAll(items, &failed, 1);
  if (!ok) {
    WriteEntry({" Bad script : "}, statements[failed]);
    WriteReason();
  }
  // A transaction the script opened and left open is rolled back, and the script fails.
  PGconn* c = link_.conn();
  if (ok && c != nullptr && PQtransactionStatus(c) != PQTRANS_IDLE) {
    Fail(Failure::kOrdinary, "the script left a transaction open; it was rolled back");
    WriteLog(kiv::sys::LogTime());
    WriteLog(" Not committed : the script left a transaction open; it was rolled back");
    ok = false;
  }
  Rollback();
  if (link_.conn() != nullptr && !link_.Broken()) {
    std::string reason;
    // A session that could not be made read-only again is made afresh by the next request.
    if (!link_.Command("SET default_transaction_read_only = on", &reason)) link_.Close();
  }
  return ok;
}

bool TPgWorker::RunAll(const std::vector<std::string>& items, std::size_t* failed,
                       std::size_t chunk) {
  *failed = 0;
  if (interrupted_.load()) {
    Fail(Failure::kTimeLimit, "the request was interrupted");
    return false;
  }
  PGconn* c = link_.conn();
  if (PQenterPipelineMode(c) != 1) {
    Fail(Failure::kOrdinary, MessageOf(nullptr, c));
    return false;
  }
  bool ok = true;
  for (std::size_t first = 0; ok && first < items.size(); first += chunk) {
    // A chunk at a time, with a sync point after it: the replies of a chunk are read before the
    // next is sent, so that neither side ever waits on a full socket buffer. The sync point
    // commits nothing inside the block's own transaction.
    const std::size_t end = std::min(items.size(), first + chunk);
    std::size_t sent = first;
    while (sent < end &&
           PQsendQueryParams(c, items[sent].c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) == 1)
      ++sent;
    if (sent < end || PQpipelineSync(c) != 1) {
      Fail(Failure::kOrdinary, MessageOf(nullptr, c));
      *failed = sent;
      lost_ = true;
      link_.Close();  // replies may be pending: the connection is made afresh next time
      return false;
    }
    if (interrupted_.load()) link_.Cancel();
    for (std::size_t k = first; k < end; ++k) {
      Result last;
      while (PGresult* r = PQgetResult(c)) last.reset(r);
      const ExecStatusType st = PQresultStatus(last.get());
      if (last != nullptr && (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK)) continue;
      if (!ok || st == PGRES_PIPELINE_ABORTED) continue;  // after the failure: not run
      ok = false;
      *failed = k;
      state_ = StateOf(last.get());
      std::string message = MessageOf(last.get(), c);
      if (state_ == "57014")
        Fail(Failure::kTimeLimit,
             interrupted_.load() ? "the request was interrupted: " + message : message);
      else
        Fail(Failure::kOrdinary, message);
      if (last == nullptr) break;  // the connection is gone: nothing more comes
    }
    Result sync(PQgetResult(c));
    if (PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC) {
      if (ok) Fail(Failure::kOrdinary, MessageOf(sync.get(), c));
      ok = false;
      if (link_.Broken()) lost_ = true;
      link_.Close();
      return false;
    }
  }
  if (PQexitPipelineMode(c) != 1) {
    if (ok) Fail(Failure::kOrdinary, MessageOf(nullptr, c));
    link_.Close();
    return false;
  }
  if (!ok && link_.Broken()) lost_ = true;
  return ok;
}

bool TPgWorker::EditOnce(const char* data, std::int32_t length, bool* retry) {
  *retry = false;
  TDEDTBuf buf(data, length);
  // The statements as the client sent them (for the log) and as they run, between the begin
  // and the commit of the block's transaction.
  std::vector<std::string> statements;
  std::vector<std::string> items{"BEGIN READ WRITE"};
  auto write_statement = [&](const std::string& statement) {
    // The buffer ends every line with CR LF; the last one stays the entry's line end.
    std::string_view text = statement;
    std::string_view tail;
    if (text.size() >= 2 && text.substr(text.size() - 2) == "\r\n") {
      tail = text.substr(text.size() - 2);
      text.remove_suffix(2);
    }
    WriteEntry({" Bad update script : "}, text, tail);
    WriteReason();
  };
  while (buf.NextStatement() == 1) {
    statements.emplace_back(buf.Statement != nullptr ? buf.Statement : "");
    std::string sql;
    if (const char* refused = RefusedStatement(statements.back())) {
      Fail(Failure::kDenied, refused);
    } else if (Prepare(statements.back(), &sql)) {
      items.push_back(std::move(sql));
      continue;
    }
    write_statement(statements.back());  // refused before anything ran
    return false;
  }
  items.emplace_back("COMMIT");
  std::size_t failed = 0;
  if (RunAll(items, &failed, kPipelineChunk)) return true;
  if (failed == 0) {
    WriteEntry({" Bad begin : "}, message_);
    WriteReason();
  } else if (failed == items.size() - 1) {
    WriteEntry({" Bad commit : "}, message_);
    WriteReason();
  } else {
    write_statement(statements[failed - 1]);
  }
  Rollback();
  // PostgreSQL chose the block as the victim of a deadlock or a serialization failure.
  *retry = (state_ == "40P01" || state_ == "40001") && link_.conn() != nullptr && !link_.Broken();
  return false;
}

bool TPgWorker::EditDate(const char* data, std::int32_t length) {
  ClearFailure();
  if (!Usable()) return false;
  for (int attempt = 1;; ++attempt) {
    bool retry = false;
    if (EditOnce(data, length, &retry)) return true;
    if (!retry || attempt >= kEditAttempts) return false;
    WriteLog(" Retried : the block was rolled back whole and runs again");
    ClearFailure();
  }
}

bool TPgWorker::ReadDate(const char* query, std::int32_t length, SqlResTable** table) {
  ClearFailure();
  if (!Usable() || table == nullptr) return false;
  const std::string text = query != nullptr && length > 0 ? std::string(query, length) : "";
  std::string sql = text;
  // The text sent is all `length` bytes; a trailing zero is no part of the statement.
  while (!sql.empty() && sql.back() == '\0') sql.pop_back();
  if (sql.find('\0') != std::string::npos) {
    Fail(Failure::kOrdinary, "the query holds a zero byte");
    WriteEntry({" Cann't open recordset !", " Query : "}, text);
    WriteReason();
    return false;
  }
  std::string first, second;
  bool first_quoted = false, second_quoted = false;
  if (BareName(sql, &first, &first_quoted, &second, &second_quoted)) {
    auto ident = [&](const std::string& part, bool quoted) {
      if (!quoted) return part;  // folded by PostgreSQL like any unquoted name
      char* q = PQescapeIdentifier(link_.conn(), part.c_str(), part.size());
      std::string out = q != nullptr ? q : "\"\"";
      PQfreemem(q);
      return out;
    };
    sql = "SELECT * FROM " + ident(first, first_quoted);
    if (!second.empty()) sql += "." + ident(second, second_quoted);
  } else {
    std::string translated;
    if (const char* refused = RefusedStatement(sql)) {
      Fail(Failure::kDenied, refused);
      WriteEntry({" Cann't open recordset !", " Query : "}, text);
      WriteReason();
      return false;
    }
    if (!Prepare(sql, &translated)) {
      WriteEntry({" Cann't open recordset !", " Query : "}, text);
      WriteReason();
      return false;
    }
    sql = std::move(translated);
  }
  if (Fetch(sql, table)) return true;
  WriteEntry({" Cann't open recordset !", " Query : "}, text);
  WriteReason();
  return false;
}

bool TPgWorker::Fetch(const std::string& sql, SqlResTable** table) {
  if (interrupted_.load()) {
    Fail(Failure::kTimeLimit, "the request was interrupted");
    return false;
  }
  PGconn* c = link_.conn();
  if (PQsendQueryParams(c, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) == 0) {
    Fail(Failure::kOrdinary, MessageOf(nullptr, c));
    if (link_.Broken()) lost_ = true;
    return false;
  }
  if (interrupted_.load()) link_.Cancel();
  // Rows come one at a time, so that a read past the limits stops without holding them all.
  PQsetSingleRowMode(c);
  // The rows' values as they came, packed: each row's result is released at once (libpq gives
  // every row a result of its own, many times the size of its values).
  PackedCells cells;
  std::int64_t row_count = 0;
  Result desc;
  Result error;
  std::int64_t bytes = 0;
  bool too_large = false;
  const std::int64_t max_rows = settings_.max_rows;
  const std::int64_t max_bytes = settings_.max_result_bytes;
  link_.ClearCopy();
  while (PGresult* raw = link_.NextResult()) {
    Result r(raw);
    const ExecStatusType st = PQresultStatus(raw);
    if (too_large) continue;  // draining after the cancel
    if (st == PGRES_SINGLE_TUPLE) {
      if (desc == nullptr) desc.reset(PQcopyResult(raw, PG_COPYRES_ATTRS));
      for (int k = 0; k < PQnfields(raw); ++k) {
        bytes += PQgetlength(raw, 0, k) + 5;
        if (PQgetisnull(raw, 0, k))
          cells.AddNull();
        else
          cells.Add(std::string_view(PQgetvalue(raw, 0, k), PQgetlength(raw, 0, k)));
      }
      ++row_count;
      const bool over_rows = max_rows > 0 && row_count > max_rows;
      const bool over_bytes = max_bytes > 0 && bytes > max_bytes;
      if (over_rows || over_bytes) {
        too_large = true;
        Fail(Failure::kTooLarge, over_rows ? "the read returns more than MaxRows (" +
                                                 std::to_string(max_rows) + ") rows"
                                           : "the read's rows take more than MaxResultBytes (" +
                                                 std::to_string(max_bytes) + ") bytes");
        link_.Cancel();
        cells = PackedCells();
      }
    } else if (st == PGRES_TUPLES_OK) {
      if (desc == nullptr) desc = std::move(r);
    } else if (st == PGRES_COMMAND_OK) {
      if (error == nullptr) error = std::move(r);
    } else {
      if (error == nullptr || PQresultStatus(error.get()) == PGRES_COMMAND_OK) error = std::move(r);
    }
  }
  // A read this large (values, or bytes) leaves enough free memory behind to be worth handing
  // back to the system once its result has been released.
  if (row_count * PQnfields(desc != nullptr ? desc.get() : nullptr) >= (1 << 16) ||
      bytes >= (4 << 20) || too_large)
    large_result_ = true;
  if (too_large) return false;
  if (link_.CopyRefused()) {
    Fail(Failure::kDenied, kCopyRefused);
    return false;
  }
  if (error != nullptr) {
    if (PQresultStatus(error.get()) == PGRES_COMMAND_OK) {
      Fail(Failure::kOrdinary, "the statement returns no rows; a read must be a query");
    } else if (StateOf(error.get()) == "57014") {
      Fail(Failure::kTimeLimit, interrupted_.load()
                                    ? "the request was interrupted: " + MessageOf(error.get(), c)
                                    : MessageOf(error.get(), c));
    } else {
      Fail(Failure::kOrdinary, MessageOf(error.get(), c));
    }
    if (link_.Broken()) lost_ = true;
    return false;
  }
  if (desc == nullptr) {
    Fail(Failure::kOrdinary, MessageOf(nullptr, c));
    if (link_.Broken()) lost_ = true;
    return false;
  }

  BuildFailure failure;
  if (BuildResultSet(desc.get(), cells, row_count, table, &failure)) return true;
  Fail(Failure::kOrdinary, failure.message);
  if (failure.log_line != nullptr) WriteLog(failure.log_line);
  return false;
}

bool TPgWorker::SetDefaultValue(const char* data, std::int32_t length) {
  ClearFailure();
  if (!Usable()) return false;
  const std::string text = RequestText(data, length);
  const std::size_t colon = text.find(':');
  auto fail = [&](std::string reason) {
    if (failure_ == Failure::kOrdinary && message_.empty()) Fail(Failure::kOrdinary, reason);
    WriteEntry({" Bad default value : "}, text);
    WriteReason();
    Rollback();
    return false;
  };
  // A name as written: plain names fold to lower case as PostgreSQL folds them, a [bracketed] or
  // "quoted" one is used exactly.
  auto name = [&](std::string_view part, std::string* out) {
    std::string a, b;
    bool qa = false, qb = false;
    if (!BareName(part, &a, &qa, &b, &qb) || !b.empty()) return false;
    if (!qa)
      for (char& ch : a)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    char* q = PQescapeIdentifier(link_.conn(), a.c_str(), a.size());
    if (q == nullptr) return false;
    *out = q;
    PQfreemem(q);
    return true;
  };
  std::string table;
  if (colon == std::string::npos || !name(std::string_view(text).substr(0, colon), &table))
    return fail("expected table:field=value;field=value");
  // The items, split at ";" outside quotes.
  std::vector<std::string> items;
  std::string item;
  char quote = 0;
  for (std::size_t k = colon + 1; k < text.size(); ++k) {
    const char ch = text[k];
    if (quote != 0) {
      if (ch == quote) quote = 0;
    } else if (ch == '"' || ch == '\'') {
      quote = ch;
    } else if (ch == ';') {
      items.push_back(item);
      item.clear();
      continue;
    }
    item.push_back(ch);
  }
  items.push_back(item);
  if (!Begin()) {
    WriteReason();
    return false;
  }
  for (const std::string& it : items) {
    std::string_view s = it;
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    if (s.empty()) continue;
    const std::size_t eq = s.find('=');
    std::string field;
    if (eq == std::string_view::npos || !name(s.substr(0, eq), &field))
      return fail("expected field=value in \"" + std::string(s) + "\"");
    std::string value(s.substr(eq + 1));
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    std::string lower;
    for (char ch : value)
      lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
    std::string clause;
    if (value.empty() || lower == "null") {
      clause = "DROP DEFAULT";
    } else if (lower == "now()") {
      clause = "SET DEFAULT LOCALTIMESTAMP(0)";
    } else if (lower == "date()") {
      clause = "SET DEFAULT CURRENT_DATE";
    } else if (lower == "time()") {
      clause = "SET DEFAULT LOCALTIME(0)";
    } else {
      // The value is data, never SQL: quoted as a literal by libpq, which PostgreSQL converts
      // to the column's type (a number, true/false/yes/no, a date, a text).
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
          value.back() == value.front()) {
        const char q = value.front();
        std::string inner;
        for (std::size_t k = 1; k + 1 < value.size(); ++k) {
          inner.push_back(value[k]);
          if (value[k] == q && k + 2 < value.size() && value[k + 1] == q) ++k;  // doubled quote
        }
        value = inner;
      }
      char* lit = PQescapeLiteral(link_.conn(), value.c_str(), value.size());
      if (lit == nullptr) return fail(MessageOf(nullptr, link_.conn()));
      clause = std::string("SET DEFAULT ") + lit;
      PQfreemem(lit);
    }
    Result r;
    if (!Run("ALTER TABLE " + table + " ALTER COLUMN " + field + " " + clause, &r))
      return fail(message_);
  }
  if (!Commit()) {
    WriteReason();
    return false;
  }
  return true;
}

}  // namespace kivpg
