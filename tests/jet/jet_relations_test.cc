// Relationships (FOREIGN KEY, REFERENCES and ALTER TABLE ... ADD CONSTRAINT ... FOREIGN KEY)
// through kivdao.so: writes that would orphan or need a missing row are refused with Access's
// messages and change nothing, CASCADE and SET NULL carry a change to the related rows.
//
// Expected messages and outcomes: Access's referential integrity rules as the Access SQL
// reference (CONSTRAINT clause, ON UPDATE / ON DELETE) and the Jet error messages for a
// required related record and for related records describe them.
#include <gtest/gtest.h>

#include <string>

#include "tests/dblib/kivdao_lib.h"

namespace kivtest {
namespace {

constexpr char kRequired[] =
    "You cannot add or change a record because a related record is required in table '";
constexpr char kRelated[] = "The record cannot be deleted or changed because table '";

class Relations : public DaoTest {
 protected:
  void SetUp() override {
    DaoTest::SetUp();
    ASSERT_EQ(Open(), 1);
  }

  // Runs one edit; "ok", or the log's text from the first Access message on.
  std::string Outcome(const std::string& edit) {
    std::remove(LogPath().c_str());
    if (Edit(edit)) return "ok";
    std::string log = Log();
    for (const std::string& m : {std::string(" Relationship : ") + kRequired,
                                std::string(" Relationship : ") + kRelated}) {
      std::size_t at = log.find(m);
      if (at != std::string::npos) at += 16;
      if (at != std::string::npos) {
        std::size_t end = log.find('\r', at);
        return log.substr(at, end == std::string::npos ? std::string::npos : end - at);
      }
    }
    return "failed: " + log;
  }

  std::string Rows(const std::string& query) {
    Table t;
    if (!Read(query, &t)) return "read failed";
    std::string out;
    for (auto& r : t.rows) {
      std::string row;
      for (auto& c : r) {
        // Integers as numbers, texts without their length, nulls as Null.
        std::string v = c.bytes;
        if (c.tag == 0) {
          v = "Null";
        } else if (c.tag == 4 && c.bytes.size() == 4) {
          std::int32_t n;
          std::memcpy(&n, c.bytes.data(), 4);
          v = std::to_string(n);
        } else if (c.tag == 4) {
          v = c.bytes.substr(4);
        }
        row += (row.empty() ? "" : "|") + v;
      }
      out += (out.empty() ? "" : "; ") + row;
    }
    return out;
  }
};

std::string Required(const char* table) { return kRequired + std::string(table) + "'."; }
std::string Related(const char* table) {
  return kRelated + std::string(table) + "' includes related records.";
}

// Relationships declared with the tables, enforced by SQLite's foreign keys.
TEST_F(Relations, DeclaredRelationshipsAreEnforced) {
  EXPECT_TRUE(
      Script("CREATE TABLE Customers (ID LONG PRIMARY KEY, Name TEXT(20))\nGO\n"
             "CREATE TABLE Orders (Num LONG PRIMARY KEY, Cust LONG REFERENCES Customers (ID))\nGO\n"
             "CREATE TABLE Lines (Id COUNTER, OrderNo LONG, Qty SHORT, CONSTRAINT fkLines FOREIGN "
             "KEY (OrderNo) REFERENCES Orders (Num) ON DELETE CASCADE ON UPDATE CASCADE)\nGO\n"
             "CREATE TABLE Notes (Id COUNTER, Cust LONG, CONSTRAINT fkNotes FOREIGN KEY (Cust) "
             "REFERENCES Customers (ID) ON DELETE SET NULL)"))
      << Log();
  ASSERT_EQ(Outcome("INSERT INTO Customers VALUES (1, 'Ann')\r\n"
                    "INSERT INTO Customers VALUES (2, 'Bob')\r\n"
                    "INSERT INTO Orders VALUES (10, 1)\r\n"
                    "INSERT INTO Lines (OrderNo, Qty) VALUES (10, 3)\r\n"
                    "INSERT INTO Notes (Cust) VALUES (2)"),
            "ok");
  struct Case {
    const char* edit;
    std::string outcome;
    const char* query;
    const char* rows;
  };
  const std::vector<Case> cases = {
      // A child needs its parent; a null key needs none.
      {"INSERT INTO Orders VALUES (11, 99)", Required("Customers"), "SELECT Num FROM Orders", "10"},
      {"INSERT INTO Orders VALUES (12, Null)", "ok", "SELECT Num FROM Orders ORDER BY Num", "10; 12"},
      {"UPDATE Orders SET Cust = 98 WHERE Num = 10", Required("Customers"),
       "SELECT Cust FROM Orders WHERE Num = 10", "1"},
      // A parent with children cannot go or change its key (no action).
      {"DELETE FROM Customers WHERE ID = 1", Related("Orders"), "SELECT ID FROM Customers", "1; 2"},
      {"UPDATE Customers SET ID = 5 WHERE ID = 1", Related("Orders"),
       "SELECT ID FROM Customers ORDER BY ID", "1; 2"},
      // A failed statement in an edit block undoes the whole block.
      {"INSERT INTO Customers VALUES (3, 'Cy')\r\nINSERT INTO Orders VALUES (13, 77)",
       Required("Customers"), "SELECT ID FROM Customers ORDER BY ID", "1; 2"},
      // CASCADE carries a changed key and a deletion to the children.
      {"UPDATE Orders SET Num = 20 WHERE Num = 10", "ok", "SELECT OrderNo, Qty FROM Lines", "20|3"},
      {"DELETE FROM Orders WHERE Num = 20", "ok", "SELECT Count(*) FROM Lines", "0"},
      // SET NULL empties the children's key.
      {"DELETE FROM Customers WHERE ID = 2", "ok", "SELECT Cust FROM Notes", "Null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Outcome(c.edit), c.outcome) << c.edit;
    EXPECT_EQ(Rows(c.query), c.rows) << c.edit;
  }
}

// Relationships added to existing tables, enforced by the constraint's triggers.
TEST_F(Relations, AddedRelationshipsAreEnforced) {
  ASSERT_TRUE(
      Script("CREATE TABLE Dept (Code TEXT(4) PRIMARY KEY, Name TEXT(20))\nGO\n"
             "CREATE TABLE Staff (Id LONG PRIMARY KEY, Dept TEXT(4))\nGO\n"
             "CREATE TABLE Desk (Id LONG PRIMARY KEY, Dept TEXT(4))\nGO\n"
             "CREATE TABLE Loose (Id LONG, Name TEXT(20))"));
  ASSERT_EQ(Outcome("INSERT INTO Dept VALUES ('HR', 'People')\r\n"
                    "INSERT INTO Dept VALUES ('IT', 'Computers')\r\n"
                    "INSERT INTO Staff VALUES (1, 'HR')\r\n"
                    "INSERT INTO Staff VALUES (2, 'XX')\r\n"
                    "INSERT INTO Desk VALUES (1, 'IT')"),
            "ok");
  // A row without its parent stops the relationship from being made; so does a referenced
  // field that is not unique.
  std::remove(LogPath().c_str());
  EXPECT_FALSE(
      Script("ALTER TABLE Staff ADD CONSTRAINT fkStaff FOREIGN KEY (Dept) REFERENCES Dept"));
  EXPECT_NE(Log().find("Data in the table 'Staff' violates referential integrity rules"),
            std::string::npos)
      << Log();
  std::remove(LogPath().c_str());
  EXPECT_FALSE(
      Script("ALTER TABLE Desk ADD CONSTRAINT fkLoose FOREIGN KEY (Dept) REFERENCES Loose (Name)"));
  EXPECT_NE(Log().find("No unique index found for the referenced field of the primary table."),
            std::string::npos)
      << Log();
  ASSERT_EQ(Outcome("DELETE FROM Staff WHERE Id = 2"), "ok");
  ASSERT_TRUE(
      Script("ALTER TABLE Staff ADD CONSTRAINT fkStaff FOREIGN KEY (Dept) REFERENCES Dept\nGO\n"
             "ALTER TABLE Desk ADD CONSTRAINT fkDesk FOREIGN KEY (Dept) REFERENCES Dept (Code) "
             "ON UPDATE CASCADE ON DELETE SET NULL"));
  struct Case {
    const char* edit;
    std::string outcome;
    const char* query;
    const char* rows;
  };
  const std::vector<Case> cases = {
      {"INSERT INTO Staff VALUES (3, 'QA')", Required("Dept"), "SELECT Id FROM Staff", "1"},
      {"INSERT INTO Staff VALUES (4, Null)", "ok", "SELECT Id FROM Staff ORDER BY Id", "1; 4"},
      {"UPDATE Staff SET Dept = 'QA' WHERE Id = 1", Required("Dept"),
       "SELECT Dept FROM Staff WHERE Id = 1", "HR"},
      {"DELETE FROM Dept WHERE Code = 'HR'", Related("Staff"), "SELECT Count(*) FROM Dept", "2"},
      {"UPDATE Dept SET Code = 'PE' WHERE Code = 'HR'", Related("Staff"),
       "SELECT Code FROM Dept ORDER BY Code", "HR; IT"},
      // Changing a row without changing its key is no change of the relationship.
      {"UPDATE Dept SET Name = 'Staff' WHERE Code = 'HR'", "ok",
       "SELECT Name FROM Dept WHERE Code = 'HR'", "Staff"},
      {"UPDATE Dept SET Code = 'IS' WHERE Code = 'IT'", "ok", "SELECT Dept FROM Desk", "IS"},
      {"DELETE FROM Dept WHERE Code = 'IS'", "ok", "SELECT Dept FROM Desk", "Null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Outcome(c.edit), c.outcome) << c.edit;
    EXPECT_EQ(Rows(c.query), c.rows) << c.edit;
  }
  // Dropping the constraint drops its enforcement.
  ASSERT_TRUE(Script("ALTER TABLE Staff DROP CONSTRAINT fkStaff"));
  EXPECT_EQ(Outcome("INSERT INTO Staff VALUES (5, 'QA')"), "ok");
  EXPECT_EQ(Outcome("DELETE FROM Dept WHERE Code = 'HR'"), "ok");
}

// A field's default value is changed by rebuilding its table; with relationships enforced the
// rebuild must neither delete nor orphan related rows.
TEST_F(Relations, DefaultRebuildKeepsRelatedRows) {
  ASSERT_TRUE(
      Script("CREATE TABLE P (ID LONG PRIMARY KEY, Name TEXT(10))\nGO\n"
             "CREATE TABLE C (ID LONG PRIMARY KEY, P LONG REFERENCES P (ID) ON DELETE CASCADE)"));
  ASSERT_EQ(Outcome("INSERT INTO P VALUES (1, 'a')\r\nINSERT INTO C VALUES (7, 1)"), "ok");
  EXPECT_TRUE(SetDefault("P:Name=x"));
  EXPECT_TRUE(SetDefault("C:P=1"));
  EXPECT_EQ(Rows("SELECT ID, P FROM C"), "7|1");
  EXPECT_EQ(Outcome("INSERT INTO C (ID) VALUES (8)"), "ok");
  EXPECT_EQ(Rows("SELECT P FROM C WHERE ID = 8"), "1");
  EXPECT_EQ(Outcome("INSERT INTO C VALUES (9, 2)"), Required("P"));
}

}  // namespace
}  // namespace kivtest
