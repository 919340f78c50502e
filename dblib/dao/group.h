// group: group commit of edit blocks inside the engine layer.
//
// While a group is open, every connection handed to a request (OpenConn, TakeCached) whose file
// is in WAL mode and whose Synchronous setting syncs commits (FULL, EXTRA) is enlisted: it
// commits with synchronous=NORMAL, so each edit block is still its own transaction, atomic and
// visible at once, but its commit does not wait for the disk. End makes every commit of the group
// durable with one sync of each enlisted connection's WAL file and puts the connections back to
// their setting; an enlisted connection closed before End is synced before it closes. A
// connection that does not qualify (another journal mode, a setting that does not sync) is left
// as it is and commits as always.
//
// Flushing while the next edits run: Seal (between requests) notes the WAL files of the
// connections enlisted so far; Flush, on another thread, syncs them while the requests after
// the seal go on committing, still enlisted (the group stays open). So the flush of the edits
// before a seal overlaps the execution of those after it. EndUnsynced ends a group whose every
// commit has been flushed (nothing ran since the last seal but blocks that failed) without
// syncing again.
//
// The module keeps the enlisted connections in a fixed table of its own (no allocation, nothing
// to destroy at unload, so CloseConn may call Leave while the library unloads). Begin, End,
// Enlist, Seal and Leave may be called from any thread; the table is guarded by a lock. End,
// EndUnsynced and Seal are called while no request uses the enlisted connections (between
// requests) and no Flush runs; Flush may run while a request uses them (one Flush at a time).
// While a group is open its connections keep their writer lock between edit blocks
// (writer_lock.h rule 6); Seal, End and EndUnsynced release it.
// Internal to the engine layer; the export _GroupDBDAO is its door.
#ifndef KIV_DBLIB_DAO_GROUP_H_
#define KIV_DBLIB_DAO_GROUP_H_

#include <cstdint>
#include <string>

#include "dblib/dao/settings.h"

namespace dao {

struct Conn;

namespace group {

// Opens a group when `current` syncs commits (Synchronous FULL or EXTRA): 1. Otherwise 0 and no
// group (the commits do not sync anyway, so there is nothing to share). 1 also when one is open.
std::int32_t Begin(const Settings& current);
// Ends the open group: syncs the WAL of every enlisted connection and restores its setting.
// 1: every commit made in the group is durable. -1: a sync failed, here or when an enlisted
// connection was closed during the group (*path and *reason say which file and why): the group's
// commits may be lost at a crash. 0: no group was open. The group is closed in every case.
std::int32_t End(std::string* path, std::string* reason);
bool IsOpen();
// Notes the WAL files of the enlisted connections for the next Flush. 1 noted; 0 no group open.
std::int32_t Seal();
// Syncs the WAL files noted by the last Seal. 1 durable: every commit made before that Seal;
// -1 a sync failed, here or when an enlisted connection closed since the last Flush (*path,
// *reason); 0 no group open. The group stays open.
std::int32_t Flush(std::string* path, std::string* reason);
// Ends the open group like End, but without syncing (every commit has been flushed). 1, or 0
// when no group was open.
std::int32_t EndUnsynced();

// Enlists `c` in the open group when it qualifies (see above); nothing otherwise.
void Enlist(Conn* c);
// Before `c` is closed: when it is enlisted, syncs its WAL (a failure is kept for End) and
// removes it from the group.
void Leave(Conn* c);

// True for the Synchronous values under which a commit waits for the disk.
bool Syncs(const std::string& synchronous);

}  // namespace group
}  // namespace dao

#endif  // KIV_DBLIB_DAO_GROUP_H_
