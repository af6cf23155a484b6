/*
 * Tests with_priority, which prefixes each line of a message with the priority number in angle
 * brackets, and names_stream, which matches a "device:inode" text against the file behind a
 * descriptor.
 */
#include "journal.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace quillo::journal {
namespace {

TEST(Journal, EveryLineGetsThePriorityPrefix) {
  EXPECT_EQ(with_priority(Priority::err, "Quillo: failed"), "<3>Quillo: failed");
  // Every line after a newline gets the prefix too; an empty message still gets one.
  EXPECT_EQ(with_priority(Priority::warning, "first\nsecond"), "<4>first\n<4>second");
  EXPECT_EQ(with_priority(Priority::notice, ""), "<5>");
  EXPECT_EQ(with_priority(Priority::info, "Ready"), "<6>Ready");
}

TEST(Journal, TheVariableMustNameTheOpenStream) {
  char name[] = "/tmp/quillo-journal-XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  const std::string dev = std::to_string(st.st_dev);
  const std::string ino = std::to_string(st.st_ino);
  // Only the exact decimal "dev:ino" form matches: extra characters, signs, swapped or missing
  // parts and an empty string are refused.
  EXPECT_TRUE(names_stream(dev + ":" + ino, fd));
  for (const std::string& other : {dev + ":" + std::to_string(st.st_ino + 1), ino + ":" + dev + "0", dev,
                                   dev + ":", ":" + ino, dev + ":" + ino + "x", dev + ":-" + ino, std::string()}) {
    EXPECT_FALSE(names_stream(other, fd)) << other;
  }
  ::close(fd);
  ::unlink(name);
  // Once closed, the descriptor has no file to compare, so even the right text fails.
  EXPECT_FALSE(names_stream(dev + ":" + ino, fd)) << "a closed descriptor is no stream";
}

}  // namespace
}  // namespace quillo::journal
