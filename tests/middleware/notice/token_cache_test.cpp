/*
 * Tests the on-disk access-token cache. StoreCachedToken writes an entry for an appid under
 * TokenCacheDir, ReadCachedToken returns it until its lifetime ends, and DeleteCachedToken removes
 * it. Store and Delete return a falsy value when they succeed, so the tests assert false. Each
 * fixture test points TMPDIR at a fresh temporary directory through ScopedEnv, and ShiftedClock
 * moves the service clock so expiry can be checked without waiting.
 */
#include "middleware/notice/token_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "tests/middleware/notice/test_env.h"
#include "tests/support/process.h"

namespace wxnotice::middleware::notice {
namespace {

namespace fs = std::filesystem;

// Each test gets its own empty cache directory as TMPDIR.
class TokenCacheTest : public ::testing::Test {
 protected:
  tests::TempDir dir_;
  // Declared after dir_, so the directory exists before TMPDIR names it, and TMPDIR is restored
  // before the directory is removed.
  ScopedEnv tmpdir_{"TMPDIR", dir_.Path().string()};
};

TEST_F(TokenCacheTest, StoresPrivatelyAndReadsBack) {
  ASSERT_FALSE(StoreCachedToken("wxappA", "TOKEN-A", 7200));
  EXPECT_EQ(ReadCachedToken("wxappA"), "TOKEN-A");
  EXPECT_EQ(ReadCachedToken("wxappB"), std::nullopt);

  std::string path = TokenCachePath("wxappA");
  EXPECT_EQ(fs::path(path).parent_path(), dir_.Path());
  struct stat info {};
  ASSERT_EQ(lstat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  // Masking with 0777 drops the file-type bits; the permission bits must be exactly owner read and
  // write.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Only the entry is left behind: the temporary file was renamed.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.Path()), fs::directory_iterator()), 1);

  // A second store under the same appid overwrites the entry rather than failing.
  ASSERT_FALSE(StoreCachedToken("wxappA", "TOKEN-A2", 7200));  // replaces
  EXPECT_EQ(ReadCachedToken("wxappA"), "TOKEN-A2");
}

TEST_F(TokenCacheTest, ExpiresExactlyAfterExpiresInAndIsDeleted) {
  // The clock is frozen at Start(), so the store below happens at offset 0 and the entry expires
  // at offset 7200; 7199 still reads, 7200 does not, and that expired read also removes the file.
  ShiftedClock clock;
  ASSERT_FALSE(StoreCachedToken("wxapp", "T", 7200));
  clock.Set(7199);
  EXPECT_EQ(ReadCachedToken("wxapp"), "T");
  clock.Set(7200);
  EXPECT_EQ(ReadCachedToken("wxapp"), std::nullopt);
  EXPECT_FALSE(fs::exists(TokenCachePath("wxapp")));
}

TEST_F(TokenCacheTest, ZeroExpiresInNeverExpires) {
  ShiftedClock clock;
  ASSERT_FALSE(StoreCachedToken("wxapp", "T", 0));
  // Ten years ahead: an expires_in of 0 stores an entry with no end.
  clock.Set(int64_t{10} * 365 * 86400);
  EXPECT_EQ(ReadCachedToken("wxapp"), "T");
}

TEST_F(TokenCacheTest, UnusableEntriesCountAsMissing) {
  std::string path = TokenCachePath("wxapp");
  // Gives the symbolic-link case a real regular file to point at, so that entry is rejected for
  // being a link, not for dangling.
  ASSERT_FALSE(StoreCachedToken("wxother", "FOREIGN", 0));
  struct {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"garbage", [&] { std::ofstream(path) << "not json"; }},
      {"wrong types", [&] { std::ofstream(path) << R"({"token":5,"expires_at":0})"; }},
      {"symbolic link", [&] { fs::create_symlink(TokenCachePath("wxother"), path); }},
      {"directory", [&] { fs::create_directory(path); }},
      {"fifo", [&] { mkfifo(path.c_str(), 0600); }},
  };
  // Each case builds one kind of bad entry at the path; remove_all then clears it, whether a file,
  // link, directory or fifo.
  for (const auto& c : cases) {
    c.make();
    EXPECT_EQ(ReadCachedToken("wxapp"), std::nullopt) << c.name;
    fs::remove_all(path);
  }
}

TEST_F(TokenCacheTest, IgnoresAnEntryOwnedByAnotherUser) {
  // Giving a file to another uid needs root, so the test is skipped otherwise.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  ASSERT_FALSE(StoreCachedToken("wxapp", "T", 0));
  ASSERT_EQ(chown(TokenCachePath("wxapp").c_str(), 65534, 65534), 0);
  EXPECT_EQ(ReadCachedToken("wxapp"), std::nullopt);
}

TEST_F(TokenCacheTest, DeleteRemovesAndToleratesAbsence) {
  ASSERT_FALSE(StoreCachedToken("wxapp", "T", 0));
  // Deleting again with nothing there still reports success.
  EXPECT_FALSE(DeleteCachedToken("wxapp"));
  EXPECT_EQ(ReadCachedToken("wxapp"), std::nullopt);
  EXPECT_FALSE(DeleteCachedToken("wxapp"));
}

TEST_F(TokenCacheTest, AppIdCannotLeaveTheDirectory) {
  // Even with path separators and ".." in the appid, the entry sits directly in the cache
  // directory, and store and read still agree on it.
  std::string path = TokenCachePath("../../etc/x");
  EXPECT_EQ(fs::path(path).parent_path(), dir_.Path());
  ASSERT_FALSE(StoreCachedToken("../../etc/x", "T", 0));
  EXPECT_EQ(ReadCachedToken("../../etc/x"), "T");
}

TEST_F(TokenCacheTest, MissingDirectoryFailsToStoreAndReadsMissing) {
  // Overrides the fixture's TMPDIR for this test only; it is restored first, before the fixture's
  // own ScopedEnv.
  ScopedEnv nowhere("TMPDIR", (dir_.Path() / "absent").string());
  EXPECT_TRUE(StoreCachedToken("wxapp", "T", 0));
  EXPECT_EQ(ReadCachedToken("wxapp"), std::nullopt);
  EXPECT_FALSE(fs::exists(dir_.Path() / "absent"));  // never created
}

// No fixture here, so the real /tmp is used; the pid and a random number keep the appid from
// colliding with other runs.
TEST(TokenCacheDirTest, EmptyOrUnsetTmpdirMeansTmp) {
  std::string appid =
      "wxtest" + std::to_string(getpid()) + "_" + std::to_string(std::random_device{}());
  for (auto value : {std::optional<std::string>(""), std::optional<std::string>()}) {
    ScopedEnv tmpdir("TMPDIR", value);
    EXPECT_EQ(TokenCacheDir(), "/tmp");
    EXPECT_EQ(TokenCachePath(appid), "/tmp/wxnotice-access-token-" + appid + ".json");
    // Delete at the end of each round leaves /tmp as it was.
    ASSERT_FALSE(StoreCachedToken(appid, "T", 60));
    EXPECT_TRUE(fs::exists(TokenCachePath(appid)));
    EXPECT_EQ(ReadCachedToken(appid), "T");
    EXPECT_FALSE(DeleteCachedToken(appid));
    EXPECT_FALSE(fs::exists(TokenCachePath(appid)));
  }
}

}  // namespace
}  // namespace wxnotice::middleware::notice
