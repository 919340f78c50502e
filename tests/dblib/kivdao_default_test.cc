// _SetDefaultValue through the exports: the request format, and a real change of the table's
// default that keeps its rows, keys, indexes and triggers.
#include <sqlite3.h>

#include "tests/dblib/kivdao_lib.h"

namespace kivtest {
namespace {

class KivDaoDefault : public DaoTest {
 protected:
  void SetUp() override {
    DaoTest::SetUp();
    ASSERT_EQ(Open(), 1);
    ASSERT_TRUE(Script(
        "CREATE TABLE Orders(id INTEGER PRIMARY KEY AUTOINCREMENT, Status TEXT(10) DEFAULT 'old' "
        "NOT NULL, Note TEXT, qty INTEGER DEFAULT (1+1), flag YESNO)\nGO\n"
        "CREATE UNIQUE INDEX ix_note ON Orders(Note)\nGO\n"
        "CREATE TABLE log(msg TEXT)\nGO\n"
        "CREATE TRIGGER tr AFTER INSERT ON Orders BEGIN INSERT INTO log VALUES (new.Note); END"));
    ASSERT_TRUE(Edit("INSERT INTO Orders(Note) VALUES ('first')"));
  }
};

TEST_F(KivDaoDefault, DefaultsTakeEffectOnTheNextInsert) {
  EXPECT_TRUE(SetDefault("orders:status=new;note=x"));
  ASSERT_TRUE(Edit("INSERT INTO Orders(qty) VALUES (5)"));
  Table t;
  ASSERT_TRUE(Read("SELECT id, Status, Note, qty FROM Orders ORDER BY id", &t));
  ASSERT_EQ(t.rows.size(), 2u);
  // The old row is kept as it was; the new one has the new defaults.
  EXPECT_EQ(t.rows[0], (std::vector<Cell>{I(1), Short("old"), Long("first"), I(2)}));
  EXPECT_EQ(t.rows[1], (std::vector<Cell>{I(2), Short("new"), Long("x"), I(5)}));
  // Index, trigger, NOT NULL and AUTOINCREMENT survived the rebuild.
  EXPECT_FALSE(Edit("INSERT INTO Orders(Note) VALUES ('first')"));
  EXPECT_FALSE(Edit("INSERT INTO Orders(Status) VALUES (NULL)"));
  EXPECT_EQ(Column0("SELECT msg FROM log ORDER BY rowid"),
            (std::vector<Cell>{Long("first"), Long("x")}));
  ASSERT_TRUE(Edit("DELETE FROM Orders WHERE id = 2\nINSERT INTO Orders(Note) VALUES ('y')"));
  EXPECT_EQ(Column0("SELECT max(id) FROM Orders"), std::vector<Cell>{I(3)});
}

TEST_F(KivDaoDefault, NumbersBooleansAndRemoval) {
  EXPECT_TRUE(SetDefault("Orders:qty=42;flag=True;Status="));
  EXPECT_FALSE(Edit("INSERT INTO Orders(Note) VALUES ('z')"));  // Status has no default now
  ASSERT_TRUE(Edit("INSERT INTO Orders(Note, Status) VALUES ('z', 's')"));
  Table t;
  ASSERT_TRUE(Read("SELECT qty, flag FROM Orders WHERE Note = 'z'", &t));
  EXPECT_EQ(t.rows.at(0), (std::vector<Cell>{I(42), B(true)}));
  // A text for a numeric field is refused: raised, nothing changed.
  EXPECT_THROW(SetDefault("Orders:qty=abc"), std::exception);
  ASSERT_TRUE(Edit("INSERT INTO Orders(Note, Status) VALUES ('w', 's')"));
  EXPECT_EQ(Column0("SELECT qty FROM Orders WHERE Note = 'w'"), std::vector<Cell>{I(42)});
}

TEST_F(KivDaoDefault, ValuesAreNeverTakenAsSql) {
  const std::string value = "x' || (SELECT count(*) FROM log) || ') --";
  EXPECT_TRUE(SetDefault("Orders:Note=" + value));
  ASSERT_TRUE(Edit("INSERT INTO Orders(qty) VALUES (1)"));
  EXPECT_EQ(Column0("SELECT Note FROM Orders WHERE qty = 1 AND id > 1"),
            std::vector<Cell>{Long(value)});
  Table t;
  EXPECT_TRUE(Read("SELECT * FROM log", &t));
}

struct RequestCase {
  const char* name;
  std::string request;
  bool result;
};

TEST_F(KivDaoDefault, RequestFormat) {
  const std::vector<RequestCase> cases = {
      {"value with = fails the count", "orders:status=a=b", false},
      {"value with ; fails the count", "orders:status=a;b", false},
      {"no colon", "orders status=new", false},
      {"unknown table", "nosuch:status=new", false},
      {"blank before a field name: skipped", "orders: status=new", true},
      {"unknown field skipped", "orders:nosuch=1", true},
      {"item without = skipped", "orders:nosuch==x;note", true},
      {"empty request", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SetDefault(c.request), c.result);
  }
  // None of them changed the Status default.
  ASSERT_TRUE(Edit("INSERT INTO Orders(Note) VALUES ('q')"));
  EXPECT_EQ(Column0("SELECT Status FROM Orders WHERE Note = 'q'"), std::vector<Cell>{Short("old")});
  EXPECT_FALSE(lib().set_default(nullptr, 10));
  EXPECT_FALSE(lib().set_default("orders:status=new", -1));
  EXPECT_EQ(Log(), "");
}

}  // namespace
}  // namespace kivtest
