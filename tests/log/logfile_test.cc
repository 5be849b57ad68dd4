/*
 * Runs the rotating log file against a real temporary directory, with a clock that the tests move
 * by hand. A write that would push the live file past MaxSize first renames it to a backup named
 * after the current minute, with an index if that name is taken, and then prunes old backups. The
 * tests write through a writer from open() and look at the result on disk through read() and
 * backups(). They also cover a live file that vanishes, a full disk, and which file names count as
 * backups.
 */
#include "log/logfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace zurid::log::logfile {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// 2015-11-13 12:13:30 UTC
util::Time at(int64_t secs) { return util::Time(std::chrono::seconds(secs)); }
// Lies 30 seconds into its minute, so adding 20 seconds stays within 12:13 and adding a minute
// always changes the backup name.
constexpr int64_t k1213 = 1447416810;

class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zurid-logfile-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/agent_42.log";
    now_ = at(k1213);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<LogFileWriter> open(Options o) {
    // The clock reads now_ through this, so a test can move time under a writer that is already
    // open.
    auto w = New(path_, o, [this] { return now_; });
    EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().msg);
    // A failed open is recorded without stopping the test, and the caller gets null.
    return w ? std::move(*w) : nullptr;
  }
  std::string read(const std::string& p) const {
    // A missing file reads as an empty string, so comparing with the expected text also proves
    // that the file exists.
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Names in the directory other than the live file, sorted.
  std::vector<std::string> backups() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir_)) {
      if (e.path() != path_) out.push_back(e.path().filename());
    }
    // Directory order is unspecified, and the tests compare with ElementsAre, which depends on
    // order.
    std::sort(out.begin(), out.end());
    return out;
  }
  void touch(const std::string& name, const std::string& content = "old\n") {
    // Replaces existing content. The temporary stream closes at the end of the statement, so the
    // text is on disk before the next step.
    std::ofstream(dir_ + "/" + name) << content;
  }

  std::string dir_, path_;
  util::Time now_;
};

TEST_F(LogFile, TwoRotationsInOneMinuteThenRestartContinuesIndex) {
  {
    auto w = open({.MaxSize = 10, .MaxBackups = 0});
    ASSERT_TRUE(w->Write("aaaaaaaa\n").has_value());  // 9 bytes: fits
    ASSERT_TRUE(w->Write("bbbbbbbb\n").has_value());  // 18 > 10: rotates first
    now_ += std::chrono::seconds(20);                 // same minute
    ASSERT_TRUE(w->Write("cccccccc\n").has_value());
    EXPECT_EQ(read(path_), "cccccccc\n");
    EXPECT_THAT(backups(), ElementsAre("agent_42.log.20151113.1213", "agent_42.log.20151113.1213.1"));
    EXPECT_EQ(read(path_ + ".20151113.1213"), "aaaaaaaa\n");
    EXPECT_EQ(read(path_ + ".20151113.1213.1"), "bbbbbbbb\n");
  }
  // A new writer within the same minute finds ".1213.1" as the newest backup.
  auto w = open({.MaxSize = 10, .MaxBackups = 0});
  // The new writer must count the 9 bytes already in the live file: 9 + 9 is 18, over 10, so it
  // rotates at once.
  ASSERT_TRUE(w->Write("dddddddd\n").has_value());
  EXPECT_EQ(read(path_ + ".20151113.1213.2"), "cccccccc\n");
  // The next minute starts a fresh name without index.
  now_ += std::chrono::seconds(60);
  // The clock has gone from 12:13:50 to 12:14:50, so the name is free again and needs no index.
  ASSERT_TRUE(w->Write("eeeeeeee\n").has_value());
  EXPECT_EQ(read(path_ + ".20151113.1214"), "dddddddd\n");
  EXPECT_EQ(read(path_), "eeeeeeee\n");
}

TEST_F(LogFile, RestartWithOnlyPlainBackupGivesIndexOne) {
  touch("agent_42.log.20151113.1213");
  touch("agent_42.log", "0123456789");
  auto w = open({.MaxSize = 10, .MaxBackups = 0});
  // The ten old bytes plus one make 11, over the limit. The name without index is taken, so the
  // backup gets .1.
  ASSERT_TRUE(w->Write("x").has_value());
  EXPECT_EQ(read(path_ + ".20151113.1213.1"), "0123456789");
  EXPECT_EQ(read(path_), "x");
}

TEST_F(LogFile, CleanupKeepsMaxBackupsAndIgnoresOtherNames) {
  for (const char* b :
       {"20151110.0900", "20151111.0900", "20151112.0900", "20151112.0900.1", "20151112.0900.2"}) {
    touch(std::string("agent_42.log.") + b);
  }
  // Names the listing must not take for backups.
  for (const char* other :
       {"agent_42.log.old", "agent_42.log.2015111.0900", "agent_42.log.20151110.0900.x",
        "agent_42.log.20151110.09000", "agent_42.logx20151110.0900", "other.log.20151101.0000"}) {
    // In turn: no date, a seven-digit date, a suffix that is not a number, a five-digit time, no
    // dot before the date, and another base name.
    touch(other);
  }
  auto w = open({.MaxSize = 4, .MaxBackups = 5});
  ASSERT_TRUE(w->Write("live").has_value());
  // 4 + 4 is over 4, so this rotates and makes a sixth backup. With MaxBackups 5 only the oldest,
  // 20151110.0900, goes; the look-alike names are neither counted nor deleted.
  ASSERT_TRUE(w->Write("next").has_value());
  EXPECT_THAT(
      backups(),
      ElementsAre("agent_42.log.2015111.0900", "agent_42.log.20151110.0900.x", "agent_42.log.20151110.09000",
                  "agent_42.log.20151111.0900", "agent_42.log.20151112.0900", "agent_42.log.20151112.0900.1",
                  "agent_42.log.20151112.0900.2", "agent_42.log.20151113.1213", "agent_42.log.old",
                  "agent_42.logx20151110.0900", "other.log.20151101.0000"));
  EXPECT_EQ(read(path_ + ".20151113.1213"), "live");
}

TEST_F(LogFile, MaxSizeZeroNeverRotates) {
  auto w = open({.MaxSize = 0, .MaxBackups = 3});
  std::string chunk(1000, 'y');
  for (int i = 0; i < 200; ++i) ASSERT_EQ(w->Write(chunk).value(), chunk.size());
  EXPECT_TRUE(backups().empty());
  EXPECT_EQ(fs::file_size(path_), 200u * 1000u);
}

TEST_F(LogFile, OversizedChunkIsWrittenWholeToFreshFile) {
  auto w = open({.MaxSize = 10, .MaxBackups = 0});
  std::string big(50, 'B');
  // Into an empty live file the chunk goes as it is: rotating an empty file keeps nothing.
  ASSERT_EQ(w->Write(big).value(), 50u);
  EXPECT_TRUE(backups().empty());
  // The live file already holds 50 bytes, over the limit, so even one more byte rotates it.
  ASSERT_EQ(w->Write("s").value(), 1u);
  EXPECT_THAT(backups(), ElementsAre("agent_42.log.20151113.1213"));
  now_ += std::chrono::minutes(1);
  // 1 + 50 is over 10, so "s" becomes the 12:14 backup and the big chunk goes unsplit into the new
  // file.
  ASSERT_EQ(w->Write(big).value(), 50u);
  EXPECT_EQ(read(path_), big);
  EXPECT_EQ(read(path_ + ".20151113.1213"), big);
  EXPECT_EQ(read(path_ + ".20151113.1214"), "s");
}

TEST_F(LogFile, ExactlyMaxSizeDoesNotRotate) {
  auto w = open({.MaxSize = 10, .MaxBackups = 0});
  ASSERT_TRUE(w->Write("12345").has_value());
  // 5 + 5 is exactly 10, and only a size above MaxSize rotates; the "!" below makes it 11.
  ASSERT_TRUE(w->Write("67890").has_value());
  EXPECT_TRUE(backups().empty());
  ASSERT_TRUE(w->Write("!").has_value());
  EXPECT_THAT(backups(), ElementsAre("agent_42.log.20151113.1213"));
}

TEST_F(LogFile, DeletedOrMovedLiveFileIsRecreated) {
  // A fixed umask makes the mode check below repeatable: 0640 loses no bits to 022, but a stricter
  // umask such as 077 would give 0600.
  mode_t old = umask(022);
  auto w = open({.MaxSize = 0, .MaxBackups = 0});
  ASSERT_TRUE(w->Write("one\n").has_value());
  ASSERT_EQ(unlink(path_.c_str()), 0);
  // The old descriptor still works after the unlink, so the writer must notice that the path no
  // longer leads to its file; otherwise the line would go to a file without a name.
  ASSERT_TRUE(w->Write("two\n").has_value());
  EXPECT_EQ(read(path_), "two\n");
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  ASSERT_EQ(rename(path_.c_str(), (dir_ + "/moved").c_str()), 0);
  ASSERT_TRUE(w->Write("three\n").has_value());
  EXPECT_EQ(read(path_), "three\n");
  EXPECT_EQ(read(dir_ + "/moved"), "two\n");

  // Moved away and replaced by someone else's file: the file at the path receives the lines.
  ASSERT_EQ(rename(path_.c_str(), (dir_ + "/moved2").c_str()), 0);
  touch("agent_42.log", "new\n");
  // The path exists but is a different file, so checking for existence alone is not enough. The
  // file is appended to, not truncated.
  ASSERT_TRUE(w->Write("four\n").has_value());
  EXPECT_EQ(read(path_), "new\nfour\n");
  EXPECT_EQ(read(dir_ + "/moved2"), "three\n");
  umask(old);
}

TEST_F(LogFile, CloseThenWriteReopensAndAppends) {
  touch("agent_42.log", "kept\n");
  auto w = open({});
  ASSERT_TRUE(w->Close().has_value());
  // A second Close must succeed as well.
  ASSERT_TRUE(w->Close().has_value());
  ASSERT_TRUE(w->Write("more\n").has_value());
  EXPECT_EQ(read(path_), "kept\nmore\n");
}

TEST_F(LogFile, FullDiskTakesBackAPartlyWrittenChunk) {
  if (::geteuid() != 0 || ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "needs root to mount a tmpfs";
  // Unmounts on every way out, including a failed ASSERT, and before TearDown removes the
  // directory. It is declared before the writer, so the writer is destroyed first; MNT_DETACH also
  // copes with files still open.
  struct Unmount {
    std::string dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{dir_};
  // Opened after the mount, so that the live file lies on the small file system.
  auto w = open({});
  ASSERT_TRUE(w);
  // Fill the file system, then free one page: a chunk larger than that is written in part.
  const std::string filler = dir_ + "/filler";
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
  const std::string block(4096, 'x');
  off_t size = 0;
  for (ssize_t n; (n = ::write(fd, block.data(), block.size())) > 0;) size += n;
  ASSERT_EQ(::ftruncate(fd, size - 4096), 0);
  ::close(fd);
  ASSERT_TRUE(w->Write("first line\n"));
  // The first line took 11 bytes of the one free 4096-byte page, so about 4085 of these 10001
  // bytes fit before the disk is full. They must be removed again, or the next line would follow a
  // torn one.
  auto r = w->Write(std::string(10000, 'y') + "\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "write " + path_ + ": No space left on device");
  EXPECT_EQ(read(path_), "first line\n");
  fs::remove(filler);
  ASSERT_TRUE(w->Write("next line\n"));
  EXPECT_EQ(read(path_), "first line\nnext line\n");
}

TEST_F(LogFile, OpenFailureIsReported) {
  auto w = New(dir_ + "/no/such/dir.log", {});
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().msg, "open " + dir_ + "/no/such/dir.log: No such file or directory");
  // A writer whose directory vanished reports the failure on write and does not crash.
  auto ok = open({});
  fs::remove_all(dir_);
  // The live file is gone and cannot be created again without its directory, so the write has to
  // return an error.
  EXPECT_FALSE(ok->Write("lost").has_value());
}

TEST_F(LogFile, ListingParsesAndSortsNewestFirst) {
  for (const char* b : {"20151112.0900", "20151113.1213.10", "20151113.1213.2", "20151113.1213",
                        "20151113.1213.99999999999999999999999", "20151113.1213.-1", "20151113.1213."}) {
    touch(std::string("agent_42.log.") + b);
  }
  auto list = listBackups(path_);
  std::vector<std::string> names;
  for (auto& b : list) names.push_back(backupName(path_, b).substr(dir_.size() + 1));
  // Indexes sort as numbers, so 10 comes before 2, and a name without index counts as the oldest
  // of its minute. The overflowing, negative and empty indexes are left out, so four of the seven
  // names remain.
  EXPECT_THAT(names, ElementsAre("agent_42.log.20151113.1213.10", "agent_42.log.20151113.1213.2",
                                 "agent_42.log.20151113.1213", "agent_42.log.20151112.0900"));
  EXPECT_EQ(list[0], (BackupInfo{"20151113.1213", 10}));
  EXPECT_EQ(backupName("/var/log/halvane/da-zurid-eduva_42.log", {"20151113.1213", 1}),
            "/var/log/halvane/da-zurid-eduva_42.log.20151113.1213.1");
}

TEST_F(LogFile, GlobCharactersInPathAreLiteral) {
  // Read as a glob pattern, this path would match abx.log and miss its own backup. Both cases list
  // one entry, so the timestamp check is what tells them apart.
  path_ = dir_ + "/a*[x].log";
  touch("a*[x].log.20151101.0000");
  touch("abx.log.20151102.0000");
  auto list = listBackups(path_);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ts, "20151101.0000");
}

}  // namespace
}  // namespace zurid::log::logfile
