#pragma once
// Helpers for the connection record tests: golden round trips and error checks.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "codec/codec.hpp"
#include "codec/json_value.hpp"
#include "codec/test_support.hpp"

namespace vellumdock::db::types::testing {

using json = nlohmann::ordered_json;

// The modes in which JSON text reaches the connection readers.
inline constexpr codec::Mode text_modes[] = {codec::Mode::Document, codec::Mode::Text,
                                             codec::Mode::Buffered};

// `value` writes exactly `compact`; the indented form holds the same document; both texts read
// back (in every mode) to a value that writes both texts byte for byte again.
template <class T>
void expect_round_trip(const T& value, std::string_view compact) {
  const std::string written = codec::to_json(value);
  EXPECT_EQ(written, compact);
  const std::string indented = codec::to_json(value, codec::Style::Indented);
  EXPECT_EQ(json::parse(written), json::parse(indented)) << indented;
  for (codec::Mode mode : text_modes) {
    for (const std::string& text : {written, indented}) {
      SCOPED_TRACE(mode_name(mode) + ": " + text);
      auto back = read_as<T>(mode, text);
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(codec::to_json(*back), written);
      EXPECT_EQ(codec::to_json(*back, codec::Style::Indented), indented);
    }
  }
}

// What a failed read must report: the kind, where (the path; empty at the top) and, for
// missing, duplicate and unknown-variant errors, the member or spelling.
struct Failure {
  codec::ErrorKind kind;
  std::string path;
  std::string member;
  std::string message_part;  // text the message must contain, when the wording matters
};

inline void expect_failure(const codec::DecodeError& e, const Failure& want) {
  EXPECT_EQ(e.kind, want.kind) << e.message();
  EXPECT_EQ(e.path, want.path) << e.message();
  if (!want.member.empty()) {
    EXPECT_EQ(e.member, want.member) << e.message();
  }
  if (!want.message_part.empty()) {
    EXPECT_NE(e.message().find(want.message_part), std::string::npos) << e.message();
  }
}

template <class T>
void expect_read_fails(codec::Mode mode, std::string_view text, const Failure& want) {
  SCOPED_TRACE(mode_name(mode) + ": " + std::string(text));
  auto r = read_as<T>(mode, text);
  ASSERT_FALSE(r) << codec::to_json(*r);
  expect_failure(r.error(), want);
}

}  // namespace vellumdock::db::types::testing
