// relations: Access's wording for a write that a relationship (a FOREIGN KEY) refused.
//
// SQLite reports every broken relationship as "FOREIGN KEY constraint failed" without naming a
// table. Access names the table the write needed or would have orphaned; this module works that
// out from the refused statement and the schema's relationships. Used by the engine on the
// connection's thread, with the engine's own statements allowed (OwnStatements).
#ifndef KIV_DBLIB_DAO_RELATIONS_H_
#define KIV_DBLIB_DAO_RELATIONS_H_

#include <sqlite3.h>

#include <string>
#include <string_view>

namespace dao {

// The kind of write a statement text makes and the table it writes ("main"/"temp" prefixes and
// quotes removed). kind is 'I' (INSERT, REPLACE), 'U' (UPDATE), 'D' (DELETE), or 0 when the text
// is none of them (then table is left empty).
struct WriteTarget {
  char kind = 0;
  std::string table;
};
WriteTarget TargetOf(std::string_view sql);

// The message for the failure of `st` on `db`: for a broken relationship Access's message
// naming the table ("You cannot add or change a record because a related record is required in
// table 'Orders'." / "The record cannot be deleted or changed because table 'Lines' includes
// related records."), otherwise SQLite's own message. Never throws.
std::string StepFailureText(sqlite3* db, sqlite3_stmt* st);

// True for one of Access's two relationship messages (as the triggers of a relationship added
// by ALTER TABLE raise them).
bool IsRelationMessage(std::string_view text);

}  // namespace dao

#endif  // KIV_DBLIB_DAO_RELATIONS_H_
