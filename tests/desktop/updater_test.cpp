/*
 * Tests signature checks, version order, installation and the refusal of other URL schemes, with
 * keys made on the spot and downloads served from a map in memory. An install test builds a
 * manifest, lets check() turn it into a release, hands that to download_and_install() and reads
 * the target file back. check() answers in two layers: the outer one holds an error, the inner one
 * is empty when there is nothing newer.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "shell/updater.hpp"

namespace vellumdock::shell::updater {
namespace {

namespace fs = std::filesystem;

std::string base64(std::string_view raw) {
  // EVP_EncodeBlock writes 4 characters for every started group of 3 bytes and then a NUL: 64
  // bytes need 88 + 1. Its return value leaves the NUL out, so the resize below cuts it off.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(raw.data()),
                          static_cast<int>(raw.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// A throw-away Ed25519 key pair standing in for the maker's signing key.
struct KeyPair {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, &EVP_PKEY_free};
  KeyPair() {
    EVP_PKEY* k = nullptr;
    auto* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &k);
    EVP_PKEY_CTX_free(ctx);
    key.reset(k);
  }
  std::string public_key() const {
    // A raw Ed25519 public key has 32 bytes and a signature 64, so both buffers have their final
    // size from the start.
    std::string raw(32, '\0');
    std::size_t len = raw.size();
    EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()), &len);
    return base64(raw);
  }
  std::string sign(std::string_view data) const {
    std::string sig(64, '\0');
    std::size_t len = sig.size();
    auto* md = EVP_MD_CTX_new();
    // The digest stays null because Ed25519 does its own hashing; the message must then be signed
    // in a single call.
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key.get());
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(md);
    return base64(sig);
  }
};

std::span<const unsigned char> bytes(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

TEST(Updater, SignaturesVerifyOnlyForTheSignedBytesAndTheRightKey) {
  KeyPair maker, other;
  const std::string data = "new program bytes";
  const std::string sig = maker.sign(data);
  EXPECT_TRUE(verify_signature(bytes(data), sig, maker.public_key()));
  // Each refusal spoils one input and keeps the others valid: a changed letter, another key,
  // another signer, an empty signature, a shortened one and an unreadable key. Malformed input
  // must give false, not an exception.
  EXPECT_FALSE(verify_signature(bytes("new program bytez"), sig, maker.public_key()));
  EXPECT_FALSE(verify_signature(bytes(data), sig, other.public_key()));
  EXPECT_FALSE(verify_signature(bytes(data), other.sign(data), maker.public_key()));
  EXPECT_FALSE(verify_signature(bytes(data), "", maker.public_key()));
  EXPECT_FALSE(verify_signature(bytes(data), sig.substr(0, 40), maker.public_key()));
  EXPECT_FALSE(verify_signature(bytes(data), sig, "not a key"));
}

TEST(Updater, VersionsCompareNumerically) {
  // As text "1.10.0" would sort before "1.9.3"; as numbers 10 is above 9. A leading v is ignored,
  // a missing part counts as 0, a pre-release ranks below its release, and text that is no version
  // ranks lowest.
  EXPECT_GT(compare_versions("1.10.0", "1.9.3"), 0);
  EXPECT_EQ(compare_versions("v1.2", "1.2.0"), 0);
  EXPECT_LT(compare_versions("1.0.0-rc.1", "1.0.0"), 0);
  EXPECT_LT(compare_versions("garbage", "0.0.1"), 0);
}

class UpdaterInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("vd-updater-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    target = dir / "vellumdock";
    std::ofstream(target) << "old program";
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string manifest(const std::string& version, const std::string& signature) const {
    // The key is that of the platform the test runs on, so check() finds an entry. The namespace
    // has to be written out because the member `target` hides the function.
    return R"({"version":")" + version + R"(","notes":"n","pub_date":"2025-01-01T00:00:00Z","platforms":{")" +
           updater::target() + R"(":{"url":"https://updates.test/vd","signature":")" + signature + R"("}}})";
  }
  Updater make(const std::string& manifest_text, const std::string& artifact) const {
    std::map<std::string, std::string> files = {{"https://updates.test/manifest", manifest_text},
                                                {"https://updates.test/vd", artifact}};
    return Updater({{"https://updates.test/manifest"}, maker.public_key()}, "0.5.19", target,
                   [files](const std::string& url, std::size_t) -> std::expected<std::string, std::string> {
                     auto it = files.find(url);
                     if (it == files.end()) return std::unexpected("no such file");
                     return it->second;
                   });
  }
  std::string installed() const {
    std::ifstream in(target);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  KeyPair maker;
  fs::path dir, target;
};

TEST_F(UpdaterInstall, ASignedNewerReleaseReplacesTheProgram) {
  const std::string artifact = "new program";
  Updater u = make(manifest("0.6.0", maker.sign(artifact)), artifact);
  auto found = u.check();
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->version, "0.6.0");
  auto done = u.download_and_install(**found);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(installed(), artifact);
  // The old file was created by a plain stream, without the execute bit, so the installation
  // itself has to set it.
  EXPECT_TRUE((fs::status(target).permissions() & fs::perms::owner_exec) != fs::perms::none);
}

TEST_F(UpdaterInstall, ABadSignatureInstallsNothing) {
  KeyPair stranger;
  const std::string artifact = "evil program";
  // In turn: the right bytes signed by the wrong key, other bytes signed by the right key, and
  // text too short to be a signature. check() accepts all three manifests; the signature only
  // matters at the download.
  for (const std::string& sig : {stranger.sign(artifact), maker.sign("other bytes"), std::string("AAAA")}) {
    Updater u = make(manifest("0.6.0", sig), artifact);
    auto found = u.check();
    ASSERT_TRUE(found && *found);
    auto done = u.download_and_install(**found);
    EXPECT_FALSE(done);
    EXPECT_EQ(installed(), "old program");
    // A refused download must not leave its temporary file beside the program either.
    EXPECT_FALSE(fs::exists(target.string() + ".update"));
  }
}

TEST_F(UpdaterInstall, NoUpdateWhenNotNewerAndNoneWhenUnsupported) {
  Updater same = make(manifest("0.5.19", maker.sign("x")), "x");
  auto found = same.check();
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found);

  // The fetch function is null here and below, so both refusals have to come before anything is
  // fetched.
  Updater unconfigured({}, "0.5.19", target, nullptr);
  EXPECT_EQ(unconfigured.check().error(), "updates are not configured for this build");

  Updater packaged({{"https://updates.test/manifest"}, maker.public_key()}, "0.5.19", "/usr/bin/vellumdock", nullptr);
  auto refused = packaged.check();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("not supported"), std::string::npos) << refused.error();
  // A release handed over directly, without check(), must be refused for this target as well.
  EXPECT_FALSE(packaged.download_and_install(Release{"0.6.0", "", "", "https://updates.test/vd", maker.sign("x")}));
}

TEST(UpdaterFetch, OnlyHttpsIsFetched) {
  for (const char* url : {"http://127.0.0.1:1/manifest", "file:///etc/passwd", "ftp://example.com/x"}) {
    auto r = https_fetch(url, 1024);
    ASSERT_FALSE(r) << url;
    // The text matters: a connection that merely failed would also be an error, but would not show
    // that the scheme was refused.
    EXPECT_NE(r.error().find("non-https"), std::string::npos) << r.error();
  }
}

}  // namespace
}  // namespace vellumdock::shell::updater
