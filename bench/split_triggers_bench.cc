// The statement splitter alone on CREATE TRIGGER statements, fed line by line
// as the shell's piped input feeds it (feed, then ends() for the completeness
// test): N triggers of three body statements each (CPU per trigger), and one
// trigger whose body holds MB megabytes of statements. Built by hand against
// two builds' libraries, run interleaved on one core, to compare them:
//   for b in build/dev OTHER/build; do
//     g++ -std=c++23 -O2 -I$SRC_OF_b/src bench/split_triggers_bench.cc -o /tmp/split_trig_$(basename $b) \
//       $b/src/libquorvel_sql_parser.a $b/src/libquorvel_sql_values.a $b/src/libquorvel_core.a -licuuc -lfmt
//   done
//   for i in 1 2 3; do taskset -c 2 /tmp/split_trig_dev 2000 40; taskset -c 2 /tmp/split_trig_build 2000 40; done
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sql/parser/tokenizer.h"

namespace {

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Feeds the lines; returns the statements that ended.
std::size_t feed(const std::vector<std::string>& lines) {
  quorvel::sql::StatementSplitter s;
  std::vector<quorvel::sql::StatementSpan> ended;
  std::size_t complete = 0;
  for (const std::string& line : lines) {
    s.feed(line, &ended);
    complete += s.ends().complete;
  }
  return ended.size() + complete * 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int triggers = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int mb = argc > 2 ? std::atoi(argv[2]) : 40;

  std::vector<std::string> lines;
  for (int i = 0; i < triggers; ++i) {
    lines.push_back("CREATE TRIGGER tr" + std::to_string(i) + " AFTER INSERT ON ev FOR EACH ROW BEGIN\n");
    lines.push_back("  INSERT INTO log SELECT NEW.id, 'a; END' AS case;\n");
    lines.push_back("  UPDATE log SET m = 'b' WHERE n = NEW.begin;\n");
    lines.push_back("  DELETE FROM log WHERE m = 'c';\n");
    lines.push_back("END;\n");
  }
  double t = cpu_seconds();
  std::size_t n = feed(lines);
  const double per_trigger = (cpu_seconds() - t) / triggers;
  std::printf("%d triggers: %.1f us CPU per trigger (%zu statements)\n", triggers, per_trigger * 1e6, n);

  lines.clear();
  lines.push_back("CREATE TRIGGER big AFTER INSERT ON ev FOR EACH ROW BEGIN\n");
  const std::string body = "  INSERT INTO log SELECT NEW.id, 'a; END' AS case;\n";
  for (std::size_t size = 0; size < static_cast<std::size_t>(mb) * 1000000; size += body.size()) lines.push_back(body);
  lines.push_back("END;\n");
  t = cpu_seconds();
  n = feed(lines);
  std::printf("one trigger of a %d MB body: %.2f s CPU (%zu statements)\n", mb, cpu_seconds() - t, n);
}
