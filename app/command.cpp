#include "command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <QFile>
#include <QFileInfo>

#include "common/utf8.hpp"

extern char** environ;

namespace quillo {

namespace {

CommandResult launchFailure(const QString& executable, int error) {
  return {1,
          QStringLiteral("Could not run %1: %2")
              .arg(QFileInfo(executable).fileName(), QString::fromLocal8Bit(std::strerror(error))),
          false, true};
}

// The application's environment with every given variable set over it.
std::vector<std::string> mergedEnvironment(const QHash<QString, QString>& changes) {
  std::vector<std::string> merged;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view variable(*entry);
    const auto equals = variable.find('=');
    const QString name = QString::fromLocal8Bit(variable.substr(0, equals).data(),
                                                static_cast<qsizetype>(variable.substr(0, equals).size()));
    if (!changes.contains(name)) merged.emplace_back(variable);
  }
  for (auto it = changes.cbegin(); it != changes.cend(); ++it)
    merged.push_back((it.key() + QLatin1Char('=') + it.value()).toStdString());
  return merged;
}

}  // namespace

CommandResult command(const QString& executable, const QStringList& arguments,
                      const std::optional<QHash<QString, QString>>& environment,
                      std::optional<std::chrono::milliseconds> limit) {
  const std::string path = QFile::encodeName(executable).toStdString();
  std::vector<std::string> words{path};
  for (const QString& argument : arguments) words.push_back(argument.toStdString());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  std::vector<std::string> variables;
  std::vector<char*> envp;
  if (environment) {
    variables = mergedEnvironment(*environment);
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
  }

  // One pipe for both streams. Both ends close on exec, so that children started at the same
  // time on other threads never hold this pipe's write end open.
  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) return launchFailure(executable, errno);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDERR_FILENO);

  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(),
                                  environment ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeEnds[1]);
  if (spawned != 0) {
    close(pipeEnds[0]);
    return launchFailure(executable, spawned);
  }

  // Read to the end before waiting, so a child with much output never blocks on a full pipe.
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  bool stopped = false;        // SIGTERM was sent at the time limit
  bool reaped = false;         // the child has been waited for
  int waitStatus = 0;
  Clock::time_point killAt{};  // SIGKILL when the child is still there by then
  std::string bytes;
  char buffer[65536];
  for (;;) {
    int timeout = -1;
    if (limit) {
      const auto now = Clock::now();
      if (!stopped && now >= start + *limit) {
        kill(pid, SIGTERM);
        stopped = true;
        killAt = now + std::min<std::chrono::milliseconds>(*limit, std::chrono::seconds(30));
      }
      if (stopped) {
        // Once the child is gone, descendants that kept the pipe open are not waited for.
        const pid_t done = waitpid(pid, &waitStatus, WNOHANG);
        if (done == pid) {
          reaped = true;
          break;
        }
        if (now >= killAt) {
          kill(pid, SIGKILL);
          killAt = Clock::time_point::max();
        }
        timeout = 100;
      } else {
        timeout = static_cast<int>(
            std::chrono::ceil<std::chrono::milliseconds>(start + *limit - now).count());
      }
    }
    pollfd ready{pipeEnds[0], POLLIN, 0};
    const int polled = poll(&ready, 1, timeout);
    if (polled < 0 && errno != EINTR) break;
    if (polled <= 0) continue;
    const ssize_t count = read(pipeEnds[0], buffer, sizeof buffer);
    if (count > 0) {
      bytes.append(buffer, static_cast<std::size_t>(count));
    } else if (count == 0 || errno != EINTR) {
      break;
    }
  }
  close(pipeEnds[0]);

  while (!reaped && waitpid(pid, &waitStatus, 0) < 0 && errno == EINTR) {
  }
  CommandResult result;
  if (WIFEXITED(waitStatus))
    result.exitStatus = WEXITSTATUS(waitStatus);
  else if (WIFSIGNALED(waitStatus))
    result.exitStatus = 128 + WTERMSIG(waitStatus);
  else
    result.exitStatus = 1;
  result.timedOut = stopped;
  if (is_valid_utf8(bytes)) result.output = QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
  return result;
}

}  // namespace quillo
