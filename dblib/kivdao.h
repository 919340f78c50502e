// kivdao: the functions that kivdao.so exports, with their plain C signatures.
//
// The server loads kivdao.so at run time and looks the functions up by these names (the leading
// underscore is part of each name); it never links against the library. The first six are the
// library's own; _FailureDBDAO, _InterruptDBDAO, _GroupDBDAO, _MessageDBDAO and _ChangesDBDAO are
// optional: a caller binds them when they are present and does without them otherwise. Texts passed
// in stay the caller's and are only read during the call. A result set handed out by _ReadDate
// belongs to the caller, who releases it with FreeSqlResTable (shared/sql_res.h). A failure the
// library does not turn into a result leaves the function as a C++ exception (derived from
// std::exception); callers wrap every call in try/catch. Calls must not overlap, and every call
// between one _InitDBDAO and its _FreeDBDAO comes from the same thread; only _InterruptDBDAO may be
// called from any thread at any time.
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
// Online backup: copies the database file `source` to the new file `destination` from a
// connection of its own while the server's worker goes on using the database (see
// dblib/dao/backup.h for the steps). `flags` bit 0: an existing destination may be replaced.
// `cancelled` (may be null) is asked with `context` between steps; non-zero ends the copy.
// The message for the operator (also on success) goes to `message`, zero-terminated and cut to
// `message_size` bytes, when it is not null. Results: 1 written and checked; -1 the destination
// exists; -2 the source is missing or no database; -3 reading the source failed or it stayed
// locked; -4 the copy could not be written, synced or renamed; -5 the copy failed its integrity
// check; -6 cancelled; -7 a bad argument. Nothing is left behind but on 1 (and on -4 after the
// rename, which the message says). Independent of _InitDBDAO: any thread, at any time, also
// while a request runs. Raises nothing.
KIVDAO_EXPORT std::int32_t _BackupDBDAO(const char* source, const char* destination,
                                        std::int32_t flags, std::int32_t (*cancelled)(void*),
                                        void* context, char* message, std::int32_t message_size);
// The engine's own message of the last of _ScrptRun, _EditDate, _ReadDate and _SetDefaultValue
// called on this thread, when it failed ("no such table: nope"): written to `buffer` as UTF-8,
// cut to size - 1 bytes (never inside a UTF-8 sequence) and ended by a zero byte. Returns the
// full length of the message without the zero; 0 when that call did not fail or its failure
// has no message (then buffer[0] is 0 when size > 0). A null buffer or a size of 0 or less only
// returns the length. The message never names a directory of the server: the database file
// appears by its name alone. Raises nothing.
KIVDAO_EXPORT std::int32_t _MessageDBDAO(char* buffer, std::int32_t size);
// The number of rows the last _ScrptRun or _EditDate called on this thread inserted, updated or
// deleted (those of triggers included, those of schema statements not), when it succeeded; -1
// after any other call, a failure, or before the first. Raises nothing.
KIVDAO_EXPORT std::int64_t _ChangesDBDAO();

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
using KivBackupDBDAOFn = std::int32_t (*)(const char*, const char*, std::int32_t,
                                          std::int32_t (*)(void*), void*, char*, std::int32_t);
using KivMessageDBDAOFn = std::int32_t (*)(char*, std::int32_t);
using KivChangesDBDAOFn = std::int64_t (*)();

#endif  // KIV_DBLIB_KIVDAO_H_
