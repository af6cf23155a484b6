// The child runner: arguments as words, the environment merge, one pipe for both streams read
// before waiting, launch failures and undecodable output as values.

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <chrono>
#include <cstdlib>

#include "app/tests/app_test_support.hpp"
#include "command.hpp"

namespace quillo {
namespace {

const QString sh = QStringLiteral("/bin/sh");

// Runs `script` through /bin/sh -c, so shell syntax in the test's own script is interpreted, while
// `command` itself starts the program with its words as given. The optional map is passed on
// unchanged: nullopt means the child gets the application's environment as it is.
CommandResult shell(const QString& script, const std::optional<QHash<QString, QString>>& environment = std::nullopt) {
  return command(sh, {QStringLiteral("-c"), script}, environment);
}

// printf reuses its format for every remaining argument, so each word comes back in its own
// brackets. The space, `$HOME`, `*` and the quotes arrive literally, which shows no shell expanded
// them. The empty QString still yields "[]", so an empty argument is passed on rather than
// dropped.
TEST(Command, PassesArgumentsAsSeparateWordsWithoutAShell) {
  const CommandResult result = command(QStringLiteral("/usr/bin/printf"),
                                       {QStringLiteral("[%s]"), QStringLiteral("a b"), QStringLiteral("$HOME"),
                                        QStringLiteral("*"), QStringLiteral("'q'"), QString(), QStringLiteral("é")});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.output, QStringLiteral("[a b][$HOME][*]['q'][][é]"));
}

// The variables are set in the test process itself so the child inherits them, and they are
// removed at the end. `${EXTRA-unset}` prints "unset" only when EXTRA is absent, not when it is
// empty, so the three cases can be told apart.
TEST(Command, MergesGivenVariablesOverTheApplicationsEnvironment) {
  ::setenv("QUILLO_URL", "https://app.example", 1);
  ::setenv("QUILLO_PRINT_TOKEN", "inherited-key", 1);
  const QString script = QStringLiteral("printf '%s|%s|%s' \"$QUILLO_URL\" \"$QUILLO_PRINT_TOKEN\" \"${EXTRA-unset}\"");

  // A given value wins over the inherited one; variables the map does not mention stay.
  EXPECT_EQ(shell(script, QHash<QString, QString>{{QStringLiteral("QUILLO_URL"), QStringLiteral("https://child.example")},
                                                  {QStringLiteral("EXTRA"), QStringLiteral("a=b c")}})
                .output,
            QStringLiteral("https://child.example|inherited-key|a=b c"));
  // An empty map and no map both leave the environment as it is.
  EXPECT_EQ(shell(script, QHash<QString, QString>{}).output, QStringLiteral("https://app.example|inherited-key|unset"));
  EXPECT_EQ(shell(script).output, QStringLiteral("https://app.example|inherited-key|unset"));
  ::unsetenv("QUILLO_URL");
  ::unsetenv("QUILLO_PRINT_TOKEN");
}

// "two" goes to standard error, yet it lands between "one" and "three". That only happens because
// both streams share one pipe. Exit 3 shows the status passes through alongside the output.
TEST(Command, CollectsBothStreamsInTheOrderWritten) {
  const CommandResult interleaved = shell(QStringLiteral("echo one; echo two >&2; echo three; exit 3"));
  EXPECT_EQ(interleaved.exitStatus, 3);
  EXPECT_EQ(interleaved.output, QStringLiteral("one\ntwo\nthree\n"));

  // A child that writes only to standard error still has its text collected as the output.
  const CommandResult errorOnly = shell(QStringLiteral("echo 'Quillo: Set QUILLO_PRINT_TOKEN' >&2; exit 1"));
  EXPECT_EQ(errorOnly.exitStatus, 1);
  EXPECT_EQ(errorOnly.output, QStringLiteral("Quillo: Set QUILLO_PRINT_TOKEN\n"));
}

// If the runner waited for the child before reading, the child would block once the pipe filled
// and never exit. The size check, 1048576 + 65536 = 1114112 characters, shows nothing was lost.
// The trailing run of 'b' shows standard error came after standard output.
TEST(Command, ReadsOutputLargerThanAPipeBeforeWaiting) {
  // 1 MiB on standard output and 64 KiB more on standard error, far beyond a pipe's buffer.
  const CommandResult result =
      shell(QStringLiteral("head -c 1048576 /dev/zero | tr '\\0' a; head -c 65536 /dev/zero | tr '\\0' b >&2"));
  EXPECT_EQ(result.exitStatus, 0);
  ASSERT_EQ(result.output.size(), 1048576 + 65536);
  EXPECT_EQ(result.output.count(QLatin1Char('a')), 1048576);
  EXPECT_TRUE(result.output.endsWith(QString(65536, QLatin1Char('b'))));
}

TEST(Command, ReportsALaunchFailureAsStatusOneWithItsReason) {
  test::TempDir folder;
  test::write_file(folder / "not-executable", "#!/bin/sh\necho ran\n");
  // Three launch failures: a path that does not exist, a file written without the execute bit, and
  // a folder. The reason names the program by the last part of its path. For the folder, only the
  // prefix is pinned.
  struct Case {
    QString path;
    QString reason;
  } cases[] = {
      {QString::fromStdString(folder / "quillo-print"), QStringLiteral("Could not run quillo-print: No such file or directory")},
      {QString::fromStdString(folder / "not-executable"), QStringLiteral("Could not run not-executable: Permission denied")},
      {QString::fromStdString(folder.path()), QStringLiteral("Could not run ")},
  };
  for (const Case& c : cases) {
    const CommandResult result = command(c.path, {QStringLiteral("download")});
    EXPECT_EQ(result.exitStatus, 1) << c.path.toStdString();
    EXPECT_TRUE(result.output.startsWith(c.reason)) << result.output.toStdString();
  }
}

// Bytes 0377 and 0376 cannot occur in UTF-8, so the whole output is dropped, "Ready " included,
// rather than partly decoded. Exit status 4 still comes through.
TEST(Command, DropsOutputThatIsNotUtf8AndKeepsTheStatus) {
  const CommandResult invalid = shell(QStringLiteral("printf 'Ready \\377\\376'; exit 4"));
  EXPECT_EQ(invalid.exitStatus, 4);
  EXPECT_TRUE(invalid.output.isEmpty());

  const CommandResult valid = shell(QStringLiteral("printf 'TRMNL X \\303\\227 \\360\\237\\223\\260'"));
  EXPECT_EQ(valid.output, QStringLiteral("TRMNL X × 📰"));
}

// `kill -KILL $$` ends the shell itself. The status follows the shell convention of 128 plus the
// signal number: 128 + 9 = 137. What was written before the signal is kept.
TEST(Command, ReportsAChildEndedByASignal) {
  const CommandResult result = shell(QStringLiteral("echo before; kill -KILL $$"));
  EXPECT_EQ(result.exitStatus, 128 + 9);
  EXPECT_EQ(result.output, QStringLiteral("before\n"));
}

TEST(Command, AChildThatNeverEndsIsStoppedAtTheTimeLimit) {
  using namespace std::chrono_literals;
  struct Case {
    const char* script;
    int exitStatus;
  } cases[] = {
      // Ends on SIGTERM; the sleeping grandchild that keeps the pipe open is not waited for.
      {"echo started; sleep 60; echo never", 128 + 15},
      // Ignores SIGTERM: SIGKILL after the grace.
      {"trap '' TERM; echo started; while :; do sleep 1; done", 128 + 9},
  };
  // Each case runs with a 500 ms limit. In the first case, sh dies on SIGTERM (128 + 15 = 143),
  // but its `sleep 60` child still holds the pipe open. Reading to end of file would therefore
  // take about a minute, and the 10000 ms bound shows the runner does not wait for it. In the
  // second case, the shell ignores TERM, so only SIGKILL ends it (137). Output produced before the
  // stop is kept in both cases.
  for (const Case& c : cases) {
    QElapsedTimer took;
    took.start();
    const CommandResult result = command(sh, {QStringLiteral("-c"), QString::fromLatin1(c.script)}, std::nullopt, 500ms);
    EXPECT_TRUE(result.timedOut) << c.script;
    EXPECT_EQ(result.exitStatus, c.exitStatus) << c.script;
    EXPECT_EQ(result.output, QStringLiteral("started\n")) << c.script;
    EXPECT_LT(took.elapsed(), 10000) << c.script;
  }
  // Within the limit nothing changes.
  const CommandResult quick = command(sh, {QStringLiteral("-c"), QStringLiteral("echo done")}, std::nullopt, 5000ms);
  EXPECT_FALSE(quick.timedOut);
  EXPECT_EQ(quick.exitStatus, 0);
  EXPECT_EQ(quick.output, QStringLiteral("done\n"));
}

}  // namespace
}  // namespace quillo
