#pragma once
// Forks up to `forks` children one after another, each running `in_child`
// and exiting; stops at the first that does not exit 0 within `limit`
// (killed then) and returns how many exited 0 before it: `forks` when all
// did. Meant to be run while another thread of the test keeps taking a
// process-wide lock: a lock that thread held at a fork, and that nothing
// let go in the child, leaves that child waiting for good.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace quorvel::testing {

template <class F>
int children_that_exit(int forks, F in_child, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  for (int i = 0; i < forks; ++i) {
    const pid_t pid = ::fork();
    if (pid < 0) return i;
    if (pid == 0) {
      in_child();
      ::_exit(0);
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    pid_t done = 0;
    while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (done == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return i;
    }
    if (done != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return i;
  }
  return forks;
}

}  // namespace quorvel::testing
