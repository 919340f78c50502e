// The user field in front of every request: the payloads built, and that the server's reading of
// them (its user field rule, with its own classification) gives back the text that was meant.
#include "client/user_field.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/exec/query_controler.h"

namespace {

using kiv::client::UserField;

std::string Payload(const std::string& text, const UserField& user) {
  std::vector<std::uint8_t> out;
  std::string error;
  EXPECT_TRUE(kiv::client::MakeQueryPayload(text, user, &out, &error)) << error;
  return std::string(out.begin(), out.end());
}

// What the server's data worker makes of a payload: the user field rule, then the class.
struct Reading {
  std::string user;  // empty without a user field
  std::string text;  // what follows it, zero byte included
  std::int32_t cls = kQueryNone;
};

Reading ServerReading(const std::string& payload) {
  TKivQueryControler controler;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(payload.data());
  const auto length = static_cast<std::int32_t>(payload.size());
  std::int32_t position = 0;
  Reading r;
  if (length - 10 > 6) r.cls = controler.Classify(bytes + 10, length - 10, &position);
  if (r.cls != kQueryNone) {
    r.user = payload.substr(0, 10);
    r.text = payload.substr(10);
  } else {
    r.cls = controler.Classify(bytes, length, &position);
    r.text = payload;
  }
  return r;
}

std::int32_t ClassOf(const std::string& text) {
  TKivQueryControler controler;
  std::int32_t position = 0;
  const std::string z = text + std::string(1, '\0');
  return controler.Classify(reinterpret_cast<const std::uint8_t*>(z.data()),
                            static_cast<std::int32_t>(z.size()), &position);
}

TEST(UserField, PayloadsBuilt) {
  const std::string z(1, '\0');
  struct Case {
    const char* name;
    std::string text;
    UserField user;
    std::string payload;
  };
  const Case cases[] = {
      {"bare text", "select 1", UserField::None(), "select 1" + z},
      {"short name padded", "select 1", UserField::Named("bo"), "bo        select 1" + z},
      {"name of ten bytes", "select 1", UserField::Named("0123456789"), "0123456789select 1" + z},
      // The texts that were misread without a field now reach the server whole.
      {"two statements", "select 1;\nselect 2;", UserField::Named("ann"),
       "ann       select 1;\nselect 2;" + z},
      {"subquery at offset 10", "select id, (select count(*) from note) as n from item",
       UserField::Named("ann"),
       "ann       select id, (select count(*) from note) as n from item" + z},
      // The shortest requests still have their field seen: 10 + 6 + 1 bytes.
      {"select alone", "select", UserField::Named("ann"), "ann       select" + z},
      {"stored read of a one-letter name", "stored t", UserField::Named("a"),
       "a         stored t" + z},
      {"with", "with q as (select 1) select * from q", UserField::Named("ann"),
       "ann       with q as (select 1) select * from q" + z},
      // Too short for the server to see a field: behind blanks it is classified as itself.
      {"with alone", "with", UserField::Named("ann"), "          with" + z},
      // No request: behind blanks, so that a name beginning with a keyword cannot make it one.
      {"no request, name like a keyword", "from item", UserField::Named("deleter"),
       "          from item" + z},
      {"no request", "drop table item", UserField::Named("ann"), "          drop table item" + z},
      {"five bytes", "selec", UserField::Named("ann"), "          selec" + z},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Payload(c.text, c.user), c.payload) << c.name;
  }
  std::string login = kiv::client::LoginName();
  login.resize(10, ' ');
  EXPECT_EQ(Payload("select 1", UserField::Login()), login + "select 1" + z);
}

TEST(UserField, TheServerReadsEveryTextAsMeant) {
  const std::vector<std::string> texts = {
      "select 1",
      "select 1;\nselect 2;",
      "select 1; delete from item",
      "SELECT id, updated FROM (select 1 as id, 2 as updated)",
      "select id, (select count(*) from note) as n from item",
      "select",
      "stored t",
      "script\ninsert into t values (1)\nGO\nupdate t set a = 2",
      "  (select a from t)",
      "with q as (select 1) select * from q",
      "explain query plan select 1",
      "with",
      "with(",
      "explain",
      "from item",
      "drop table item",
      "selec",
      "x",
      "1234 ;,.()",
      "       delete from item",
  };
  const std::vector<std::string> names = {"ann",     "select",     "deleter", "       sel", "with",
                                          "explain", "0123456789", "1",       "scripts"};
  for (const std::string& name : names) {
    for (const std::string& text : texts) {
      const std::string payload = Payload(text, UserField::Named(name));
      const Reading r = ServerReading(payload);
      const std::string what = "name '" + name + "', text '" + text + "'";
      // Never another kind of request than the text alone is.
      EXPECT_EQ(r.cls, ClassOf(text)) << what;
      if (r.cls == kQueryNone) continue;
      // A request runs as exactly its text, for this user, or (too short for a field) for none.
      EXPECT_EQ(r.text.substr(r.text.size() - text.size() - 1), text + std::string(1, '\0'))
          << what;
      if (!r.user.empty()) {
        std::string field = name;
        field.resize(10, ' ');
        EXPECT_EQ(r.user, field) << what;
        EXPECT_EQ(r.text.size(), text.size() + 1) << what;
      } else {
        EXPECT_EQ(r.text.find_first_not_of(' '), 10u) << what;
      }
    }
  }
}

// Without a field the old misreadings stay, as the server's rule has them; the whole words WITH
// and EXPLAIN at offset 10 now count too, the names that merely begin with them do not.
TEST(UserField, BareTextsAreReadByTheServersRule) {
  struct Case {
    std::string text;
    std::string user;  // the user field the server takes, "" for none
    std::int32_t cls;
  };
  const Case cases[] = {
      {"select 1;\nselect 2;", "select 1;\n", kQuerySelect},
      {"select 1; delete from item", "select 1; ", kQueryEdit},
      {"select 1; with q as (select 2 as v) select v from q", "select 1; ", kQuerySelect},
      {"select 1, explain from t", "select 1, ", kQuerySelect},
      {"select 1, withdrawn from t", "", kQuerySelect},
      {"select 1, without_x from t", "", kQuerySelect},
      {"select 1, explained from t", "", kQuerySelect},
  };
  for (const Case& c : cases) {
    const Reading r = ServerReading(Payload(c.text, UserField::None()));
    EXPECT_EQ(r.user, c.user) << c.text;
    EXPECT_EQ(r.cls, c.cls) << c.text;
  }
}

TEST(UserField, LoginNameCandidates) {
  struct Case {
    const char* passwd;
    const char* user;
    const char* logname;
    std::string name;
  };
  const Case cases[] = {
      {"ann", "bob", "carl", "ann"},
      {nullptr, "bob", "carl", "bob"},
      {"", "", "carl", "carl"},
      {nullptr, nullptr, nullptr, "unknown"},
      {"", "", "", "unknown"},
      {"averyverylongname", nullptr, nullptr, "averyveryl"},
      {"a\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4", nullptr, nullptr,
       "a\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4"},  // not cut inside the fifth character
      {"a\tb\x7F", nullptr, nullptr, "a_b_"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kiv::client::PickLoginName(c.passwd, c.user, c.logname), c.name) << c.name;
  }
  EXPECT_FALSE(kiv::client::LoginName().empty());
  EXPECT_LE(kiv::client::LoginName().size(), 10u);
}

}  // namespace
