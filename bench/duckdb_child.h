// A DuckDB peer for the C++ benchmarks. Its C library is not packaged on
// these machines, so it runs through its Python package in a child process:
// the interpreter is QUORVEL_DUCKDB_PYTHON (default build/venv-bench/bin/python,
// from the checkout's root) and its thread count QUORVEL_DUCKDB_THREADS (the
// caller's default otherwise). The child builds the same rows by the same
// formulas and prints one line "label seconds" per figure.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace quorvel::bench {

struct DuckdbRun {
  std::map<std::string, double> seconds;  // by label
  std::string threads;
  std::string error;  // empty when the child ran and exited cleanly
};

inline std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs `script` as `python -c script <threads> <args...>`.
inline DuckdbRun run_duckdb_child(const char* script, const std::vector<std::string>& args,
                                  const std::string& default_threads) {
  DuckdbRun run;
  const char* py_env = std::getenv("QUORVEL_DUCKDB_PYTHON");
  const std::string python = py_env ? py_env : "build/venv-bench/bin/python";
  const char* threads_env = std::getenv("QUORVEL_DUCKDB_THREADS");
  run.threads = threads_env ? threads_env : default_threads;
  if (!std::filesystem::exists(python)) {
    run.error = "DuckDB peer skipped: no interpreter at " + python;
    return run;
  }
  std::string cmd = shell_quote(python) + " -c " + shell_quote(script) + " " + shell_quote(run.threads);
  for (const auto& a : args) cmd += " " + shell_quote(a);
  FILE* child = ::popen(cmd.c_str(), "r");
  if (child == nullptr) {
    run.error = "DuckDB peer skipped: could not start the interpreter";
    return run;
  }
  // Lines other than the figures are passed over.
  char line[512], label[64];
  double secs = 0;
  while (std::fgets(line, sizeof line, child) != nullptr) {
    if (std::sscanf(line, "%63s %lf", label, &secs) == 2) run.seconds[label] = secs;
  }
  if (::pclose(child) != 0) run.error = "DuckDB peer failed (is duckdb installed in that interpreter?)";
  return run;
}

}  // namespace quorvel::bench
