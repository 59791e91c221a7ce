/*
 * Checks how expand_path rewrites "~" and variables in a key path. A table of inputs runs against
 * a fixed variable lookup and home directory, so the real environment plays no part. A second test
 * covers the case without a home.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "tunnel/ssh.hpp"

namespace vellumdock::tunnel::ssh {
namespace {

struct Case {
  std::string path;
  std::string expected;  // the expansion, or the error when `fails`
  bool fails = false;
};

TEST(ExpandPath, ExpandsLikeAShellWithoutRunningAnything) {
  const std::map<std::string, std::string, std::less<>> vars{
      {"HOME", "/home/u"}, {"EMPTY", ""}, {"TILDE", "~/x"}, {"KEYDIR", "/keys"}, {"A_1", "a1"}};
  // An empty string and nullopt differ here: EMPTY is set and expands to nothing, while an unknown
  // name is an error unless a default is given.
  const EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  // The `:-` default applies only to unset names, so `${EMPTY:-/d}/k` gives "/k", where a shell
  // would give "/d/k". An unclosed `${` stays as text and scanning goes on: in `${HOME/$HOME` only
  // the last part expands.
  const Case cases[] = {
      {"~/k", "/home/u/k"},
      {"~", "/home/u"},
      {"$HOME/k", "/home/u/k"},
      {"${HOME}/k", "/home/u/k"},
      {"${UNSET:-/d}/k", "/d/k"},
      {"${EMPTY:-/d}/k", "/k"},
      {"${KEYDIR:-/d}/id", "/keys/id"},
      {"$EMPTY/k", "/k"},
      {"$A_1.pem", "a1.pem"},
      {"$$HOME", "$HOME"},
      {"a$$", "a$"},
      {"key$", "key$"},
      {"$/k", "$/k"},
      {"${HOME/k", "${HOME/k"},
      {"${HOME/$HOME", "${HOME//home/u"},
      {"~user/k", "~user/k"},
      {"a/~/k", "a/~/k"},
      {"$TILDE/k", "~/x/k"},  // a value that begins with "~" is not expanded again
      {"$(touch /tmp/x)", "$(touch /tmp/x)"},
      {"`id`/k", "`id`/k"},
      {"$NOSUCHVAR/id", "error looking key 'NOSUCHVAR' up: environment variable not found", true},
      {"${NOSUCHVAR}/id", "error looking key 'NOSUCHVAR' up: environment variable not found", true},
      {"~/$NOSUCH_2", "error looking key 'NOSUCH_2' up: environment variable not found", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = expand_path(c.path, env, std::string("/home/u"));
    if (c.fails) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.expected);
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.expected);
    }
  }
}

// Without a home directory the tilde is left in place and no error is raised.
TEST(ExpandPath, KeepsTheTildeWithoutAHomeDirectory) {
  const EnvLookup none = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  auto got = expand_path("~/k", none, std::nullopt);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "~/k");
}

}  // namespace
}  // namespace vellumdock::tunnel::ssh
