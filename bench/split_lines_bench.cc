// The statement splitter alone on N MB of comment lines, fed line by line as
// the shell's piped input feeds it (feed, then ends() for the completeness
// test). Built by hand against two builds' libraries, run interleaved on one
// core, to compare them:
//   for b in build/dev OTHER/build; do
//     g++ -std=c++23 -O2 -I$SRC_OF_b/src bench/split_lines_bench.cc -o /tmp/split_$(basename $b) \
//       $b/src/libquorvel_sql_parser.a $b/src/libquorvel_sql_values.a $b/src/libquorvel_core.a -licuuc -lfmt
//   done
//   for i in 1 2 3; do taskset -c 2 /tmp/split_dev 200; taskset -c 2 /tmp/split_build 200; done
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sql/parser/tokenizer.h"
int main(int argc, char** argv) {
  const int mb = argc > 1 ? std::atoi(argv[1]) : 200;
  std::string line = "-- " + std::string(76, 'x') + "\n";
  const std::size_t lines = static_cast<std::size_t>(mb) * 1000000 / line.size();
  quorvel::sql::StatementSplitter s;
  std::vector<quorvel::sql::StatementSpan> ended;
  std::size_t complete = 0;
  auto t = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < lines; ++i) {
    s.feed(line, &ended);
    complete += s.ends().complete;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  std::printf("%.3f s (%zu)\n", secs, complete);
}
