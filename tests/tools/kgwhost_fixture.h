// kgwhost_fixture.h: kgwhost run as a program by the tests of tests/tools, the way an
// operator runs it: through the shell with its exit status and both outputs captured
// (RunKgwhost), or started with its standard output on a descriptor of the test's choosing
// and waited for within a bound (SpawnKgwhost, WaitFor).  Each test keeps its own folder,
// its own environment to clear and its own peers; what it runs goes through here.
#ifndef KGW_TESTS_TOOLS_KGWHOST_FIXTURE_H
#define KGW_TESTS_TOOLS_KGWHOST_FIXTURE_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "integration/peers.h"

extern char **environ;

namespace kgw::test {

// What a run left: its exit status (-1 when it did not exit by itself) and what it wrote
// to standard output and to standard error.
struct Ran {
  int status = -1;
  std::string out, err;
};

// The kgwhost of this build.
inline std::string Program() { return std::string(KGW_BIN_DIR) + "/kgwhost"; }

// arg as one word of the shell, whatever it holds.
inline std::string Quote(const std::string &arg) {
  std::string q = "'";
  for (char c : arg) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

inline bool Has(const std::string &text, const std::string &what) {
  return text.find(what) != std::string::npos;
}

// Runs "prefix kgwhost words" through the shell, words already quoted for it, with its
// outputs in run.out and run.err of folder.  The prefix holds environment assignments, or
// a command and a pipe that feed standard input; without a pipe at its end standard input
// is /dev/null.
inline Ran RunKgwhostWords(const std::string &folder, const std::string &words,
                           const std::string &prefix = "") {
  const std::string out = folder + "/run.out", err = folder + "/run.err";
  std::string cmd = prefix + " " + Program() + " " + words + " >" + out + " 2>" + err;
  if (prefix.empty() || prefix.back() != '|') cmd += " </dev/null";
  Ran r;
  const int raw = std::system(cmd.c_str());
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  return r;
}

// The same with each argument quoted.
inline Ran RunKgwhost(const std::string &folder, const std::vector<std::string> &args,
                      const std::string &prefix = "") {
  std::string words;
  for (const std::string &a : args) words += " " + Quote(a);
  return RunKgwhostWords(folder, words, prefix);
}

// Starts kgwhost with the arguments, standard output on outFd, standard error written to
// the file errPath and standard input from /dev/null; -1 when it could not be started.
inline pid_t SpawnKgwhost(const std::vector<std::string> &args, int outFd,
                          const std::string &errPath) {
  std::vector<std::string> all = {Program()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (auto &a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The wait status of pid, or -1 when it has not ended within `bound` (it is then killed and
// reaped).
inline int WaitFor(pid_t pid, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

}  // namespace kgw::test

#endif  // KGW_TESTS_TOOLS_KGWHOST_FIXTURE_H
