/*
 * Checks that a lock on a base name in a directory admits one process at a time, using helper
 * processes as holders. Each test makes a fresh temporary root, starts a helper on a directory
 * below it and reads "locked" before going on. Closing the helper's input ends it normally, while
 * a kill or a failed lock ends it otherwise.
 */
#include "sys/process_lock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "sys/child_process.h"

namespace zurid::sys {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

class ProcessLockTest : public ::testing::Test {
 protected:
  // The umask is pinned because the 0755 directory check depends on it, and the helper inherits
  // it. dir_ is only named here, so the lock code has to create var, lock and halvane itself.
  void SetUp() override {
    ::umask(022);
    // mkdtemp replaces the X characters in place, so this must be a writable array.
    char tmpl[] = "/tmp/zurid-lock-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/var/lock/halvane";
  }
  void TearDown() override { fs::remove_all(root_); }

  std::unique_ptr<ChildProcess> lockHolder(const std::string& dir, bool child = false) {
    std::vector<std::string> args = {ZURID_SYS_HELPER, "lock", dir, kBase};
    if (child) args.push_back("child");
    return std::make_unique<ChildProcess>(args);
  }

  static constexpr const char* kBase = "da-zurid-eduva_42";
  std::string root_, dir_;
};

TEST_F(ProcessLockTest, SecondInstanceIsRefusedAndLeftoverFileDoesNotBlock) {
  auto first = lockHolder(dir_);
  // Reading this line also synchronises: the lock is held from here on, so the attempts below
  // really compete with it.
  ASSERT_EQ(first->ReadLine(), "locked");

  // The directory and its parents were created, the lock file is empty and read-only.
  struct stat st;
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((dir_ + "/" + kBase).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0400u);
  EXPECT_EQ(st.st_size, 0);

  // Another process on the same lock.
  auto r = LockProcess(dir_, kBase);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "Cannot lock file");

  // The helper takes the exiting path: the same conflict that came back as an error above now
  // gives status 1 and one line on stderr.
  auto second = lockHolder(dir_);
  int status = second->Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(second->Stderr(), "another instance appears to be running\n");

  // A supervisor child does not take the lock at all.
  auto child = lockHolder(dir_, true);
  EXPECT_EQ(child->ReadLine(), "locked");
  child->CloseStdin();
  EXPECT_EQ(child->Wait(), 0);

  first->CloseStdin();
  ASSERT_EQ(first->Wait(), 0);
  EXPECT_TRUE(fs::exists(dir_ + "/" + kBase)) << "the lock file stays after a normal exit";

  auto next = lockHolder(dir_);
  EXPECT_EQ(next->ReadLine(), "locked");
  next->CloseStdin();
  EXPECT_EQ(next->Wait(), 0);
}

TEST_F(ProcessLockTest, LockIsReleasedWhenTheHolderIsKilled) {
  auto first = lockHolder(dir_);
  ASSERT_EQ(first->ReadLine(), "locked");
  ::kill(first->Pid(), SIGKILL);
  // Reaping the killed holder first makes sure it is gone before the next one tries the lock.
  first->Wait();
  auto next = lockHolder(dir_);
  EXPECT_EQ(next->ReadLine(), "locked");
}

TEST_F(ProcessLockTest, OpenErrorIsReturned) {
  fs::create_directories(dir_ + "/" + kBase);  // a directory where the file should be
  auto r = LockProcess(dir_, kBase);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "open " + dir_ + "/" + kBase + ": is a directory");
}

TEST_F(ProcessLockTest, UncreatableDirectoryIsFatal) {
  // A regular file as parent makes mkdir fail for every user, root included. The message names
  // both the requested directory and the component that failed.
  std::ofstream(root_ + "/file") << "x";
  std::string dir = root_ + "/file/lock";
  auto p = lockHolder(dir);
  int status = p->Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::string err = p->Stderr();
  EXPECT_THAT(err, HasSubstr("FATAL"));
  EXPECT_THAT(err, HasSubstr("error creating locking directory (" + dir + "): mkdir " + root_ +
                             "/file: not a directory"));
}

}  // namespace
}  // namespace zurid::sys
