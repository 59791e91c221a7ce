/*
 * Pins down the JSON form of the appearance and Neon records: the exact text a value is written
 * as, the looser inputs that are also read, and the error a bad input gives. Values in canonical
 * form go through expect_round_trip. Looser inputs are read with read_as and written again, so the
 * comparison is on canonical text and not on struct fields. Bad inputs go to expect_read_fails
 * with an error kind, the path of the offending value, the member or variant concerned, and a
 * piece of detail text. The cases share no state, so a row can be added or removed on its own.
 */
#include <gtest/gtest.h>

#include <string>

#include "db/types/connection_paint.hpp"
#include "db/types/neon_records.hpp"
#include "round_trip.hpp"

namespace vellumdock::db::types {
namespace {

using codec::ErrorKind;
using codec::Mode;
using testing::expect_read_fails;
using testing::expect_round_trip;
using testing::Failure;
using testing::read_as;

// An unset colour is left out of the text, never written as null, and the tag `kind` comes first.
// Changing either would alter the canonical text that the reading tests below compare against.
TEST(ConnectionPaint, EveryVariantAndShapeRoundTrips) {
  using P = ConnectionPaint;
  struct Case {
    P value;
    std::string_view text;
  };
  // The extra braces are needed: the outer pair builds the ConnectionPaint and the inner one its
  // variant alternative.
  const Case cases[] = {
      {{P::None{}}, R"({"kind":"none"})"},
      {{P::Icon{"database", std::nullopt}}, R"({"kind":"icon","name":"database"})"},
      {{P::Icon{"cloud", "#00ff00"}}, R"({"kind":"icon","name":"cloud","color":"#00ff00"})"},
      {{P::Shape{ShapeKind::Circle, std::nullopt}}, R"({"kind":"shape","shape":"circle"})"},
      {{P::Shape{ShapeKind::Square, "red"}}, R"({"kind":"shape","shape":"square","color":"red"})"},
      {{P::Shape{ShapeKind::Triangle, std::nullopt}}, R"({"kind":"shape","shape":"triangle"})"},
      {{P::Shape{ShapeKind::Hex, "blue"}}, R"({"kind":"shape","shape":"hex","color":"blue"})"},
      {{P::Shape{ShapeKind::Diamond, std::nullopt}}, R"({"kind":"shape","shape":"diamond"})"},
  };
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(text);
    expect_round_trip(value, text);
  }
}

// These inputs differ from what the writer produces, so they can't be round-trip cases. Each is
// read and written back, and must come out as the canonical text beside it.
TEST(ConnectionPaint, ReadingQuirks) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // A repeated member is accepted here and the last one counts, even for the tag: an icon whose
  // `kind` is repeated as none becomes none, and its name is dropped. Members that don't belong to
  // the chosen variant are ignored, as with a colour on none.
  const Case cases[] = {
      {R"({"kind":"none","color":"red"})", R"({"kind":"none"})"},
      {R"({"name":"db","kind":"icon"})", R"({"kind":"icon","name":"db"})"},  // tag after members
      {R"({"kind":"icon","name":"db","color":null})", R"({"kind":"icon","name":"db"})"},
      {R"({"kind":"icon","name":"a","name":"b"})", R"({"kind":"icon","name":"b"})"},
      {R"({"kind":"icon","name":"db","kind":"none"})", R"({"kind":"none"})"},
      {R"(["shape","triangle"])", R"({"kind":"shape","shape":"triangle"})"},
      {R"(["none"])", R"({"kind":"none"})"},
      // A shape given as a one-member object.
      {R"({"kind":"shape","shape":{"diamond":null}})", R"({"kind":"shape","shape":"diamond"})"},
      {R"({"kind":"shape","shape":{"hex":{}},"color":"c"})", R"({"kind":"shape","shape":"hex","color":"c"})"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(std::string(in));
    auto p = read_as<ConnectionPaint>(Mode::Document, in);
    // Has to be an ASSERT, because the next line dereferences the result.
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(codec::to_json(*p), out);
  }

  // A missing member is reported at the enclosing object, so its path is empty and the name goes
  // in the third field; a member that is present but wrong gives its own path. An empty array
  // lacks its tag and is Missing, while surplus elements are a Length error. A shape given as an
  // object must have exactly one member: none or two is a Value error.
  const std::pair<std::string_view, Failure> failures[] = {
      {R"({"kind":"shape"})", {ErrorKind::Missing, "", "shape", ""}},
      {R"({"kind":"icon"})", {ErrorKind::Missing, "", "name", ""}},
      {R"({"color":"red"})", {ErrorKind::Missing, "", "kind", ""}},
      {R"("none")", {ErrorKind::Type, "", "", ""}},
      {R"([])", {ErrorKind::Missing, "", "kind", ""}},
      {R"({"kind":1})", {ErrorKind::Type, "kind", "", ""}},
      {R"({"kind":"Shape","shape":"hex"})",
       {ErrorKind::UnknownVariant, "kind", "Shape", "expected one of `none`, `icon`, `shape`"}},
      {R"({"kind":"shape","shape":"Circle"})", {ErrorKind::UnknownVariant, "shape", "Circle", "`diamond`"}},
      {R"({"kind":"shape","shape":3})", {ErrorKind::Type, "shape", "", ""}},
      {R"({"kind":"shape","shape":{"hex":null,"square":null}})", {ErrorKind::Value, "shape", "", ""}},
      {R"({"kind":"shape","shape":{}})", {ErrorKind::Value, "shape", "", ""}},
      {R"({"kind":"icon","name":5})", {ErrorKind::Type, "name", "", ""}},
      {R"({"kind":"icon","name":null})", {ErrorKind::Type, "name", "", ""}},
      {R"(["shape","triangle","red","x"])", {ErrorKind::Length, "", "", ""}},
      {R"(["none","x"])", {ErrorKind::Length, "", "", ""}},
  };
  for (const auto& [in, want] : failures) expect_read_fails<ConnectionPaint>(Mode::Document, in, want);
}

// The label is required but may be empty; the colour may be absent or null, and both come out as
// absent.
TEST(BadgeConfig, FormsAndFailures) {
  expect_round_trip(BadgeConfig{"PROD", std::nullopt}, R"({"label":"PROD"})");
  expect_round_trip(BadgeConfig{"", "red"}, R"({"label":"","color":"red"})");
  // An array may stop before the optional colour, so one element is enough. The unknown member
  // `size` is skipped on reading and does not return on writing.
  for (std::string_view in : {R"({"label":"x","color":null,"size":2})", R"(["x"])", R"(["x",null])"}) {
    auto b = read_as<BadgeConfig>(Mode::Document, in);
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(codec::to_json(*b), R"({"label":"x"})");
  }
  expect_read_fails<BadgeConfig>(Mode::Document, R"({"color":"red"})", {ErrorKind::Missing, "", "label", ""});
  // With no tag to look for, an empty array is a Length error here, whereas ConnectionPaint
  // reports a missing `kind`.
  expect_read_fails<BadgeConfig>(Mode::Document, R"([])", {ErrorKind::Length, "", "", ""});
  expect_read_fails<BadgeConfig>(Mode::Document, R"(["x","c","y"])", {ErrorKind::Length, "", "", ""});
  expect_read_fails<BadgeConfig>(Mode::Document, R"("x")", {ErrorKind::Type, "", "", ""});
}

// `order` is a plain number with a default: absent reads as 0, and 0 is still written. `parentId`
// is optional and disappears from the text when unset.
TEST(ConnectionFolder, FormsOrderLimitsAndFailures) {
  expect_round_trip(ConnectionFolder{"f1", "Work", std::nullopt, 0}, R"({"id":"f1","name":"Work","order":0})");
  // 4294967295 is the largest 32-bit unsigned value; the first failure case below is one more.
  expect_round_trip(ConnectionFolder{"f2", "", "f1", 4294967295u},
                    R"({"id":"f2","name":"","parentId":"f1","order":4294967295})");
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case reads[] = {
      {R"({"id":"f1","name":"Work"})", R"({"id":"f1","name":"Work","order":0})"},
      {R"(["f1","Work"])", R"({"id":"f1","name":"Work","order":0})"},
      {R"(["f1","Work",null,3])", R"({"id":"f1","name":"Work","order":3})"},
      {R"({"id":"f1","name":"Work","parentId":null,"icon":"x"})", R"({"id":"f1","name":"Work","order":0})"},
  };
  for (const auto& [in, out] : reads) {
    auto f = read_as<ConnectionFolder>(Mode::Document, in);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(codec::to_json(*f), out);
  }
  // A whole number outside the range is a Value error, but 1.5 and 1e2 are Type errors: the
  // notation decides, even though 1e2 equals 100. Null is refused for `order` because a default
  // covers absence only.
  const std::pair<std::string_view, Failure> failures[] = {
      {R"({"id":"f","name":"n","order":4294967296})", {ErrorKind::Value, "order", "", ""}},
      {R"({"id":"f","name":"n","order":-1})", {ErrorKind::Value, "order", "", ""}},
      {R"({"id":"f","name":"n","order":1.5})", {ErrorKind::Type, "order", "", ""}},
      {R"({"id":"f","name":"n","order":1e2})", {ErrorKind::Type, "order", "", ""}},
      {R"({"id":"f","name":"n","order":null})", {ErrorKind::Type, "order", "", ""}},
      {R"({"name":"n"})", {ErrorKind::Missing, "", "id", ""}},
      {R"(["f"])", {ErrorKind::Length, "", "", ""}},
      {R"(["f","n",null,1,2])", {ErrorKind::Length, "", "", ""}},
  };
  for (const auto& [in, want] : failures) expect_read_fails<ConnectionFolder>(Mode::Document, in, want);
}

TEST(NeonCredential, FormsAndFailures) {
  expect_round_trip(NeonCredential{"c", "me", "api_key_user", "acc", std::nullopt},
                    R"({"id":"c","label":"me","authMethod":"api_key_user","accountId":"acc"})");
  expect_round_trip(NeonCredential{"c", "team", "api_key_org", "acc", "Org"},
                    R"({"id":"c","label":"team","authMethod":"api_key_org","accountId":"acc","orgName":"Org"})");
  // `apiKey` is not a member of the record, so it is ignored on reading and must not show up in
  // the output. The four-element array simply leaves out the optional `orgName`.
  for (std::string_view in : {R"({"id":"c","label":"l","authMethod":"m","accountId":"a","orgName":null,"apiKey":"k"})",
                              R"(["c","l","m","a"])"}) {
    auto c = read_as<NeonCredential>(Mode::Document, in);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(codec::to_json(*c), R"({"id":"c","label":"l","authMethod":"m","accountId":"a"})");
  }
  expect_read_fails<NeonCredential>(Mode::Document, R"({"id":"c","label":"l","authMethod":"m"})",
                                    {ErrorKind::Missing, "", "accountId", ""});
  expect_read_fails<NeonCredential>(Mode::Document, R"(["c","l","m"])", {ErrorKind::Length, "", "", ""});
}

TEST(NeonProject, FormsAndFailures) {
  // Sets the required members alone, so the expected text shows that unset optionals vanish while
  // the empty branch list is still written.
  NeonProject fresh;
  fresh.id = "p";
  fresh.credentialId = "c";
  fresh.neonProjectId = "np-1";
  fresh.name = "shop";
  fresh.region = "aws-eu-central-1";
  expect_round_trip(fresh,
                    R"({"id":"p","credentialId":"c","neonProjectId":"np-1","name":"shop",)"
                    R"("region":"aws-eu-central-1","syncedBranchIds":[]})");
  // Indented output keeps an empty list closed on one line.
  EXPECT_NE(codec::to_json(fresh, codec::Style::Indented).find("\"syncedBranchIds\": []"),
            std::string::npos);

  NeonProject all = fresh;
  all.orgId = "org";
  all.color = "teal";
  all.icon = "cloud";
  all.badge = BadgeConfig{"N", std::nullopt};
  all.folderId = "f";
  // Unlike the folder's `order`, this one is optional: set to 0 it is written, unset it is
  // omitted. The zero guards against treating 0 as unset.
  all.order = 0;
  // Deliberately unsorted, since the list must keep its order.
  all.syncedBranchIds = {"br-2", "br-1"};
  expect_round_trip(all,
                    R"({"id":"p","credentialId":"c","neonProjectId":"np-1","name":"shop",)"
                    R"("region":"aws-eu-central-1","orgId":"org","color":"teal","icon":"cloud",)"
                    R"("badge":{"label":"N"},"folderId":"f","order":0,"syncedBranchIds":["br-2","br-1"]})");

  for (std::string_view in : {R"(["p","c","np","n","r"])",
                              R"({"id":"p","credentialId":"c","neonProjectId":"np","name":"n","region":"r","badge":null,"order":null})"}) {
    auto p = read_as<NeonProject>(Mode::Document, in);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(codec::to_json(*p),
              R"({"id":"p","credentialId":"c","neonProjectId":"np","name":"n","region":"r","syncedBranchIds":[]})");
  }
  // Left open on purpose: each case that uses it adds a last member and the closing brace.
  const std::string head = R"({"id":"p","credentialId":"c","neonProjectId":"np","name":"n","region":"r",)";
  // The branch list may be absent but not null, and an error inside it carries a zero-based index.
  // When both `credentialId` and `region` are missing, the earlier member is named. The last array
  // has 13 elements for 12 members.
  const std::pair<std::string, Failure> failures[] = {
      {head + R"("syncedBranchIds":null})", {ErrorKind::Type, "syncedBranchIds", "", ""}},
      {head + R"("syncedBranchIds":["a",1]})", {ErrorKind::Type, "syncedBranchIds[1]", "", ""}},
      {head + R"("badge":"b"})", {ErrorKind::Type, "badge", "", ""}},
      {head + R"("order":1.5})", {ErrorKind::Type, "order", "", ""}},
      {R"({"id":"p","credentialId":"c","neonProjectId":"np","name":"n"})", {ErrorKind::Missing, "", "region", ""}},
      {R"({"id":"p","neonProjectId":"np","name":"n"})", {ErrorKind::Missing, "", "credentialId", ""}},
      {R"(["p","c","np","n"])", {ErrorKind::Length, "", "", ""}},
      {R"(["p","c","np","n","r",null,null,null,null,null,null,[],1])", {ErrorKind::Length, "", "", ""}},
  };
  for (const auto& [in, want] : failures) expect_read_fails<NeonProject>(Mode::Document, in, want);
}

}  // namespace
}  // namespace vellumdock::db::types
