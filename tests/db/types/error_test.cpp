/*
 * Checks the text forms of AppError, its classification of connection failures, and
 * validate_identifier. every_variant() supplies a table of errors with their expected kind,
 * display text, user message and debug text, and the first test also parses the wire JSON of each
 * row. The later tests pin exact bytes, the SQLSTATE and failure kinds that count as a lost
 * connection, and the characters allowed in a name.
 */
#include "db/types/error.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>

#include "codec/test_support.hpp"

namespace vellumdock::db::types {
namespace {

using testing::hex;

// One error with its expected texts. The wire form needs no field of its own, because it is made
// up of kind and user_message.
struct ErrorCase {
  AppError error;
  std::string_view kind;
  std::string display;
  std::string user_message;
  std::string debug;
};

// In most rows display and user_message are equal. The server error differs: its user message is
// the bare server text, without the "Database error: error returned from database: " prefix. The
// pool timeout likewise loses its "Database error: " prefix.
std::vector<ErrorCase> every_variant() {
  // The inner quotes are there to be escaped: they stay plain in display() and become \" in
  // debug().
  const std::string server_text = "relation \"orders\" does not exist";
  const std::string timeout = "pool timed out while waiting for an open connection";
  return {
      {AppError::ConnectionNotFound{"c-17"}, "ConnectionNotFound", "Connection not found: c-17",
       "Connection not found: c-17", R"(ConnectionNotFound("c-17"))"},
      {AppError::ConnectionNotConnected{"Prod"}, "ConnectionNotConnected",
       "Connection 'Prod' is not connected", "Connection 'Prod' is not connected",
       R"(ConnectionNotConnected("Prod"))"},
      {DbError::server(server_text, "42P01"), "Database",
       "Database error: error returned from database: " + server_text, server_text,
       R"(Database(Server { sqlstate: Some("42P01"), vendor_code: None, message: "relation \"orders\" does not exist" }))"},
      {DbError::of(DbFailure::PoolTimedOut, timeout), "Database", "Database error: " + timeout,
       timeout, R"(Database(PoolTimedOut("pool timed out while waiting for an open connection")))"},
      {AppError::QueryNotAllowed{"read-only connection"}, "QueryNotAllowed",
       "Query not allowed: read-only connection", "Query not allowed: read-only connection",
       R"(QueryNotAllowed("read-only connection"))"},
      {AppError::InvalidParameter{"limit\tmust be \"positive\""}, "InvalidParameter",
       "Invalid parameter: limit\tmust be \"positive\"",
       "Invalid parameter: limit\tmust be \"positive\"",
       R"(InvalidParameter("limit\tmust be \"positive\""))"},
      {IoError::from_errno(ENOENT), "Io", "IO error: No such file or directory",
       "IO error: No such file or directory",
       R"(Io(Os { code: 2, message: "No such file or directory" }))"},
      {AppError::SshTunnel{"channel open failed"}, "SshTunnel",
       "SSH tunnel error: channel open failed", "SSH tunnel error: channel open failed",
       R"(SshTunnel("channel open failed"))"},
      {AppError::SshConnectTimeout{"deploy@bastion:22"}, "SshConnectTimeout",
       "SSH connect timed out: deploy@bastion:22", "SSH connect timed out: deploy@bastion:22",
       R"(SshConnectTimeout("deploy@bastion:22"))"},
      {AppError::SshHostKeyMismatch{"SHA256:pinned", "SHA256:seen"}, "SshHostKeyMismatch",
       "SSH host key mismatch \xe2\x80\x94 expected SHA256:pinned, got SHA256:seen",
       "SSH host key mismatch \xe2\x80\x94 expected SHA256:pinned, got SHA256:seen",
       R"(SshHostKeyMismatch { expected: "SHA256:pinned", actual: "SHA256:seen" })"},
      {AppError::LocalNetworkBlocked{"192.168.1.20"}, "LocalNetworkBlocked",
       "macOS is blocking access to 192.168.1.20. Open System Settings \xe2\x86\x92 Privacy & "
       "Security \xe2\x86\x92 Local Network and enable Vellumdock.",
       "macOS is blocking access to 192.168.1.20. Open System Settings \xe2\x86\x92 Privacy & "
       "Security \xe2\x86\x92 Local Network and enable Vellumdock.",
       R"(LocalNetworkBlocked { host: "192.168.1.20" })"},
  };
}

TEST(AppError, EveryVariantInItsFourForms) {
  const auto cases = every_variant();
  // Ten alternatives give eleven rows, since Database appears twice. An alternative added to the
  // variant without a row here fails this count, but the count does not tell which one is absent.
  ASSERT_EQ(cases.size(), std::variant_size_v<AppError::Variant> + 1);  // two database cases
  for (const auto& c : cases) {
    // Names the row by its debug text in every failure below, since the loop itself gives no hint
    // of which error was being checked.
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.kind_name(), c.kind);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.user_message(), c.user_message);
    EXPECT_EQ(c.error.debug(), c.debug);

    // Parsed with ordered_json so that begin() is the member written first. A key-sorting parser
    // would put kind before message in any case and hide a swapped order.
    const auto wire = nlohmann::ordered_json::parse(c.error.wire_json());
    ASSERT_EQ(wire.size(), 2u);
    EXPECT_EQ(wire.begin().key(), "kind");
    EXPECT_EQ(wire["kind"], c.kind);
    EXPECT_EQ(wire["message"], c.user_message);
  }
}

TEST(AppError, WireFormTextAndDashBytes) {
  EXPECT_EQ(AppError(DbError::server("value \"x\" too long", "22001")).wire_json(),
            R"({"kind":"Database","message":"value \"x\" too long"})");
  EXPECT_EQ(AppError(AppError::SshHostKeyMismatch{"A", "B"}).wire_json(),
            "{\"kind\":\"SshHostKeyMismatch\",\"message\":\"SSH host key mismatch \xe2\x80\x94 "
            "expected A, got B\"}");
  // The dash is U+2014 and the arrows U+2192, each with one space on either side.
  const std::string dash = AppError(AppError::SshHostKeyMismatch{"A", "B"}).display();
  // Compares UTF-8 bytes rather than glyphs, so a hyphen, an en dash or a no-break space beside
  // the dash would be caught.
  EXPECT_NE(hex(dash).find("20 e2 80 94 20"), std::string::npos);
  const std::string arrows = AppError(AppError::LocalNetworkBlocked{"h"}).display();
  EXPECT_NE(hex(arrows).find("73 20 e2 86 92 20 50"), std::string::npos);  // "s → P"
  EXPECT_NE(hex(arrows).find("79 20 e2 86 92 20 4c"), std::string::npos);  // "y → L"
}

TEST(AppError, ConnectionClassFailures) {
  struct Case {
    AppError error;
    bool connection_class;
  };
  // A server error counts when its SQLSTATE is in class 08, decided by the first two characters:
  // "08006" and the bare "08" match, while "0" is too short and must simply give false. A vendor
  // code without a SQLSTATE does not count. DbFailure::Io counts, but a plain IoError does not,
  // even for ECONNRESET.
  const Case cases[] = {
      {DbError::server("terminating connection", "08006"), true},
      {DbError::server("could not connect", "08001"), true},
      {DbError::server("class only", "08"), true},
      {DbError::server("no such table", "42P01"), false},
      {DbError::server("duplicate key", "23505"), false},
      {DbError::server("sqlite busy", std::nullopt, 5), false},
      {DbError::server("short code", "0"), false},
      {DbError::of(DbFailure::Io, "broken pipe"), true},
      {DbError::of(DbFailure::Tls, "handshake failed"), true},
      {DbError::of(DbFailure::Protocol, "unexpected message"), true},
      {DbError::of(DbFailure::PoolTimedOut, "timed out"), true},
      {DbError::of(DbFailure::PoolClosed, "closed"), true},
      {DbError::of(DbFailure::WorkerCrashed, "worker crashed"), true},
      {DbError::of(DbFailure::RowDecode, "bad column"), false},
      {DbError::of(DbFailure::Configuration, "bad sslmode"), false},
      {DbError::of(DbFailure::Other, "row not found"), false},
      {AppError::ConnectionNotConnected{"Prod"}, true},
      {AppError::ConnectionNotFound{"c-1"}, false},
      {IoError::from_errno(ECONNRESET), false},
      {AppError::InvalidParameter{"x"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.is_connection_failure(), c.connection_class) << c.error.debug();
  }
}

TEST(ValidateIdentifier, LettersNumbersAndUnderscoresOfAnyScript) {
  // Only the characters are judged, so the empty name passes and a leading digit is allowed.
  // Numbers go beyond decimal digits: superscript two and the Roman numeral twelve pass as well.
  for (std::string_view name : {"", "users", "_tmp_1", "1abc", "2024", "\xc3\xa9t\xc3\xa9",  // été
                                "\xe4\xb8\xad",              // 中
                                "\xce\xa9\xce\xbc\xce\xad",  // Ωμέ
                                "\xd1\x82\xd0\xb0\xd0\xb1",  // таб
                                "x\xc2\xb2",                 // x², No
                                "\xe2\x85\xab",              // Ⅻ, Nl
                                "\xd9\xa3",                  // Arabic-Indic three, Nd
                                "\xf0\x9d\x90\x80"}) {       // mathematical bold A
    EXPECT_TRUE(validate_identifier(name)) << hex(name);
  }
}

TEST(ValidateIdentifier, AnythingElseFailsQuotingTheWholeName) {
  // The form of an accent matters: precomposed é (c3 a9) passes in the test above, but e followed
  // by U+0301 looks the same and fails. Broken UTF-8 fails too, both a stray ff byte and 中 cut off
  // after two of its three bytes.
  for (std::string_view name : {"a b", "a-b", "a.b", "a\"b", "a;b", "a`b", "a$b", "a'b", "a\tb",
                                "e\xcc\x81",   // e + U+0301 (combining acute, not Alphabetic)
                                "a\xe2\x80\x94", "a\xffz", "\xe4\xb8",  // dash; bad UTF-8
                                "drop table x;--"}) {
    auto r = validate_identifier(name);
    ASSERT_FALSE(r) << hex(name);
    EXPECT_EQ(r.error().kind(), AppError::Kind::InvalidParameter);
    // The name is repeated unchanged, including any tab or invalid byte, so this message may
    // itself not be valid UTF-8.
    EXPECT_EQ(r.error().get_if<AppError::InvalidParameter>()->message,
              "Invalid identifier: " + std::string(name));
    // user_message() puts the kind's own prefix in front of the stored message, hence the two
    // "Invalid" phrases in a row.
    EXPECT_EQ(r.error().user_message(), "Invalid parameter: Invalid identifier: " + std::string(name));
  }
}

}  // namespace
}  // namespace vellumdock::db::types
