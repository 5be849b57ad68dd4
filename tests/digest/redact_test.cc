#include "digest/redact.h"

#include <gtest/gtest.h>

namespace zurid::digest {
namespace {

TEST(RedactPasswords, LiteralAfterThePasswordKeyword) {
  struct Case {
    std::string in, out;  // out empty: nothing to redact
  };
  const Case cases[] = {
      {"ALTER ROLE app PASSWORD 'hunter2'", "ALTER ROLE app PASSWORD '***'"},
      {"alter user app with encrypted password 's3cr3t' valid until '2030-01-01'",
       "alter user app with encrypted password '***' valid until '2030-01-01'"},
      {"CREATE USER u PASSWORD 'it''s'  LOGIN", "CREATE USER u PASSWORD '***'  LOGIN"},
      {"CREATE ROLE r LOGIN PaSsWoRd E'a\\'b' CREATEDB", "CREATE ROLE r LOGIN PaSsWoRd '***' CREATEDB"},
      {"ALTER ROLE r PASSWORD $$x'y$$;", "ALTER ROLE r PASSWORD '***';"},
      {"ALTER ROLE r PASSWORD $pw$a$$b$pw$ CONNECTION LIMIT 1",
       "ALTER ROLE r PASSWORD '***' CONNECTION LIMIT 1"},
      {"ALTER ROLE r PASSWORD U&'d\\0061t'", "ALTER ROLE r PASSWORD '***'"},
      {"ALTER ROLE r PASSWORD /* c */ -- c\n 'x'", "ALTER ROLE r PASSWORD /* c */ -- c\n '***'"},
      {"ALTER ROLE r PASSWORD /* a /* nested */ comment */'x'",
       "ALTER ROLE r PASSWORD /* a /* nested */ comment */'***'"},
      // Either reading of a backslash in a plain literal: the longer one is redacted.
      {"ALTER ROLE r PASSWORD 'a\\' LOGIN'", "ALTER ROLE r PASSWORD '***'"},
      // A quote right behind the replacement is kept apart from it.
      {"ALTER ROLE r PASSWORD $$x$$'y'", "ALTER ROLE r PASSWORD '***' 'y'"},
      // Cut short (a truncated sample): redacted to the end.
      {"ALTER ROLE r PASSWORD 'hunter", "ALTER ROLE r PASSWORD '***'"},
      {"BEGIN; ALTER USER a PASSWORD 'x'; ALTER USER b PASSWORD 'y'; COMMIT",
       "BEGIN; ALTER USER a PASSWORD '***'; ALTER USER b PASSWORD '***'; COMMIT"},
      {"CREATE USER MAPPING FOR u SERVER s OPTIONS (user 'u', password 'pw')",
       "CREATE USER MAPPING FOR u SERVER s OPTIONS (user 'u', password '***')"},
      // Nothing to do: no literal after the keyword, or the word is not the keyword.
      {"ALTER ROLE r PASSWORD NULL", ""},
      {"ALTER ROLE r PASSWORD $1", ""},
      {"SELECT 'password' , 'x'", ""},
      {"SELECT \"password\" 'x'", ""},
      {"SELECT password_hash, 'x' FROM t", ""},
      {"SELECT 1 -- password 'x'", ""},
      {"SELECT 1 /* password 'x' */", ""},
      {"SELECT $$ password 'x' $$", ""},
      {"select * from users", ""},
  };
  for (const auto& c : cases) {
    auto r = RedactPasswords(c.in);
    if (c.out.empty()) {
      EXPECT_FALSE(r) << c.in << " -> " << *r;
    } else {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.out) << c.in;
    }
    EXPECT_EQ(Redacted(c.in), c.out.empty() ? c.in : c.out);
  }
}

}  // namespace
}  // namespace zurid::digest
