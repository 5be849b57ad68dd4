/*
 * Checks how WriteStream copies a descriptor's lines into the log: line ends, prefix, level
 * filter, overlong lines and read errors. Two helpers feed it through a pipe or a temporary file,
 * join its thread and return what ScopedCapture caught, without the date. The capture has to exist
 * before the copy starts, and the join has to come before the lines are read.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "log/log.h"

namespace zurid::log {
namespace {

using ::testing::ElementsAre;

// Copies `input` through WriteStream and returns the captured messages (date prefix cut).
std::vector<std::string> copyThroughPipe(int current, int level, const std::string& prefix,
                                         const std::string& input) {
  ScopedCapture cap(current);
  SetPid(77);
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  std::jthread copier = WriteStream(level, fds[0], prefix);
  EXPECT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  // Closing the write end gives the copier its end of file; otherwise the join below would wait
  // forever. The read end stays open until the thread is done with it.
  close(fds[1]);
  copier.join();
  close(fds[0]);
  SetPid(0);
  std::vector<std::string> out;
  for (auto& l : cap.Lines()) out.push_back(l.substr(std::string("YYYY/MM/DD HH:MM:SS ").size()));
  return out;
}

// Same, from a regular file (large inputs, no writer thread needed).
std::vector<std::string> copyThroughFile(const std::string& input) {
  char path[] = "/tmp/zurid-stream-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  // The write left the offset at the end, where the copier would find nothing to read.
  lseek(fd, 0, SEEK_SET);
  unlink(path);
  ScopedCapture cap(WARN);
  WriteStream(WARN, fd, "err").join();
  close(fd);
  std::vector<std::string> out;
  for (auto& l : cap.Lines()) out.push_back(l.substr(20));
  return out;
}

TEST(LogStream, CopiesLinesWithPrefixAndStripsLineEnds) {
  EXPECT_THAT(copyThroughPipe(INFO, WARN, "stdout", "first\r\nsecond\n\nlast without newline"),
              ElementsAre("[WARN] pid[77] stdout  first", "[WARN] pid[77] stdout  second",
                          "[WARN] pid[77] stdout  ", "[WARN] pid[77] stdout  last without newline"));
  EXPECT_THAT(copyThroughPipe(WARN, WARN, "", "a\nb\n"), ElementsAre("[WARN] a", "[WARN] b"));
  EXPECT_TRUE(copyThroughPipe(WARN, INFO, "x", "filtered\n").empty());
}

TEST(LogStream, OverlongLineIsAnErrorAndCopyingGoesOn) {
  std::string input = std::string(70000, 'a') + "\nok\n";
  EXPECT_THAT(copyThroughFile(input),
              ElementsAre("[ERROR] error in log stream scanner: token too long", "[WARN] err  ok"));
}

TEST(LogStream, SixErrorsInARowEndTheCopy) {
  const std::string longLine = std::string(65536, 'z') + "\n";
  // A good line between errors resets the count.
  std::string input;
  for (int i = 0; i < 5; ++i) input += longLine;
  input += "good\n";
  // The good line has reset the count, so five of these log plain errors and the sixth gives up,
  // before the last line is reached.
  for (int i = 0; i < 6; ++i) input += longLine;
  input += "never copied\n";
  auto lines = copyThroughFile(input);
  const std::string err = "[ERROR] error in log stream scanner: token too long";
  EXPECT_THAT(lines, ElementsAre(err, err, err, err, err, "[WARN] err  good", err, err, err, err, err,
                                 "[ERROR] too many errors reading stream: token too long"));
}

TEST(LogStream, ReadErrorsAreCountedToo) {
  int fd = open("/tmp", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  ScopedCapture cap(WARN);
  WriteStream(WARN, fd, "p").join();  // read(2) on a directory fails every time
  close(fd);
  // No good line comes between to reset the count: five errors are logged singly and the sixth
  // ends the copy, six messages in all.
  EXPECT_EQ(cap.Count("[ERROR] error in log stream scanner: read: Is a directory"), 5u);
  EXPECT_EQ(cap.Count("[ERROR] too many errors reading stream: read: Is a directory"), 1u);
  EXPECT_EQ(cap.Lines().size(), 6u);
}

}  // namespace
}  // namespace zurid::log
