#pragma once
// Kill tests run this test program again as a child that performs one
// operation and is killed (SIGKILL) at a chosen point of it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace quorvel::database::testing {

// Runs only the test `test_name` in a child with the extra environment
// `vars` ("NAME=value" each), leaving out inherited variables that start with
// `prefix` and every GTEST_ one; the child's own report is dropped. True when
// the child died of SIGKILL; false when it exited with `not_reached`, which it
// gives when the operation ended before the kill point.
inline bool run_killed_child(const std::string& test_name, std::vector<std::string> vars, std::string_view prefix,
                             int not_reached) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (!std::string_view(*e).starts_with(prefix) && !std::string_view(*e).starts_with("GTEST_")) env.push_back(*e);
  for (std::string& s : vars) env.push_back(s.data());
  env.push_back(nullptr);
  std::string filter = "--gtest_filter=" + test_name;
  char* argv[] = {const_cast<char*>(self.c_str()), filter.data(), nullptr};
  posix_spawn_file_actions_t quiet;
  ::posix_spawn_file_actions_init(&quiet);
  ::posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawn(&pid, self.c_str(), &quiet, nullptr, argv, env.data()), 0);
  ::posix_spawn_file_actions_destroy(&quiet);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  if (WIFEXITED(status)) {
    EXPECT_EQ(WEXITSTATUS(status), not_reached) << "the child failed";
    return false;
  }
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  return true;
}

}  // namespace quorvel::database::testing
