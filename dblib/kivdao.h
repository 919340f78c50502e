// kivdao: the functions that kivdao.so exports, with their plain C signatures.
//
// The server loads kivdao.so at run time and looks the functions up by these names (the leading
// underscore is part of each name); it never links against the library. The first six are the
// library's own; _FailureDBDAO, _InterruptDBDAO and _GroupDBDAO are optional: a caller binds them
// when they are present and does without them otherwise. Texts passed in stay the
// caller's and are only read during the call. A result set handed out by _ReadDate belongs to the
// caller, who releases it with FreeSqlResTable (shared/sql_res.h). A failure the library does not
// turn into a result leaves the function as a C++ exception (derived from std::exception); callers
// wrap every call in try/catch. Calls must not overlap, and every call between one _InitDBDAO and
// its _FreeDBDAO comes from the same thread; only _InterruptDBDAO may be called from any thread
// at any time.
#ifndef KIV_DBLIB_KIVDAO_H_
#define KIV_DBLIB_KIVDAO_H_

#include <cstdint>

struct SqlResTable;

#define KIVDAO_EXPORT __attribute__((visibility("default")))

extern "C" {

// Makes a new worker current and opens the database `path` (zero-terminated); `create` non-zero
// allows creating the file, unless a file of that path was opened before in this process and
// has gone since. 1 open; 0 worker or engine could not be made; -1 file missing and create is 0
// or the file has gone; -2 / -3 opening / creating gave no database.
KIVDAO_EXPORT std::int32_t _InitDBDAO(const char* path, std::int32_t create);
// Closes the database and destroys the current worker; nothing without one.
KIVDAO_EXPORT void _FreeDBDAO();
// A script: statements separated by lines reading GO, run one after another; false at the first
// failing statement, and when the script leaves a transaction of its own open (rolled back). The
// last of the `length` bytes is left out when it is the request's terminating zero.
KIVDAO_EXPORT bool _ScrptRun(const char* data, std::int32_t length);
// An edit block: a statement starts at every line beginning with INSERT, DELETE or UPDATE; all
// run in one transaction, rolled back at the first failure. Same byte rule as _ScrptRun.
KIVDAO_EXPORT bool _EditDate(const char* data, std::int32_t length);
// A read of one query (or the bare name of a table or view); all `length` bytes are the text. On
// success *table receives a complete result set (never null); on failure *table is untouched.
KIVDAO_EXPORT bool _ReadDate(const char* query, std::int32_t length, SqlResTable** table);
// "table:field=value;field=value": sets default values of fields of one table.
KIVDAO_EXPORT bool _SetDefaultValue(const char* data, std::int32_t length);

// The kind of failure of the last of _ScrptRun, _EditDate, _ReadDate and _SetDefaultValue that
// failed (returned false or raised) since the last _InitDBDAO: 0 ordinary (or no failure),
// 1 time limit (interrupted), 2 too large, 3 denied (the statement reaches outside the database
// or outlives the request), 4 text limit (the text is beyond the dialect's limits). These are
// the numbers of dao::Failure.
KIVDAO_EXPORT std::int32_t _FailureDBDAO();
// Interrupts the request in progress, if any (between an _InitDBDAO that opened the database and
// its _FreeDBDAO): its running statement and every later one fail, and _FailureDBDAO then gives
// 1. Does nothing when no request is in progress. Safe from any thread; raises nothing.
KIVDAO_EXPORT void _InterruptDBDAO();
// Group commit of edit blocks, called between requests (no database open):
//  - action 1, begin: 1 when a group is open (also when one was already): until it ends, the
//    edit blocks of the requests that follow commit each as its own transaction, atomic and
//    visible at once, without waiting for the disk. 0: no group, because the Synchronous
//    setting does not sync commits anyway; edits commit as always. (A file whose journal is not
//    WAL is never grouped: its edits commit as always.)
//  - action 0, end: makes every commit since the begin durable with one flush per database
//    file and ends the group. 1 durable; 0 no group was open; -1 the flush failed (the group's
//    commits may be lost at a crash; "daomsg.log" has the entry).
//  - action 2, seal: notes the files the commits of the group so far went to, for action 3;
//    the group stays open, and the edit blocks that follow still commit without waiting. 1
//    noted; 0 no group open.
//  - action 3, flush the sealed: makes every commit made before the last seal durable with one
//    flush per database file; the group stays open. The one call that may be made from another
//    thread while requests run (one at a time, and never beside actions 0, 2 and 4). 1 durable;
//    0 no group open; -1 the flush failed (as for action 0).
//  - action 4, end without a flush: ends a group whose every commit the last action 3 made
//    durable (nothing committed since the seal). 1 ended; 0 no group was open.
// Any other action returns 0 and does nothing. Raises nothing.
KIVDAO_EXPORT std::int32_t _GroupDBDAO(std::int32_t action);

}  // extern "C"

using KivInitDBDAOFn = std::int32_t (*)(const char*, std::int32_t);
using KivFreeDBDAOFn = void (*)();
using KivScrptRunFn = bool (*)(const char*, std::int32_t);
using KivEditDateFn = bool (*)(const char*, std::int32_t);
using KivReadDateFn = bool (*)(const char*, std::int32_t, SqlResTable**);
using KivSetDefaultValueFn = bool (*)(const char*, std::int32_t);
using KivFailureDBDAOFn = std::int32_t (*)();
using KivInterruptDBDAOFn = void (*)();
using KivGroupDBDAOFn = std::int32_t (*)(std::int32_t);

#endif  // KIV_DBLIB_KIVDAO_H_
