// Password literals taken out of reported statement texts.
#include <gtest/gtest.h>

#include "db/connection_ops/password_mask.hpp"

namespace vellumdock::db::connection_ops {
namespace {

// Each case gives a statement, the quoting rules to read it by, and the text expected in a report.
// The whole literal is replaced, prefix and quotes of any style included, by '***', except that a
// character set name such as _utf8mb4 stays in front.
TEST(PasswordMask, MasksTheLiteralAfterEachPasswordForm) {
  struct Case {
    Quoting quoting;
    std::string sql;
    std::string reported;  // empty: nothing to mask
  };
  // The quoting decides where a literal ends. With Backslash, "p\"w" is one string; with Standard,
  // a backslash escapes only in the E'...' form.
  const auto S = Quoting::Standard;
  const auto B = Quoting::Backslash;
  // The cases without a mask show the limits: PASSWORD followed by NULL or EXPIRE, the word inside
  // a comment, a string or a quoted name, and an INSERT whose value stands far from its column
  // name. A literal that is never closed is masked up to the end of the text.
  const std::vector<Case> cases = {
      {S, "ALTER ROLE bob PASSWORD 'x1'", "ALTER ROLE bob PASSWORD '***'"},
      {S, "create user bob with login encrypted password 'it''s' valid until '2030-01-01'",
       "create user bob with login encrypted password '***' valid until '2030-01-01'"},
      {S, "ALTER ROLE bob PASSWORD E'a\\'b' LOGIN", "ALTER ROLE bob PASSWORD '***' LOGIN"},
      {S, "ALTER ROLE bob PASSWORD $pw$s3cr;t$pw$", "ALTER ROLE bob PASSWORD '***'"},
      {S, "ALTER ROLE bob PASSWORD NULL VALID UNTIL 'infinity'", ""},
      {S, "CREATE USER MAPPING FOR bob SERVER s OPTIONS (user 'bob', password 'pw')",
       "CREATE USER MAPPING FOR bob SERVER s OPTIONS (user 'bob', password '***')"},
      {S, "-- PASSWORD 'no'\nSELECT 'PASSWORD ''x'''", ""},
      {S, "SELECT \"password\" FROM users", ""},
      {B, "CREATE USER 'bob'@'%' IDENTIFIED BY 'pw'", "CREATE USER 'bob'@'%' IDENTIFIED BY '***'"},
      {B, "CREATE USER a IDENTIFIED BY \"p\\\"w\", b IDENTIFIED WITH mysql_native_password BY 'q'",
       "CREATE USER a IDENTIFIED BY '***', b IDENTIFIED WITH mysql_native_password BY '***'"},
      {B, "ALTER USER u IDENTIFIED VIA ed25519 USING PASSWORD('pw') OR unix_socket",
       "ALTER USER u IDENTIFIED VIA ed25519 USING PASSWORD('***') OR unix_socket"},
      {B, "ALTER USER u IDENTIFIED BY 'new' REPLACE 'old'", "ALTER USER u IDENTIFIED BY '***' REPLACE '***'"},
      {B, "SET PASSWORD FOR 'bob'@'%' = 'pw'", "SET PASSWORD FOR 'bob'@'%' = '***'"},
      {B, "set password = PASSWORD('pw')", "set password = PASSWORD('***')"},
      {B, "CHANGE MASTER TO MASTER_USER='r', MASTER_PASSWORD = 'pw'",
       "CHANGE MASTER TO MASTER_USER='r', MASTER_PASSWORD = '***'"},
      {B, "CREATE USER u IDENTIFIED BY _utf8mb4'pw'", "CREATE USER u IDENTIFIED BY _utf8mb4'***'"},
      {B, "ALTER USER u PASSWORD EXPIRE; SELECT 'kept'", ""},
      {B, "UPDATE users SET password = 'pw' WHERE name = 'bob'", "UPDATE users SET password = '***' WHERE name = 'bob'"},
      {B, "INSERT INTO users (name, password) VALUES ('bob', 'pw')", ""},
      {S, "ALTER ROLE bob PASSWORD 'never closed", "ALTER ROLE bob PASSWORD '***'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const auto masked = mask_password_literals(c.sql, c.quoting);
    // With nothing to mask the function returns no value at all, not an unchanged copy.
    if (c.reported.empty()) {
      EXPECT_FALSE(masked.has_value()) << masked->text;
    } else {
      ASSERT_TRUE(masked.has_value());
      EXPECT_EQ(masked->text, c.reported);
    }
  }
}

TEST(PasswordMask, KeepsTheSecretsToTakeOutOfErrors) {
  const auto masked = mask_password_literals("ALTER USER u IDENTIFIED BY 'new pw' REPLACE 'old'", Quoting::Backslash);
  ASSERT_TRUE(masked.has_value());
  // The secrets are kept without their quotes, in the order they stand in the statement.
  EXPECT_EQ(masked->secrets, (std::vector<std::string>{"new pw", "old"}));
  // Only the secret itself is replaced, so the quotes the server put around it stay: 'new pw'
  // becomes '***'.
  EXPECT_EQ(mask_secrets("near 'new pw' REPLACE 'old' at line 1", masked->secrets), "near '***' REPLACE '***' at line 1");
}

}  // namespace
}  // namespace vellumdock::db::connection_ops
