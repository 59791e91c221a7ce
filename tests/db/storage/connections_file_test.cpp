// "connections.json": layouts, upgrades, pruning, saving and deleting, without a keychain.
#include <gtest/gtest.h>

#include "db/storage.hpp"
#include "codec/json_value.hpp"
#include "store_fixture.hpp"

namespace vellumdock::testing {
namespace {

namespace storage = db::storage;
using db::types::AppError;
using db::types::ConnectionPaint;
using db::types::PasswordStorage;

// Compared byte for byte, so the two-space indent, the key order and the lack of a final newline
// all matter. A pruned file with nothing left must look the same as an upgraded empty array.
const std::string empty_v3 =
    "{\n  \"version\": 3,\n  \"connections\": [],\n  \"neonCredentials\": [],\n  \"neonProjects\": []\n}";

// The oldest layout: a bare array with no version, snake_case keys and a flat "color".
const std::string v0_record =
    R"([{"id":"a","name":"A","host":"h","port":5432,"database":"d","user":"u","ssl_mode":"require",)"
    R"("password_storage":{"kind":"keychain"},"color":"#f00"}])";

// What the upgrade must make of the record above, to the byte. "ssl_mode" becomes "sslMode", the
// flat colour becomes a square shape in "paint", and "driver", which the old record lacks, is
// filled in as "postgres".
const std::string v0_upgraded = R"({
  "version": 3,
  "connections": [
    {
      "id": "a",
      "name": "A",
      "host": "h",
      "port": 5432,
      "database": "d",
      "user": "u",
      "sslMode": "require",
      "driver": "postgres",
      "passwordStorage": {
        "kind": "keychain"
      },
      "paint": {
        "kind": "shape",
        "shape": "square",
        "color": "#f00"
      }
    }
  ],
  "neonCredentials": [],
  "neonProjects": []
})";

// One file content and what a single read must give back and leave on disk. With an `error` the
// read must fail, and `ids` is then not looked at.
struct ReadCase {
  std::string name;
  std::optional<std::string> input;      // none: no file
  std::vector<std::string> ids;          // connections read
  // Judged by the inode number and not by the content, so a rewrite with equal bytes would count
  // too.
  bool rewritten = false;
  std::optional<std::string> bytes_after;  // exact file after the read, when given
  std::optional<std::string> backup;       // file keeping the old bytes
  std::string error;                       // part of the InvalidParameter text; empty: success
};

class ConnectionsRead : public FileStoreTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ConnectionsRead, GivesListsAndFileAsExpected) {
  const ReadCase& c = GetParam();
  if (c.input) put("connections.json", *c.input);
  // Taken before the read, because a rewrite replaces the file by renaming a new one over it,
  // which gives the name another inode.
  const ino_t before = inode("connections.json");

  auto read = storage::load_saved_connections();

  if (!c.error.empty()) {
    ASSERT_FALSE(read);
    // The kind of error is checked before its text, so a read failure reported as an I/O error
    // would not pass.
    ASSERT_NE(read.error().get_if<AppError::InvalidParameter>(), nullptr) << read.error().display();
    EXPECT_NE(read.error().display().find(c.error), std::string::npos) << read.error().display();
  } else {
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(ids_of(*read), c.ids);
  }
  // Reading a store that does not exist gives empty lists and must not create the file. There is
  // nothing further to compare, so the test ends here.
  if (!c.input) {
    EXPECT_FALSE(get("connections.json"));
    return;
  }
  EXPECT_EQ(inode("connections.json") != before, c.rewritten);
  // Three outcomes: the exact bytes when the case gives them, the unchanged input when no rewrite
  // is expected, and otherwise the file against itself, which says nothing about the content. Give
  // `bytes_after` to pin down a rewrite.
  EXPECT_EQ(*get("connections.json"), c.bytes_after.value_or(c.rewritten ? *get("connections.json") : *c.input));
  // The backup must hold the old bytes exactly, and since these can contain passwords it must be
  // readable by the owner alone.
  if (c.backup) {
    EXPECT_EQ(get(*c.backup), c.input);
    EXPECT_EQ(mode(file(*c.backup)), 0600u);
  }
  // An untouched file keeps the mode `put` gave it, so the mode is checked only after the store
  // has written.
  if (c.rewritten) {
    EXPECT_EQ(mode(file("connections.json")), 0600u);
  }
}

// An absent version, -1, -0 and 3.0 all read as no connections, without an error and without
// touching the file. A higher version such as 4 is still read, and is left alone unless a record
// needs repair, as when a password has no storage kind beside it. A record that does not decode
// fails the whole read, and the message gives its index from zero and its id: connections[1] is
// the second record, b.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ConnectionsRead,
    ::testing::Values(
        ReadCase{"missing", std::nullopt, {}, false, {}, {}, ""},
        ReadCase{"empty_array", "[]", {}, true, empty_v3, "connections.json.v0.bak", ""},
        ReadCase{"unversioned_with_snake_case_keys", v0_record, {"a"}, true, v0_upgraded,
                 "connections.json.v0.bak", ""},
        ReadCase{"version_2", R"({"version":2,"connections":[)" + record_json("a") + "]}", {"a"}, true,
                 {}, "connections.json.v2.bak", ""},
        ReadCase{"no_version", R"({"connections":[)" + record_json("a") + "]}", {}, false, {}, {}, ""},
        ReadCase{"version_minus_1", R"({"version":-1,"connections":[)" + record_json("a") + "]}", {},
                 false, {}, {}, ""},
        ReadCase{"version_minus_0", R"({"version":-0,"connections":[)" + record_json("a") + "]}", {},
                 false, {}, {}, ""},
        ReadCase{"version_3_point_0", R"({"version":3.0,"connections":[)" + record_json("a") + "]}", {},
                 false, {}, {}, ""},
        ReadCase{"version_4", R"({"version":4,"connections":[)" + record_json("a") + R"(],"future":1})",
                 {"a"}, false, {}, {}, ""},
        ReadCase{"version_4_repaired", R"({"version":4,"connections":[)" + record_json("a", R"("password":"pw")") + "]}",
                 {"a"}, true, {}, {}, ""},
        ReadCase{"top_level_string", R"("connections")", {}, false, {}, {}, ""},
        ReadCase{"not_json", "{\"version\": 3,", {}, false, {}, {}, "Invalid parameter: "},
        ReadCase{"record_that_does_not_decode",
                 R"({"version":3,"connections":[)" + record_json("a") + R"(,{"id":"b","name":"n"}]})", {},
                 false, {}, {}, "connections[1] (id \"b\") does not decode: missing field `host`"},
        ReadCase{"unknown_password_storage",
                 R"({"version":3,"connections":[)" + record_json("a", R"("passwordStorage":{"kind":"vault9"})") + "]}",
                 {}, false, {}, {}, "unknown variant, expected one of `none`"},
        ReadCase{"connections_not_an_array", R"({"version":3,"connections":{}})", {}, false, {}, {},
                 "connections is not an array"}),
    [](const auto& info) { return info.param.name; });

// Record a already has a paint, which wins over its old "color" and "icon". In b the colour is a
// number, so it yields no shape and the paint becomes None. Record c holds a password but claims
// storage "none"; it is turned into plaintext storage so that the password is kept.
TEST_F(FileStoreTest, UpgradeRewritesColourKeysAndRepairsPasswordStorage) {
  put("connections.json",
      R"({"version":2,"connections":[)" +
          record_json("a", R"("paint":{"kind":"icon","name":"db"},"color":"#0f0","icon":"x")") + "," +
          record_json("b", R"("color":5,"icon":"x")") + "," +
          record_json("c", R"("password":"pw","passwordStorage":{"kind":"none"})") + "]}");
  auto read = storage::load_saved_connections();
  ASSERT_TRUE(read) << read.error().display();
  // The indexing below relies on this size, so a mismatch has to stop the test.
  ASSERT_EQ(read->size(), 3u);
  ASSERT_TRUE((*read)[0].paint);
  EXPECT_TRUE((*read)[0].paint->is<ConnectionPaint::Icon>());
  ASSERT_TRUE((*read)[1].paint);
  EXPECT_TRUE((*read)[1].paint->is<ConnectionPaint::None>());
  EXPECT_TRUE((*read)[2].passwordStorage.is<PasswordStorage::Plaintext>());
  EXPECT_EQ((*read)[2].password, "pw");
  const std::string after = *get("connections.json");
  // These searches have a space after the colon, as the rewritten layout does. The input has none,
  // so they mean something only because the file was rewritten, which the version check below
  // confirms.
  EXPECT_EQ(after.find("\"color\": \"#0f0\""), std::string::npos);
  EXPECT_EQ(after.find("\"icon\": \"x\""), std::string::npos);
  EXPECT_NE(after.find("\"version\": 3"), std::string::npos);
}

// A record survives if its parent links lead to a record without a parent. B and C reach A. D
// names an id that is not there. E and F name each other, so both parents exist but neither chain
// ends, and both are pruned: three warnings in all.
TEST_F(FileStoreTest, OrphansArePrunedWithOneWarningEach) {
  put("connections.json", R"({"version":3,"connections":[)" + record_json("A") + "," +
                              record_json("B", R"("parentConnectionId":"A")") + "," +
                              record_json("C", R"("parentConnectionId":"B")") + "," +
                              record_json("D", R"("parentConnectionId":"missing")") + "," +
                              record_json("E", R"("parentConnectionId":"F")") + "," +
                              record_json("F", R"("parentConnectionId":"E")") + "]}");
  // Declared outside the lambda so that the result is still there after the log has been captured.
  db::types::Result<std::vector<SavedConnection>> read;
  const std::string log = captured_log([&] { read = storage::load_saved_connections(); });
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(ids_of(*read), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(count_of(log, "pruning orphaned child connection"), 3) << log;
  EXPECT_NE(log.find("connection_id=D parent_id=missing"), std::string::npos) << log;
  EXPECT_NE(log.find("connection_id=E parent_id=F"), std::string::npos) << log;
  EXPECT_NE(log.find("connection_id=F parent_id=E"), std::string::npos) << log;

  // A second read through another entry point must find the same three records.
  auto again = storage::load_connections_file();
  ASSERT_TRUE(again);
  EXPECT_EQ(ids_of(again->connections), (std::vector<std::string>{"A", "B", "C"}));
}

// Parents have to be looked up in the whole list and not just among the records already passed, or
// C and B would be pruned here. Nothing needs changing, so the order is kept and the inode stays
// the same.
TEST_F(FileStoreTest, ChildrenListedBeforeTheirParentsSurvive) {
  const std::string text = R"({"version":3,"connections":[)" + record_json("C", R"("parentConnectionId":"B")") +
                           "," + record_json("B", R"("parentConnectionId":"A")") + "," + record_json("A") + "]}";
  put("connections.json", text);
  const ino_t before = inode("connections.json");
  auto read = storage::load_saved_connections();
  ASSERT_TRUE(read);
  EXPECT_EQ(ids_of(*read), (std::vector<std::string>{"C", "B", "A"}));
  EXPECT_EQ(inode("connections.json"), before);
}

// A hand-edited file with a repeated id: the saved connections hold the first record of it,
// which a save replaces; the file keeps the later one untouched.
TEST_F(FileStoreTest, ARepeatedIdReadsAsItsFirstRecord) {
  // The two A records differ in "folderId", which tells below which of them was returned or
  // changed.
  const std::string text = R"({"version":3,"connections":[)" + record_json("A", R"("folderId":"first")") + "," +
                           record_json("B") + "," + record_json("A", R"("folderId":"second")") + "]}";
  put("connections.json", text);
  auto read = storage::load_saved_connections();
  ASSERT_TRUE(read);
  EXPECT_EQ(ids_of(*read), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ((*read)[0].folderId, "first");
  // The repeated record is left out of the returned list only; reading does not rewrite the file
  // to drop it.
  EXPECT_EQ(get("connections.json"), text);
  auto changed = (*read)[0];
  changed.folderId = "changed";
  ASSERT_TRUE(storage::save_connection(changed));
  auto file_lists = storage::load_connections_file();
  ASSERT_TRUE(file_lists);
  // This call returns the lists as the file has them, so the later A shows up again at index 2 and
  // can be checked.
  ASSERT_EQ(ids_of(file_lists->connections), (std::vector<std::string>{"A", "B", "A"}));
  EXPECT_EQ(file_lists->connections[0].folderId, "changed");
  EXPECT_EQ(file_lists->connections[2].folderId, "second");
}

// Projects depend on credentials as children do on parents: p1 names k1, which is present, while
// p2 names "gone" and is dropped with a warning.
TEST_F(FileStoreTest, NeonProjectWithoutCredentialIsPruned) {
  put("connections.json",
      R"({"version":3,"connections":[],"neonCredentials":[{"id":"k1","label":"l","authMethod":"m","accountId":"x"}],)"
      R"("neonProjects":[{"id":"p1","credentialId":"k1","neonProjectId":"n1","name":"a","region":"r"},)"
      R"({"id":"p2","credentialId":"gone","neonProjectId":"n2","name":"b","region":"r"}]})");
  db::types::Result<std::vector<db::types::NeonProject>> projects;
  const std::string log = captured_log([&] { projects = storage::load_neon_projects(); });
  ASSERT_TRUE(projects);
  ASSERT_EQ(projects->size(), 1u);
  EXPECT_EQ((*projects)[0].id, "p1");
  EXPECT_NE(log.find("pruning neon project whose credential is missing project_id=p2 credential_id=gone"),
            std::string::npos)
      << log;
  // Reading the projects also writes the pruned list back, so p2 must be gone from the file and
  // not just from the result.
  EXPECT_EQ(get("connections.json")->find("p2"), std::string::npos);
}

// Nothing may be written over content the store could not read.
TEST_F(FileStoreTest, ChangesRefuseToOverwriteUnreadableContent) {
  // The first and third contents read as an empty list without an error, as the table above shows.
  // A change must still refuse them, since saving from that empty list would wipe out what is
  // there.
  const std::vector<std::string> files = {
      R"({"connections":[)" + record_json("a") + "]}",                                   // no version
      R"({"version":3,"connections":[)" + record_json("a") + R"(,{"id":"b"}]})",          // bad record
      R"("text")",                                                                         // scalar
  };
  for (const auto& text : files) {
    SCOPED_TRACE(text);
    put("connections.json", text);
    auto saved = storage::save_connection(conn("new"));
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().get_if<AppError::InvalidParameter>(), nullptr);
    auto deleted = storage::delete_saved_connection("a");
    ASSERT_FALSE(deleted);
    // The credential and branch calls share the same file, so they must refuse as well.
    EXPECT_FALSE(storage::save_neon_credential({"k", "l", "m", "a", std::nullopt}));
    EXPECT_FALSE(storage::upsert_neon_branch_metadata("p", {{"main", "main", std::nullopt}}));
    // Compared after all four attempts, so a partial write by any one of them would show.
    EXPECT_EQ(*get("connections.json"), text);
  }
}

// The second save of a must replace the record where it stands: the order stays a, b, c and a is
// not moved to the end.
TEST_F(FileStoreTest, SaveAppendsNewAndReplacesExistingInPlace) {
  ASSERT_TRUE(storage::save_connection(conn("a")));
  ASSERT_TRUE(storage::save_connection(conn("b")));
  auto changed = conn("a");
  changed.name = "renamed";
  ASSERT_TRUE(storage::save_connection(changed));
  // A child can be saved only once its parent is stored, so this has to follow the save of a.
  ASSERT_TRUE(storage::save_connection(conn("c", "a")));
  auto read = storage::load_saved_connections();
  ASSERT_TRUE(read);
  EXPECT_EQ(ids_of(*read), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ((*read)[0].name, "renamed");
  // The store creates the directory itself on the first save, so these modes are its own choice
  // and not the fixture's.
  EXPECT_EQ(mode(data()), 0700u);
  EXPECT_EQ(mode(file("connections.json")), 0600u);
  EXPECT_TRUE(other_entries({"connections.json"}).empty());
}

// The save of a gives the test a file to compare with. The parent must be checked before anything
// is written, as the bytes have to be the same afterwards.
TEST_F(FileStoreTest, SaveOfChildWithAbsentParentFailsAndWritesNothing) {
  ASSERT_TRUE(storage::save_connection(conn("a")));
  const std::string before = *get("connections.json");
  db::types::Result<void> saved;
  const std::string log = captured_log([&] { saved = storage::save_connection(conn("child", "nobody")); });
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().display(), "Invalid parameter: Parent connection not found: nobody");
  EXPECT_NE(log.find("refusing to save child whose parent is not present connection_id=child parent_id=nobody"),
            std::string::npos)
      << log;
  EXPECT_EQ(*get("connections.json"), before);
}

// Both saves succeed. A password that does not belong to plaintext storage is left out of the file
// without an error, so a caller cannot rely on success to mean it was stored.
TEST_F(FileStoreTest, PasswordStaysOnlyWithPlaintextStorage) {
  auto plain = conn("p");
  plain.password = "secret-p";
  plain.passwordStorage.value = PasswordStorage::Plaintext{};
  auto other = conn("o");
  other.password = "secret-o";
  other.passwordStorage.value = PasswordStorage::NotRequired{};
  ASSERT_TRUE(storage::save_connection(plain));
  ASSERT_TRUE(storage::save_connection(other));
  const std::string text = *get("connections.json");
  EXPECT_NE(text.find("secret-p"), std::string::npos);
  EXPECT_EQ(text.find("secret-o"), std::string::npos);
}

// Storing the secret has to come before the file is changed. Otherwise the record would claim
// keychain storage for a password that was never put there.
TEST_F(FileStoreTest, KeychainStorageWithoutKeychainFailsAndKeepsTheFile) {
  ASSERT_TRUE(storage::save_connection(conn("a")));
  const std::string before = *get("connections.json");
  auto secret = conn("a");
  secret.password = "pw";
  secret.passwordStorage.value = PasswordStorage::Keychain{};
  auto saved = storage::save_connection(secret);
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().display().find("Keychain error: Couldn't access platform secure storage"),
            std::string::npos)
      << saved.error().display();
  EXPECT_EQ(*get("connections.json"), before);
}

// Deleting an unknown id succeeds and still rewrites the file: the inode changes while the bytes
// do not. Success therefore does not mean that a record was removed.
TEST_F(FileStoreTest, DeleteRewritesEvenWhenNothingMatches) {
  ASSERT_TRUE(storage::save_connection(conn("a")));
  ASSERT_TRUE(storage::save_connection(conn("b", "a")));
  const std::string before = *get("connections.json");
  const ino_t old = inode("connections.json");
  ASSERT_TRUE(storage::delete_saved_connection("zzz"));
  EXPECT_NE(inode("connections.json"), old);
  EXPECT_EQ(*get("connections.json"), before);

  // Removes a alone and does not follow parent links, which leaves b as an orphan in the file.
  ASSERT_TRUE(storage::delete_saved_connection("a"));
  // The child stays until the next read prunes it.
  EXPECT_NE(get("connections.json")->find("\"b\""), std::string::npos);
  auto read = storage::load_saved_connections();
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->empty());
  // The read has pruned b and saved the result, so the last orphan leaves the plain empty layout.
  EXPECT_EQ(*get("connections.json"), empty_v3);
}

// Twenty records make a file large enough that half its size cannot hold the list with one more,
// so the write breaks off partway.
TEST_F(FileStoreTest, FailedWriteLeavesTheOldFileWhole) {
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(storage::save_connection(conn("c" + std::to_string(i))));
  const std::string before = *get("connections.json");
  {
    // Lives in its own block so that the limit ends before the checks that follow.
    FileSizeLimit limit(before.size() / 2);
    auto saved = storage::save_connection(conn("one-more"));
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().get_if<AppError::Io>(), nullptr) << saved.error().display();
  }
  // The old file survives because new content goes to a temporary copy that is renamed only when
  // complete. The next check shows that the broken copy is removed too.
  EXPECT_EQ(*get("connections.json"), before);
  EXPECT_TRUE(other_entries({"connections.json"}).empty());
}

// Keys are renamed at every depth tried here: in an object, in an object within it, and in an
// object inside an array. When both spellings are present the snake_case one wins, so "sslMode"
// ends as "a" and not "old".
TEST_F(FileStoreTest, MigrateKeysRenamesNestedKeys) {
  auto doc = codec::parse_json(
      R"({"ssl_mode":"a","sslMode":"old","source":{"kind":"onepassword","item_id":"i","field_map":{"secret_ref":"r"}},)"
      R"("list":[{"folder_id":"f"}]})");
  ASSERT_TRUE(doc);
  storage::migrate_keys_v0_to_v1(*doc);
  auto value = codec::read<nlohmann::ordered_json>(*doc, codec::Mode::Text);
  ASSERT_TRUE(value);
  EXPECT_EQ((*value)["sslMode"], "a");
  EXPECT_FALSE(value->contains("ssl_mode"));
  EXPECT_EQ((*value)["source"]["itemId"], "i");
  EXPECT_EQ((*value)["source"]["fieldMap"]["secretRef"], "r");
  EXPECT_EQ((*value)["list"][0]["folderId"], "f");
}

}  // namespace
}  // namespace vellumdock::testing

namespace vellumdock::testing {
namespace {

// Reads see every rewrite by another program, in place or by rename, even of the same size.
TEST_F(FileStoreTest, OutsideRewritesAreSeen) {
  // The save and the read come first so that anything the store remembers from them would show as
  // a stale "aa" later.
  ASSERT_TRUE(db::storage::save_connection(conn("aa")));
  ASSERT_TRUE(db::storage::load_saved_connections());
  std::string text = *get("connections.json");
  // Both ids are four characters with their quotes, so the file size stays the same and cannot
  // give the change away. The stream in the next line opens without truncating, which keeps the
  // inode as well.
  text.replace(text.find("\"aa\""), 4, "\"bb\"");
  { std::ofstream(file("connections.json"), std::ios::binary | std::ios::in | std::ios::out) << text; }
  auto in_place = db::storage::load_saved_connections();
  ASSERT_TRUE(in_place);
  EXPECT_EQ(ids_of(*in_place), std::vector<std::string>{"bb"});

  text.replace(text.find("\"bb\""), 4, "\"cc\"");
  put("replacement", text);
  // This time the name gets a new inode, again with the same size.
  fs::rename(file("replacement"), file("connections.json"));
  auto renamed = db::storage::load_saved_connections();
  ASSERT_TRUE(renamed);
  EXPECT_EQ(ids_of(*renamed), std::vector<std::string>{"cc"});
}

// A "connections.json" kept elsewhere (a dotfiles folder) and linked into the data directory.
TEST_F(FileStoreTest, AStoreFileThatIsALinkIsWrittenThroughAndStaysALink) {
  // The relative link text below starts with "..", which is resolved from the directory holding
  // the link, so this folder has to sit beside the data directory.
  const fs::path dotfiles = root_ / "dotfiles";
  fs::create_directories(dotfiles);
  fs::create_directories(data());
  struct Case {
    const char* name;
    fs::path link_text;  // what the link holds
  };
  const Case cases[] = {
      {"absolute", dotfiles / "vd-connections.json"},
      {"relative", fs::path("..") / "dotfiles" / "vd-connections.json"},
      {"dangling", dotfiles / "vd-connections.json"},  // the target does not exist yet
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left. `fs::remove` on a link takes away the link itself, so
    // the target needs a removal of its own.
    fs::remove(dotfiles / "vd-connections.json");
    fs::remove(file("connections.json"));
    // The store writes a real file, which is then moved to where the link will point. In the
    // dangling case neither exists, so the save must create the target and the list holds "added"
    // alone.
    if (std::string_view(c.name) != "dangling") {
      ASSERT_TRUE(storage::save_connection(conn("before")));
      fs::rename(file("connections.json"), dotfiles / "vd-connections.json");
    }
    fs::create_symlink(c.link_text, file("connections.json"));

    ASSERT_TRUE(storage::save_connection(conn("added")));
    EXPECT_TRUE(fs::is_symlink(file("connections.json")));
    // The text of the link must be unchanged too: a relative link may not come back as an absolute
    // one.
    EXPECT_EQ(fs::read_symlink(file("connections.json")), c.link_text);
    auto listed = storage::load_saved_connections();
    ASSERT_TRUE(listed) << listed.error().display();
    const std::vector<std::string> expected =
        std::string_view(c.name) == "dangling" ? std::vector<std::string>{"added"}
                                               : std::vector<std::string>{"before", "added"};
    EXPECT_EQ(ids_of(*listed), expected);
    EXPECT_EQ(mode(dotfiles / "vd-connections.json"), 0600u);
    // The temporary file went to the target's folder and was renamed there.
    for (const auto& e : fs::directory_iterator(dotfiles)) {
      EXPECT_EQ(e.path().filename(), "vd-connections.json");
    }
    EXPECT_TRUE(other_entries({"connections.json"}).empty());
  }
}

// The link names itself, so following it never reaches a file. The save must give up with an I/O
// error and not replace the link with a regular file.
TEST_F(FileStoreTest, ALinkLoopFailsWithIoAndWritesNothing) {
  fs::create_directories(data());
  fs::create_symlink("connections.json", file("connections.json"));
  auto saved = storage::save_connection(conn("a"));
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().get_if<AppError::Io>(), nullptr) << saved.error().display();
  // `is_symlink` looks at the link without following it, so it works on a loop.
  EXPECT_TRUE(fs::is_symlink(file("connections.json")));
}

// A wrongly typed member (here a password written as a number) is reported by where it is and
// what it is, never by what it holds.
TEST_F(FileStoreTest, ReadErrorsNeverQuoteTheValue) {
  // Digits only, so the same text can stand as a number, inside a string and in broken JSON.
  const std::string secret = "98765432123456789";
  const std::string cases[] = {
      R"({"version":3,"connections":[)" + record_json("a", R"("password":98765432123456789)") + "]}",
      R"({"version":3,"connections":[)" + record_json("a", R"("driver":"98765432123456789")") + "]}",
      R"({"version":3,"connections":[)" + record_json("a", R"("port":98765432123456789)") + "]}",
      R"({"version":3,"connections":[{"id":"a","password":98765432123456789x}]})",  // not JSON
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    put("connections.json", text);
    auto read = storage::load_saved_connections();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().display().find(secret), std::string::npos) << read.error().display();
    // Deleting reads the file first and reports the same errors by another path, so its message is
    // checked as well.
    auto deleted = storage::delete_saved_connection("a");
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().display().find(secret), std::string::npos) << deleted.error().display();
    EXPECT_EQ(*get("connections.json"), text);
  }
  put("connections.json",
      R"({"version":3,"connections":[)" + record_json("a", R"("password":98765432123456789)") + "]}");
  // Shows what the message does say: the type found, the type expected and the member's name.
  EXPECT_NE(storage::load_saved_connections().error().display().find(
                "invalid type: integer, expected a string at password"),
            std::string::npos);
}

// A backup belongs to the file if its name is the file name, then ".v", a number and ".bak", with
// nothing after it. "connections.json.bak" has no version and "connections.json.v2.bak.old" goes
// on after the ending, so both stay, as does the backup of "folders.json".
TEST_F(FileStoreTest, DeletingTheConnectionsFileTakesItsBackupsAndNothingElse) {
  put("connections.json", "[]");
  ASSERT_TRUE(storage::load_saved_connections());  // upgraded: connections.json.v0.bak kept
  put("connections.json.v2.bak", "{}");
  put("folders.json.v0.bak", "[]");
  put("connections.json.bak", "mine");
  put("connections.json.v2.bak.old", "mine");
  ASSERT_TRUE(fs::exists(file("connections.json.v0.bak")));
  ASSERT_TRUE(storage::delete_config_file("connections.json"));
  EXPECT_FALSE(fs::exists(file("connections.json")));
  EXPECT_FALSE(fs::exists(file("connections.json.v0.bak")));
  EXPECT_FALSE(fs::exists(file("connections.json.v2.bak")));
  EXPECT_EQ(get("folders.json.v0.bak"), "[]");
  EXPECT_EQ(get("connections.json.bak"), "mine");
  EXPECT_EQ(get("connections.json.v2.bak.old"), "mine");
  // Backups of a file that is already gone go too.
  put("connections.json.v1.bak", "{}");
  // The file was deleted above, so this also shows that deleting an absent file succeeds.
  ASSERT_TRUE(storage::delete_config_file("connections.json"));
  EXPECT_FALSE(fs::exists(file("connections.json.v1.bak")));
}

TEST_F(FileStoreTest, StrayTemporaryCopiesAreRemovedAndOthersKept) {
  fs::create_directories(root_ / "dotfiles");
  put("folders.json", R"({"version":1,"folders":[]})");
  // The target is never created, so the clean-up must find its folder from the link alone.
  fs::create_symlink(root_ / "dotfiles" / "c.json", file("connections.json"));
  // A temporary copy is named with a dot, the file name, ".tmp-" and a suffix. Copies of backups
  // count, and for a linked store the copy lies in the target's folder under the target's name,
  // here c.json.
  const std::vector<fs::path> stray = {file(".connections.json.tmp-AbC123"), file(".folders.json.tmp-x1y2z3"),
                                       file(".connections.json.v0.bak.tmp-QQQQQQ"), file(".settings.json.tmp-000000"),
                                       root_ / "dotfiles" / ".c.json.tmp-Zz9Zz9"};
  // Near misses: no leading dot, a file the store does not own, ".tmpl" in place of ".tmp-", and a
  // neighbour of the link's target.
  const std::vector<fs::path> kept = {file("notes.connections.json.tmp-1"), file(".other.json.tmp-abcdef"),
                                      file(".connections.json.tmpl"), root_ / "dotfiles" / ".d.json.tmp-Zz9Zz9"};
  for (const auto& p : stray) std::ofstream(p) << "{\"password\":\"pw\"}";
  for (const auto& p : kept) std::ofstream(p) << "x";
  fs::create_directory(file(".tabs.json.tmp-dirdir"));  // not a file: not ours to remove
  // Takes no argument and so covers the data directory and the folders its links lead to in one
  // call.
  storage::remove_stray_temporaries();
  for (const auto& p : stray) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::is_directory(file(".tabs.json.tmp-dirdir")));
  EXPECT_EQ(get("folders.json"), R"({"version":1,"folders":[]})");
}

}  // namespace
}  // namespace vellumdock::testing
