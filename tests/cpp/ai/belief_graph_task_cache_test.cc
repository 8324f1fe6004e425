// tasks() keeps the decoded tasks of a region between reads: whatever
// changes the stored tasks between two reads, by this graph or behind its
// back, shows in the second read, and an erased task is never served.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>

#include "ai/graph_state.h"
#include "graph_fixture.h"
#include "mem/erase/evict.h"
#include "mem/erase/forget.h"
#include "mem/erase/region_drop.h"
#include "mem/write/payload_update.h"

namespace quorvel::ai::testing {
namespace {

using Seen = std::vector<std::pair<std::string, TaskStatus>>;

// Reduces tasks to description and status, because ids differ between runs and the expected lists
// are fixed in advance. A failed read is recorded as a test failure and gives an empty list.
Seen seen(const GraphResult<std::vector<TaskEntry>>& tasks) {
  EXPECT_TRUE(tasks) << error_text(tasks);
  Seen out;
  if (tasks)
    for (const TaskEntry& t : *tasks) out.emplace_back(t.task.description, t.task.status);
  return out;
}

struct Ids {
  AtomId goal = 0, a = 0, b = 0;
};

// Declared early because Change refers to the fixture in the type of its function, while the
// fixture in turn returns a list of Change.
class TaskCache;

// One way to alter the stored tasks, with the tasks a read must show afterwards. Each starts from
// the pending tasks a and b.
struct Change {
  const char* name;
  std::function<void(TaskCache&, const std::string& region, const Ids&)> apply;
  Seen after;
};

// The parameter is a region name and an index into changes(). The index keeps the parameter
// simple, and the list is built on first use.
class TaskCache : public GraphDb, public ::testing::WithParamInterface<std::tuple<const char*, int>> {
 protected:
  std::string region() const { return std::get<0>(GetParam()); }
  static const std::vector<Change>& changes();
};

// As a member of the fixture, this function gives its lambdas the same access to engine_ and
// expire as the tests have. A failed ASSERT inside a lambda leaves only that lambda, so the test
// goes on to its own checks.
const std::vector<Change>& TaskCache::changes() {
  using S = TaskStatus;
  static const std::vector<Change> all = {
      {"status set by another graph object",
       [](TaskCache& db, const std::string& r, const Ids& ids) {
         // Goes through a second graph object, so the first one has no call of its own from which
         // to learn of the change.
         ASSERT_TRUE(BeliefGraph(db.engine_, r).set_task_status(ids.b, S::Done));
       },
       {{"a", S::Pending}, {"b", S::Done}}},
      {"payload rewritten outside the graph",
       [](TaskCache& db, const std::string& r, const Ids& ids) {
         // Writes the payload below the graph layer, where no BeliefGraph method takes part.
         ASSERT_TRUE(mem::update_atom_payload(
             *db.engine_, r, ids.a,
             json(R"({"description":"a","status":"failed","attempts":2,"last_error":"boom"})")));
       },
       {{"a", S::Failed}, {"b", S::Pending}}},
      {"task added", [](TaskCache& db, const std::string& r,
                        const Ids& ids) { ASSERT_TRUE(BeliefGraph(db.engine_, r).add_task(make_task("c"), {}, ids.goal)); },
       {{"a", S::Pending}, {"b", S::Pending}, {"c", S::Pending}}},
      {"forgotten",
       [](TaskCache& db, const std::string& r, const Ids& ids) {
         const std::int64_t gone[] = {ids.a};
         ASSERT_TRUE(mem::forget(*db.engine_, r, gone, true));
       },
       {{"b", S::Pending}}},
      {"evicted",
       [](TaskCache& db, const std::string& r, const Ids&) {
         // Evicts by payload content and must remove exactly one atom; an error becomes 0 through
         // value_or and fails the check as well.
         ASSERT_EQ(mem::evict(*db.engine_, r, mem::EvictPredicateMatch{json(R"({"description":"b"})")}).value_or(0), 1u);
       },
       {{"a", S::Pending}}},
      {"expired", [](TaskCache& db, const std::string& r, const Ids& ids) { db.expire(r, ids.b); },
       {{"a", S::Pending}}},
      {"region dropped and made again",
       [](TaskCache& db, const std::string& r, const Ids&) {
         // The new region has the same name as the old one, so tasks kept by name alone would
         // bring a and b back.
         ASSERT_TRUE(mem::drop_region(*db.engine_, r));
         ASSERT_TRUE(r == "sealed" ? db.engine_->create_encrypted_region(r, mem::testing::mock())
                                   : db.engine_->create_region(r, mem::testing::mock()));
         const BeliefGraph g(db.engine_, r);
         const AtomId goal = g.add_goal(make_goal("again")).value();
         ASSERT_TRUE(g.add_task(make_task("z", S::InProgress), {}, goal));
       },
       {{"z", S::InProgress}}},
  };
  return all;
}

TEST_P(TaskCache, ASecondReadShowsEveryChange) {
  const Change& change = changes()[static_cast<std::size_t>(std::get<1>(GetParam()))];
  SCOPED_TRACE(change.name);
  const BeliefGraph g = graph(region());
  Ids ids;
  ids.goal = g.add_goal(make_goal("g")).value();
  ids.a = g.add_task(make_task("a"), {}, ids.goal).value();
  ids.b = g.add_task(make_task("b"), {}, ids.goal).value();
  // Both reads are needed before the change: the first fills the cache, and the second shows that
  // a repeated read gives the same tasks.
  ASSERT_EQ(seen(g.tasks()), (Seen{{"a", TaskStatus::Pending}, {"b", TaskStatus::Pending}}));
  ASSERT_EQ(seen(g.tasks()), (Seen{{"a", TaskStatus::Pending}, {"b", TaskStatus::Pending}}));

  change.apply(*this, region(), ids);
  EXPECT_EQ(seen(g.tasks()), change.after);
  // No task in any of these lists has a dependency, so the ready tasks are exactly the pending
  // ones: three after a task is added, none after the region is made again with z in progress.
  EXPECT_EQ(seen(g.next_unblocked_tasks()).size(),
            static_cast<std::size_t>(std::count_if(change.after.begin(), change.after.end(),
                                                   [](const auto& t) { return t.second == TaskStatus::Pending; })));
  // A graph made afresh over the region reads the same.
  EXPECT_EQ(seen(graph(region()).tasks()), change.after);
}

// Range(0, 7) yields 0 to 6, one for each entry of changes(), which makes 14 tests over the two
// regions. The upper bound must follow the length of the list: too low skips entries, too high
// reads past its end.
INSTANTIATE_TEST_SUITE_P(Regions, TaskCache, ::testing::Combine(::testing::Values("plain", "sealed"),
                                                                ::testing::Range(0, 7)));

// A read that fails leaves nothing behind for the next one: a malformed task
// fails every read until it is mended, then the tasks read whole again.
TEST_F(GraphDb, AFailedTaskReadIsNotServedFromTheCache) {
  const BeliefGraph g = graph("sealed");
  const AtomId goal = g.add_goal(make_goal("g")).value();
  const AtomId a = g.add_task(make_task("a"), {}, goal).value();
  // Fills the cache with the sound version of the task, which the reads after the rewrite must not
  // return.
  ASSERT_TRUE(g.tasks());
  ASSERT_TRUE(mem::update_atom_payload(*engine_, "sealed", a, json(R"({"description":"a","status":"Done"})")));
  EXPECT_EQ(error_text(g.tasks()), "malformed task payload: unknown status 'Done'");
  // Asked twice because the first failing read could itself have left something for the second one
  // to serve.
  EXPECT_EQ(error_text(g.tasks()), "malformed task payload: unknown status 'Done'");
  // update_task writes a whole new task without decoding the old payload, so it can mend an atom
  // that set_task_status would refuse.
  ASSERT_TRUE(g.update_task(a, make_task("a", TaskStatus::Done)));
  EXPECT_EQ(seen(g.tasks()), (Seen{{"a", TaskStatus::Done}}));
}

// A decoded task leaves the cache the moment its key is destroyed, not at
// the next read; a region drop empties it.
TEST_F(GraphDb, ErasedTasksLeaveTheCacheWhenTheirKeysGo) {
  const BeliefGraph g = graph("sealed");
  const AtomId goal = g.add_goal(make_goal("g")).value();
  const AtomId a = g.add_task(make_task("a"), {}, goal).value();
  const AtomId b = g.add_task(make_task("b"), {}, goal).value();
  ASSERT_TRUE(g.tasks());
  // The state is fetched once and kept, so the cache can still be looked at after the region has
  // been dropped.
  const auto state = region_state(*engine_, "sealed");
  // Looks into the cache directly, under its mutex, because calling tasks() would bring the cache
  // up to date and hide a task left behind. The ids are sorted so the cache's own order does not
  // matter.
  auto cached = [&] {
    std::lock_guard lock(state->tasks_mutex);
    std::vector<AtomId> ids;
    for (const auto& [id, task] : state->task_cache) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  ASSERT_EQ(cached(), (std::vector<AtomId>{a, b}));
  const std::int64_t gone[] = {a};
  ASSERT_TRUE(mem::forget(*engine_, "sealed", gone, true));
  // No read happens between the forget and this check, so a can only have been removed by the
  // erasure itself.
  EXPECT_EQ(cached(), (std::vector<AtomId>{b}));
  ASSERT_TRUE(mem::drop_region(*engine_, "sealed"));
  EXPECT_TRUE(cached().empty());
}

}  // namespace
}  // namespace quorvel::ai::testing
