// "folders.json" and the folder references of saved connections.
#include <gtest/gtest.h>

#include "db/storage.hpp"
#include "store_fixture.hpp"

namespace vellumdock::testing {
namespace {

namespace storage = db::storage;
using db::types::ConnectionFolder;

// The name is derived from the id, so folder("f1") is called "folder f1" and has order 0. Tests
// that compare the stored text depend on both values.
ConnectionFolder folder(const std::string& id, std::optional<std::string> parent = std::nullopt) {
  return ConnectionFolder{id, "folder " + id, std::move(parent), 0};
}

std::vector<std::string> folder_ids(const std::vector<ConnectionFolder>& list) {
  std::vector<std::string> out;
  for (const auto& f : list) out.push_back(f.id);
  return out;
}

// Loading from an empty directory succeeds with an empty list and creates no file; the first save
// does.
TEST_F(FileStoreTest, FreshDirectoryHasNoFoldersUntilOneIsSaved) {
  auto read = storage::load_folders();
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->empty());
  EXPECT_FALSE(get("folders.json"));
  ASSERT_TRUE(storage::save_folder(folder("f1")));
  // The whole text is compared, so indentation, key order and the absent final newline matter. A
  // folder without a parent is written with no parentId key.
  EXPECT_EQ(*get("folders.json"),
            "{\n  \"version\": 1,\n  \"folders\": [\n    {\n      \"id\": \"f1\",\n      \"name\": \"folder f1\",\n"
            "      \"order\": 0\n    }\n  ]\n}");
  EXPECT_EQ(mode(file("folders.json")), 0600u);
}

// The old form is a bare array that spells the key parent_id. The load itself rewrites the file,
// and the former bytes stay in the v0 backup.
TEST_F(FileStoreTest, OldArrayFormIsRewrittenAsVersion1) {
  const std::string old = R"([{"id":"a","name":"A"},{"id":"b","name":"B","parent_id":"a","order":2}])";
  put("folders.json", old);
  auto read = storage::load_folders();
  ASSERT_TRUE(read) << read.error().display();
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[1].parentId, "a");
  EXPECT_EQ((*read)[1].order, 2u);
  const std::string now = *get("folders.json");
  // rfind with position 0 can match just at the start, which makes this a prefix test.
  EXPECT_EQ(now.rfind("{\n  \"version\": 1,", 0), 0u) << now;
  EXPECT_NE(now.find("\"parentId\": \"a\""), std::string::npos);
  EXPECT_EQ(get("folders.json.v0.bak"), old);
}

// The first text has no version, the second has a folder without a name. Saving and deleting must
// both fail, since writing would replace data that could not be read.
TEST_F(FileStoreTest, FolderFilesThatCannotBeReadAreKept) {
  for (const std::string text : {R"({"folders":[{"id":"a","name":"A"}]})", R"({"version":1,"folders":[{"id":"a"}]})"}) {
    SCOPED_TRACE(text);
    put("folders.json", text);
    EXPECT_FALSE(storage::save_folder(folder("x")));
    EXPECT_FALSE(storage::delete_folder("a"));
    EXPECT_EQ(*get("folders.json"), text);
  }
}

// Saving a known id replaces the entry in place: a, b, then a again gives a, b and not b, a.
TEST_F(FileStoreTest, SaveFolderKeepsPositionOfExistingId) {
  ASSERT_TRUE(storage::save_folder(folder("a")));
  ASSERT_TRUE(storage::save_folder(folder("b")));
  auto renamed = folder("a");
  renamed.name = "renamed";
  ASSERT_TRUE(storage::save_folder(renamed));
  auto read = storage::load_folders();
  ASSERT_TRUE(read);
  EXPECT_EQ(folder_ids(*read), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ((*read)[0].name, "renamed");
}

TEST_F(FileStoreTest, DeleteFolderClearsConnectionsAndKeepsSubFolders) {
  ASSERT_TRUE(storage::save_folder(folder("top")));
  ASSERT_TRUE(storage::save_folder(folder("sub", "top")));
  for (const auto& [id, f] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"c1", "top"}, {"c2", "top"}, {"c3", "sub"}}) {
    auto c = conn(id);
    c.folderId = f;
    ASSERT_TRUE(storage::save_connection(c));
  }
  ASSERT_TRUE(storage::delete_folder("top"));
  auto folders = storage::load_folders();
  ASSERT_TRUE(folders);
  ASSERT_EQ(folder_ids(*folders), std::vector<std::string>{"sub"});
  // The sub folder keeps naming "top" as its parent even though that folder is gone; the delete
  // neither cascades nor reattaches children.
  EXPECT_EQ((*folders)[0].parentId, "top");
  auto conns = storage::load_saved_connections();
  ASSERT_TRUE(conns);
  // c1 and c2 were in "top" and lose their folder, while c3 in "sub" keeps its own.
  EXPECT_FALSE((*conns)[0].folderId);
  EXPECT_FALSE((*conns)[1].folderId);
  EXPECT_EQ((*conns)[2].folderId, "sub");

  // No connection names the folder: only "folders.json" is written, even for an unknown id.
  const ino_t connections_before = inode("connections.json");
  // Replacing a file by a new one changes its inode, so comparing inodes shows which of the two
  // files was written.
  const ino_t folders_before = inode("folders.json");
  ASSERT_TRUE(storage::delete_folder("unknown"));
  EXPECT_EQ(inode("connections.json"), connections_before);
  EXPECT_NE(inode("folders.json"), folders_before);
}

}  // namespace
}  // namespace vellumdock::testing
