/*
 * These tests cover the install secret that load_secret creates on first run: a 64-hex database
 * key and a 16-hex hardware id, stored as one protected record written identically to a primary
 * and a backup file, then served from a process-wide cache. The fixture calls reset_install before
 * and after every test, so each test starts without the cache or the files. protect and unprotect
 * depend on a master key file kept under the profile's config-home with owner-only mode. The tests
 * cover recovery from a bad primary, the error raised when both copies are unusable, altered or
 * foreign blobs, and reset deleting the database with its companion files.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "dpapi.h"
#include "install_key.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Converts text to bytes for protect and converts the result back. unprotect throws
// DpapiUnprotectError on blobs it cannot open, as the tests below rely on.
std::string protect_text(const std::string& text) {
  auto blob = protect(std::vector<uint8_t>(text.begin(), text.end()));
  return std::string(blob.begin(), blob.end());
}

std::string unprotect_text(const std::string& bytes) {
  auto plain = unprotect(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  return std::string(plain.begin(), plain.end());
}

class InstallKeyTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_install(); }  // empties the process-wide cache
  void TearDown() override { reset_install(); }
  TempProfile profile;
};

}  // namespace

TEST_F(InstallKeyTest, FirstRunWritesTwoIdenticalCopiesOfAWellFormedRecord) {
  EXPECT_EQ(get_app_data_dir(), profile.data_dir());
  InstallSecret s = load_secret();
  EXPECT_TRUE(std::regex_match(s.db_key, std::regex("[0-9a-f]{64}")));
  EXPECT_TRUE(std::regex_match(s.hwid, std::regex("[0-9a-f]{16}")));
  std::string primary = read_file_bytes(get_blob_path());
  ASSERT_FALSE(primary.empty());
  EXPECT_EQ(primary, read_file_bytes(get_blob_backup_path()));
  // The decrypted record must match exactly, with keys in the order db_key, hwid, version and
  // version given as the string "1".
  EXPECT_EQ(unprotect_text(primary),
            R"({"db_key": ")" + s.db_key + R"(", "hwid": ")" + s.hwid + R"(", "version": "1"})");
  // The secret never lies in the clear on disk.
  EXPECT_EQ(primary.find(s.db_key), std::string::npos);
  EXPECT_FALSE(fs::exists(get_blob_path() + ".tmp"));
  // Later calls are served from the cache, even when the files are gone.
  fs::remove(get_blob_path());
  // The primary file is gone, yet the same key comes back from the cache.
  EXPECT_EQ(load_secret().db_key, s.db_key);
}

TEST_F(InstallKeyTest, MasterKeyLivesOutsideTheDataDirectoryWithOwnerOnlyMode) {
  load_secret();
  std::string mk = master_key_path();
  ASSERT_TRUE(fs::exists(mk));
  // rfind(prefix, 0) == 0 is a starts-with check: the master key sits under config-home in the
  // profile root, not in the data directory.
  EXPECT_EQ(mk.rfind(profile.root() + "/config-home/", 0), 0u);
  struct stat st {};
  ASSERT_EQ(stat(mk.c_str(), &st), 0);
  // 0600 means read and write for the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(InstallKeyTest, ABadPrimaryIsRestoredFromTheBackup) {
  const std::string record =
      R"({"db_key": ")" + std::string(64, 'a') + R"(", "hwid": "0123456789abcdef", "version": "1"})";
  const std::string good = protect_text(record);
  struct Case {
    const char* name;
    std::optional<std::string> primary;
  } cases[] = {{"garbage primary", std::string("not a protected blob")},
               {"missing primary", std::nullopt},
               {"primary without hwid", protect_text(R"({"db_key": "x", "version": "1"})")}};
  for (const auto& c : cases) {
    // Reset on every pass so load_secret reads the files rather than the cache. A nullopt primary
    // leaves no primary file at all.
    reset_install();
    if (c.primary) write_file_bytes(get_blob_path(), *c.primary);
    write_file_bytes(get_blob_backup_path(), good);
    InstallSecret s = load_secret();
    EXPECT_EQ(s.db_key, std::string(64, 'a')) << c.name;
    EXPECT_EQ(s.hwid, "0123456789abcdef") << c.name;
    std::string primary = read_file_bytes(get_blob_path());
    std::string backup = read_file_bytes(get_blob_backup_path());
    EXPECT_EQ(primary, backup) << c.name;
    // The record is protected again rather than copied, so both files differ from good but decrypt
    // to the same record.
    EXPECT_NE(backup, good) << c.name << ": both copies are protected anew";
    EXPECT_EQ(unprotect_text(primary), record) << c.name;
  }
}

TEST_F(InstallKeyTest, UnreadableCopiesRaiseInstallKeyError) {
  struct Case {
    const char* name;
    std::string primary, backup;
  } cases[] = {{"garbage both", "garbage", "more garbage"},
               {"records lack hwid", protect_text(R"({"db_key": "k"})"), protect_text(R"({"db_key": "k"})")},
               {"not json", protect_text("db_key=k"), protect_text("{")},
               {"not utf-8", protect_text("{\"db_key\": \"\xff\", \"hwid\": \"h\"}"), ""}};
  // The cases cover both blobs unreadable, records without hwid, text that is not JSON, and
  // invalid UTF-8 with an empty backup; all raise the same message.
  for (const auto& c : cases) {
    reset_install();
    write_file_bytes(get_blob_path(), c.primary);
    write_file_bytes(get_blob_backup_path(), c.backup);
    try {
      load_secret();
      ADD_FAILURE() << c.name << ": no error";
    } catch (const InstallKeyError& e) {
      EXPECT_STREQ(e.what(), "Install key could not be decrypted") << c.name;
    }
  }
}

TEST_F(InstallKeyTest, ForeignOrAlteredBlobsAndAMissingMasterKeyFailToUnprotect) {
  std::string blob = protect_text("secret");
  std::string altered = blob;
  altered[altered.size() / 2] ^= 0x01;
  // Flipping one bit in the middle, or cutting the blob to 10 bytes, is rejected.
  EXPECT_THROW(unprotect_text(altered), DpapiUnprotectError);
  EXPECT_THROW(unprotect_text(blob.substr(0, 10)), DpapiUnprotectError);
  // A blob made under another master key (another user or machine) does not open.
  fs::remove(master_key_path());
  std::string foreign = protect_text("secret");
  EXPECT_EQ(unprotect_text(foreign), "secret");
  EXPECT_THROW(unprotect_text(blob), DpapiUnprotectError);
  fs::remove(master_key_path());
  EXPECT_THROW(unprotect_text(foreign), DpapiUnprotectError);
}

TEST_F(InstallKeyTest, ResetRemovesDatabaseCompanionsAndSecretAndGeneratesANewOne) {
  InstallSecret first = load_secret();
  std::string db = get_db_path();
  // Placeholder files for the database and its -wal and -shm companions, so reset has something to
  // delete.
  for (const std::string& p : {db, db + "-wal", db + "-shm"})
    write_file_bytes(p, "x");
  reset_install();
  for (const std::string& p : {db, db + "-wal", db + "-shm", get_blob_path(), get_blob_backup_path()})
    EXPECT_FALSE(fs::exists(p)) << p;
  reset_install();  // nothing left to delete: still fine
  InstallSecret second = load_secret();
  // The new secret differs from the first in both fields.
  EXPECT_NE(first.db_key, second.db_key);
  EXPECT_NE(first.hwid, second.hwid);
}
