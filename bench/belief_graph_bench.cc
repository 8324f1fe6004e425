// The belief graph's many-record queries over a plaintext region on a
// database file, beside SQLite holding the same atoms and edges in two
// indexed tables (atoms by id and by kind; edges by source and by
// destination) read the same way (the same statements per task, the same
// payload decoding and chain rules), in the same run. The graph: one goal,
// 10,000 tasks in dependency chains of 10 (the first half of each chain
// done), one evidence atom per task, 100,000 audit records chained by hash
// whose actions are the tasks, 100,000 scored candidates. Timed:
// next_unblocked_tasks, evidence_for_goal, load_and_verify_chain and
// top_scored over the candidates (k = 100). Reported: calls per second of
// each and the ratio to the peer (target: at least 0.5).
// QUORVEL_GRAPH_SCALE divides every size (default 1).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_temp_dir.h"
#include "ai/belief_graph.h"
#include "ai/json_fields.h"
#include "database/builder.h"
#include "database/database.h"
#include "mem/core/embedder.h"
#include "mem/core/engine.h"
#include "mem/write/remember.h"
#include "mem/core/statement.h"
#include "sql/engine/engine.h"
#include "sql/json/json.h"
#include "sql/session/connection.h"

namespace {

using namespace quorvel;
using Clock = std::chrono::steady_clock;

// An unset, non-numeric, zero or negative value gives 1, since atoi returns 0 for text it can't
// read. A value of 10 gives 1,000 tasks and 10,000 audits.
int scale() {
  const char* s = std::getenv("QUORVEL_GRAPH_SCALE");
  const int v = s != nullptr ? std::atoi(s) : 1;
  return v > 0 ? v : 1;
}
// Integer division, so a scale that doesn't divide evenly leaves the last chain short: scale 3
// gives 3,333 tasks, and the last chain holds three, all of them done.
const int kTasks = 10000 / scale();
const int kChain = 10;
const int kAudits = 100000 / scale();
const int kCandidates = 100000 / scale();
constexpr std::uint64_t kTop = 100;

using quorvel::bench::TempDir;

// An edge reads from src to dst: a task depends_on its predecessor, evidence is derived_from its
// task. kind points at string literals, so it stays valid for as long as SQLite has it bound.
struct Edge {
  std::int64_t src, dst;
  const char* kind;
};
// One row for the peer: the id the engine assigned, with the payload already turned into compact
// JSON text.
struct Atom {
  std::int64_t id;
  std::string kind, text, payload;
  bool immutable;
};

// The graph built once through the engine; the peer is loaded from what the
// engine stored, so both hold the same atoms, ids and edges.
struct Fixture {
  // Declared first and so destroyed last, after the core, engine and graph that use the files in
  // it.
  TempDir dir;
  std::shared_ptr<database::DatabaseCore> core;
  mem::MemoryEnginePtr engine;
  std::unique_ptr<ai::BeliefGraph> graph;
  ai::AtomId goal = 0;
  std::vector<Atom> atoms;
  std::vector<Edge> edges;
  // Empty means the build succeeded; GRAPH_OR_SKIP tests this rather than the result of build().
  std::string error;

  bool fail(std::string e) {
    error = std::move(e);
    return false;
  }

  // Takes any result type that converts to bool and has error().text(). A failure leaves its text
  // in error, so a caller only has to return false.
  template <class R>
  bool check(const R& r) {
    return r ? true : fail(r.error().text());
  }

  // Atoms in one batch; their ids in order.
  bool batch(std::vector<mem::NewAtom>& chunk, std::vector<std::int64_t>& ids) {
    // Slices of at most 5,000 atoms: 100,000 candidates take 20 calls, and a last slice holds
    // whatever is left. If a slice fails, the earlier ones stay stored and recorded.
    for (std::size_t first = 0; first < chunk.size(); first += 5000) {
      const std::size_t n = std::min<std::size_t>(5000, chunk.size() - first);
      auto r = mem::remember_batch(*engine, "graph", std::span(chunk).subspan(first, n));
      if (!check(r)) return false;
      for (std::size_t i = 0; i < n; ++i) {
        const mem::NewAtom& a = chunk[first + i];
        // The i-th id returned belongs to the i-th atom of the slice, hence chunk[first + i].
        // Edges are later built from positions in ids, so this order must hold.
        atoms.push_back(Atom{(*r)[i], a.kind, a.text, mem::compact_json(a.payload), a.immutable});
        ids.push_back((*r)[i]);
      }
    }
    return true;
  }

  static mem::NewAtom atom(std::string kind, std::string text, sql::JsonValue payload, bool immutable) {
    mem::NewAtom a;
    a.kind = std::move(kind);
    a.text = std::move(text);
    a.payload = std::move(payload);
    a.immutable = immutable;
    // Eight floats, the same number that build() gives to MockEmbedder for the region.
    a.embedding = std::vector<float>(8, 1.0f);
    return a;
  }

  // The order follows the ids: the goal comes first because the self model, edges and audits refer
  // to it, and each batch is stored before the edges that need its ids. The first failure ends the
  // build with error set.
  bool build() {
    sql::register_sql_engine();
    database::DatabaseBuilder b(dir.path + "/bench.qv");
    b.argon2_profile = database::Argon2Profile::Iot;
    b.audit.enabled = false;
    b.region_keys = true;
    b.passphrase("bench");
    // create() consumes the builder, so every option has to be set above this line.
    auto c = std::move(b).create();
    if (!check(c)) return false;
    core = *c;
    auto e = mem::MemoryEngine::open(core);
    if (!check(e)) return false;
    engine = *e;
    if (!check(engine->create_region("graph", std::make_shared<mem::MockEmbedder>(8, mem::RegionMetric::Cosine))))
      return false;
    graph = std::make_unique<ai::BeliefGraph>(engine, "graph");

    auto g = graph->add_goal(ai::Goal{"the goal", {}, {}, std::nullopt});
    if (!check(g)) return false;
    goal = *g;
    // The payload is left empty because no peer query decodes a goal's or self model's payload.
    // The immutable flag does matter: the peer's chain() turns it into an anchor state.
    atoms.push_back(Atom{goal, "goal", "the goal", "", true});
    auto sm = graph->set_self_model(ai::SelfModel{"me", goal});
    if (!check(sm)) return false;
    atoms.push_back(Atom{*sm, "self_model", "me", "", true});

    std::vector<mem::NewAtom> chunk;
    std::vector<std::int64_t> tasks, evidence, audits, candidates;
    for (int i = 0; i < kTasks; ++i) {
      // Positions 0 to 4 of a chain are done and 5 to 9 pending. Task 5 depends on task 4, which
      // is done, while task 6 waits for task 5, so a full chain has one pending task whose
      // dependency is done.
      const ai::Task t{"task " + std::to_string(i), i % kChain < kChain / 2 ? ai::TaskStatus::Done
                                                                            : ai::TaskStatus::Pending,
                       0, std::nullopt};
      chunk.push_back(atom("task", t.description, ai::task_payload(t), false));
    }
    if (!batch(chunk, tasks)) return false;
    // batch() doesn't empty chunk; without this the tasks would be stored again along with the
    // evidence.
    chunk.clear();
    for (int i = 0; i < kTasks; ++i) {
      // The first task of a chain has no predecessor: task 13 depends on task 12, but task 10 on
      // nothing.
      if (i % kChain != 0) edges.push_back(Edge{tasks[i], tasks[i - 1], "depends_on"});
      edges.push_back(Edge{tasks[i], goal, "refines"});
      const ai::RecordAtom r = ai::evidence_atom(ai::Evidence{"bench", "seen " + std::to_string(i)});
      chunk.push_back(atom(r.kind, r.text, r.payload, false));
    }
    if (!batch(chunk, evidence)) return false;
    chunk.clear();
    // Evidence ids exist only after the batch above, so these edges can't be added in the loop
    // that makes the atoms.
    for (int i = 0; i < kTasks; ++i) edges.push_back(Edge{evidence[i], tasks[i], "derived_from"});

    // The hash of the previous record, empty for the first. The records are stored in the order
    // they are stamped, and the peer reads them back by ascending id, so both orders must agree
    // for the links to hold.
    std::string prev;
    for (int i = 0; i < kAudits; ++i) {
      ai::CoInstantiationCheck check;
      check.action_id = "act " + std::to_string(i);
      check.goal_ref = static_cast<std::uint64_t>(goal);
      check.self_model_ref = static_cast<std::uint64_t>(*sm);
      check.has_provenance = check.constraints_satisfied = true;
      check.verdict = ai::CheckVerdict::Pass;
      ai::stamp_check(check, prev, 1700000000000000 + i);
      // this_hash is read only after stamp_check has run, and it becomes the link for the next
      // record.
      prev = check.this_hash;
      chunk.push_back(atom("audit", check.action_id, ai::encode_audit_payload(check), true));
    }
    if (!batch(chunk, audits)) return false;
    chunk.clear();
    for (int i = 0; i < kAudits; ++i) {
      // Audits wrap around the tasks: at full scale audits 3, 10003, 20003 and so on all point at
      // task 3. Each task then has eleven derived_from sources, ten audits and one evidence atom,
      // which is why evidence() has to filter by kind.
      edges.push_back(Edge{audits[i], tasks[i % kTasks], "derived_from"});
      edges.push_back(Edge{audits[i], goal, "refines"});
    }
    for (int i = 0; i < kCandidates; ++i) {
      // Scores run from 0.0 to 99.9 in a scattered order: candidate 1 gets 7919 % 1000 / 10 =
      // 91.9, candidate 2 gets 83.8. 7919 shares no factor with 1000, so every 1,000 consecutive
      // candidates cover each score once.
      const ai::RecordAtom r = ai::candidate_atom("cand " + std::to_string(i), (i * 7919) % 1000 / 10.0);
      chunk.push_back(atom(r.kind, r.text, r.payload, false));
    }
    if (!batch(chunk, candidates)) return false;

    // The edges in one transaction of plain statements: linking one by one
    // would time the setup, not the reads.
    auto conn = sql::Connection::open(core);
    if (!check(conn)) return false;
    if (!check((*conn)->execute("BEGIN"))) return false;
    for (const Edge& e : edges) {
      const sql::Value params[] = {sql::Value::integer(e.src), sql::Value::integer(e.dst), sql::Value::text(e.kind)};
      if (!check((*conn)->execute("INSERT INTO memory_edges (src_id, dst_id, kind, weight) VALUES ($1, $2, $3, 1.0)",
                                  params)))
        return false;
    }
    // Until this succeeds the edges aren't committed, so its result is the result of the whole
    // build.
    return check((*conn)->execute("COMMIT"));
  }

  // The first caller pays for the build, before its timed loop starts. A failed build is not
  // retried: the static stays set and error keeps its text for later callers.
  static Fixture& get() {
    static Fixture f;
    static const bool built = f.build();
    (void)built;
    return f;
  }
};

// ---------------------------------------------------------------------------
// The peer

struct Peer {
  TempDir dir;
  sqlite3* db = nullptr;
  std::map<std::string, sqlite3_stmt*> stmts;
  std::string error;

  // Statements are finalized first, because sqlite3_close refuses to close a connection that still
  // has prepared ones.
  ~Peer() {
    for (auto& [_, s] : stmts) sqlite3_finalize(s);
    if (db) sqlite3_close(db);
  }
  bool exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    error = sqlite3_errmsg(db);
    return false;
  }
  // Statements are cached by their SQL text, so only the first use pays for preparing. A cached
  // one comes back reset, which means a caller must not ask for the same text while still stepping
  // through its rows.
  sqlite3_stmt* stmt(const std::string& sql) {
    auto it = stmts.find(sql);
    if (it != stmts.end()) {
      sqlite3_reset(it->second);
      return it->second;
    }
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr);
    stmts[sql] = s;
    return s;
  }
  // A NULL column becomes an empty string. The copy is needed because SQLite's pointer is valid
  // only until the statement is stepped or reset again.
  static std::string col_text(sqlite3_stmt* s, int i) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s, i))) : std::string();
  }

  bool load(const Fixture& f) {
    if (sqlite3_open((dir.path + "/peer.db").c_str(), &db) != SQLITE_OK) return false;
    exec("PRAGMA journal_mode=WAL");
    // atoms_kind yields one kind's rows already in id order, so kind_rows needs no sort. edges_dst
    // holds every edge column that srcs_into reads, in the order it returns them. The primary key
    // on edges makes a duplicate edge fail the load.
    if (!exec("CREATE TABLE atoms (id INTEGER PRIMARY KEY, kind TEXT NOT NULL, text_content TEXT, payload TEXT, "
              "immutable INTEGER, expires_at INTEGER)") ||
        !exec("CREATE INDEX atoms_kind ON atoms (kind, id)") ||
        !exec("CREATE TABLE edges (src INTEGER NOT NULL, dst INTEGER NOT NULL, kind TEXT NOT NULL, weight REAL, "
              "PRIMARY KEY (src, dst, kind)) WITHOUT ROWID") ||
        !exec("CREATE INDEX edges_dst ON edges (dst, kind, src)"))
      return false;
    // One transaction for all rows; otherwise each insert would be a commit of its own.
    exec("BEGIN");
    // expires_at is NULL in every row, so the expiry test in kind_rows passes for all of them.
    sqlite3_stmt* a = stmt("INSERT INTO atoms VALUES (?1, ?2, ?3, ?4, ?5, NULL)");
    for (const Atom& x : f.atoms) {
      // A statement that has been stepped must be reset before it can take new bindings.
      sqlite3_reset(a);
      sqlite3_bind_int64(a, 1, x.id);
      // SQLITE_STATIC makes no copy: the strings belong to the fixture's atoms, which stay
      // unchanged through the step.
      sqlite3_bind_text(a, 2, x.kind.data(), static_cast<int>(x.kind.size()), SQLITE_STATIC);
      sqlite3_bind_text(a, 3, x.text.data(), static_cast<int>(x.text.size()), SQLITE_STATIC);
      sqlite3_bind_text(a, 4, x.payload.data(), static_cast<int>(x.payload.size()), SQLITE_STATIC);
      sqlite3_bind_int(a, 5, x.immutable ? 1 : 0);
      if (sqlite3_step(a) != SQLITE_DONE) return false;
    }
    sqlite3_stmt* e = stmt("INSERT INTO edges VALUES (?1, ?2, ?3, 1.0)");
    for (const Edge& x : f.edges) {
      sqlite3_reset(e);
      sqlite3_bind_int64(e, 1, x.src);
      sqlite3_bind_int64(e, 2, x.dst);
      sqlite3_bind_text(e, 3, x.kind, -1, SQLITE_STATIC);
      if (sqlite3_step(e) != SQLITE_DONE) return false;
    }
    // ANALYZE runs after the rows are in, so the planner's statistics describe the full tables.
    return exec("COMMIT") && exec("ANALYZE");
  }

  // The live atoms of a kind, lowest id first: (id, text, payload, immutable).
  template <class F>
  void kind_rows(const char* kind, std::int64_t limit, F&& f) {
    sqlite3_stmt* s = stmt(
        "SELECT id, text_content, payload, immutable FROM atoms WHERE kind = ?1 AND (expires_at IS NULL OR "
        "expires_at > ?2) ORDER BY id LIMIT ?3");
    sqlite3_bind_text(s, 1, kind, -1, SQLITE_STATIC);
    // The time compared against is 0, which excludes nothing here because every expires_at is
    // NULL.
    sqlite3_bind_int64(s, 2, 0);
    sqlite3_bind_int64(s, 3, limit);
    while (sqlite3_step(s) == SQLITE_ROW) f(s);
  }

  // Both results are dereferenced unchecked, which relies on the payloads being the ones build()
  // made with task_payload.
  std::vector<ai::TaskEntry> tasks() {
    std::vector<ai::TaskEntry> out;
    kind_rows("task", static_cast<std::int64_t>(ai::kTaskReadLimit) + 1, [&](sqlite3_stmt* s) {
      out.push_back(ai::TaskEntry{sqlite3_column_int64(s, 0),
                                  *ai::decode_task(*sql::parse_json_text(col_text(s, 2)))});
    });
    return out;
  }

  // Edges between live atoms, as the engine lists them.
  std::vector<std::int64_t> dsts_from(std::int64_t src, const char* kind) {
    // The inner join drops an edge whose destination has no row in atoms.
    sqlite3_stmt* s = stmt(
        "SELECT e.dst FROM edges e JOIN atoms d ON d.id = e.dst WHERE e.src = ?1 AND e.kind = ?2 ORDER BY e.dst");
    sqlite3_bind_int64(s, 1, src);
    sqlite3_bind_text(s, 2, kind, -1, SQLITE_STATIC);
    std::vector<std::int64_t> out;
    while (sqlite3_step(s) == SQLITE_ROW) out.push_back(sqlite3_column_int64(s, 0));
    return out;
  }
  // The sources are collected in full before returning, so the caller can run other statements
  // while it walks them.
  std::vector<std::int64_t> srcs_into(std::int64_t dst, const char* kind) {
    sqlite3_stmt* s = stmt(
        "SELECT e.src FROM edges e JOIN atoms a ON a.id = e.src WHERE e.dst = ?1 AND e.kind = ?2 ORDER BY e.src");
    sqlite3_bind_int64(s, 1, dst);
    sqlite3_bind_text(s, 2, kind, -1, SQLITE_STATIC);
    std::vector<std::int64_t> out;
    while (sqlite3_step(s) == SQLITE_ROW) out.push_back(sqlite3_column_int64(s, 0));
    return out;
  }
  bool edge(std::int64_t src, std::int64_t dst, const char* kind) {
    sqlite3_stmt* s = stmt("SELECT 1 FROM edges WHERE src = ?1 AND dst = ?2 AND kind = ?3");
    sqlite3_bind_int64(s, 1, src);
    sqlite3_bind_int64(s, 2, dst);
    sqlite3_bind_text(s, 3, kind, -1, SQLITE_STATIC);
    return sqlite3_step(s) == SQLITE_ROW;
  }

  // ready_tasks asks for dependencies through the callback, and each request runs one query on the
  // edges table.
  std::size_t next_unblocked() {
    const auto all = tasks();
    auto ready = ai::ready_tasks(all, [&](ai::AtomId t) -> ai::GraphResult<std::vector<ai::AtomId>> {
      return dsts_from(t, "depends_on");
    });
    return ready->size();
  }

  // Starts from the tasks and keeps those that refine the goal, then looks up each derived_from
  // source by id. At full scale that is eleven lookups for a task, of which one passes the kind
  // test.
  std::size_t evidence(std::int64_t goal) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const ai::TaskEntry& t : tasks()) {
      if (!edge(t.id, goal, "refines")) continue;
      for (std::int64_t src : srcs_into(t.id, "derived_from")) {
        sqlite3_stmt* s = stmt("SELECT kind, text_content, payload FROM atoms WHERE id = ?1");
        sqlite3_bind_int64(s, 1, src);
        if (sqlite3_step(s) != SQLITE_ROW || col_text(s, 0) != "evidence") continue;
        const sql::JsonValue payload = *sql::parse_json_text(col_text(s, 2));
        const sql::JsonValue* source = ai::json_member(payload, "source");
        // A missing or non-string source counts as empty text; the evidence is still kept.
        out.emplace_back(source && source->kind() == sql::JsonValue::String ? source->as_string() : "",
                         col_text(s, 1));
      }
    }
    return out.size();
  }

  // Loads all records first, then looks up the immutable flag of each anchor they name, and
  // verifies last. An anchor with no row gets no entry in states, leaving verify_audit_records to
  // deal with its absence.
  ai::ChainReport chain() {
    std::vector<ai::AuditRecord> records;
    kind_rows("audit", static_cast<std::int64_t>(ai::kAuditReadLimit) + 1, [&](sqlite3_stmt* s) {
      records.push_back(ai::AuditRecord{static_cast<std::uint64_t>(sqlite3_column_int64(s, 0)),
                                        sqlite3_column_int(s, 3) != 0,
                                        *ai::decode_audit_payload(*sql::parse_json_text(col_text(s, 2)))});
    });
    ai::AnchorStates states;
    for (std::uint64_t id : ai::audit_anchor_ids(records)) {
      sqlite3_stmt* s = stmt("SELECT immutable FROM atoms WHERE id = ?1");
      sqlite3_bind_int64(s, 1, static_cast<std::int64_t>(id));
      if (sqlite3_step(s) == SQLITE_ROW)
        states.emplace(id, sqlite3_column_int(s, 0) ? ai::AnchorState::Immutable : ai::AnchorState::Mutable);
    }
    return ai::verify_audit_records(records, states);
  }

  // Only the kTopScoredPerKind candidates with the lowest ids are read and decoded; the ranking
  // chooses among those.
  std::size_t top() {
    std::vector<ai::ScoredAtom> entries;
    kind_rows("candidate", static_cast<std::int64_t>(ai::kTopScoredPerKind), [&](sqlite3_stmt* s) {
      entries.push_back(ai::ScoredAtom{sqlite3_column_int64(s, 0), col_text(s, 1),
                                       ai::payload_score(*sql::parse_json_text(col_text(s, 2)))});
    });
    ai::rank_top_scored(entries, kTop);
    return entries.size();
  }

  static Peer& get() {
    static Peer p;
    // Fixture::get() is evaluated first, so the graph is built before the peer copies it.
    static const bool loaded = p.load(Fixture::get());
    // A failed open, or an insert that fails in sqlite3_step, returns false without setting error.
    // PEER_OR_SKIP looks only at error, so it needs some text.
    if (!loaded && p.error.empty()) p.error = "peer load failed";
    return p;
  }
};

// Calls per second by name. A peer's entry is the engine's name with "peer " in front, and
// BM_Ratios pairs them that way.
std::map<std::string, double> g_rates;

// Each iteration overwrites the rate, so the last one is reported and the earlier ones serve as
// warm-up: a last call of 20 ms gives 50 calls per second. When f returns false the run stops and
// that call records no rate.
template <class F>
void timed(benchmark::State& state, const std::string& name, F&& f) {
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!f()) return;
    g_rates[name] = 1.0 / std::chrono::duration<double>(Clock::now() - start).count();
  }
  state.counters["calls_per_s"] = g_rates[name];
}

// Declares f and may return from the enclosing function, so it belongs at the top of a benchmark
// whose parameter is named state. Any build it sets off falls outside the timed loop.
#define GRAPH_OR_SKIP()                                             \
  Fixture& f = Fixture::get();                                      \
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str())
#define PEER_OR_SKIP()                                              \
  Peer& p = Peer::get();                                            \
  if (!p.error.empty()) return state.SkipWithError(p.error.c_str())

void BM_NextUnblockedTasks(benchmark::State& state) {
  GRAPH_OR_SKIP();
  timed(state, "ready", [&] {
    auto r = f.graph->next_unblocked_tasks();
    if (!r) state.SkipWithError(r.error().text().c_str());
    return r.has_value();
  });
}
void BM_PeerNextUnblockedTasks(benchmark::State& state) {
  PEER_OR_SKIP();
  timed(state, "peer ready", [&] { return p.next_unblocked() > 0; });
}
void BM_EvidenceForGoal(benchmark::State& state) {
  GRAPH_OR_SKIP();
  timed(state, "evidence", [&] {
    auto r = f.graph->evidence_for_goal(f.goal);
    if (!r) state.SkipWithError(r.error().text().c_str());
    return r.has_value();
  });
}
// Needs both: the goal's id comes from the fixture and the rows from the peer, which holds the
// same ids.
void BM_PeerEvidenceForGoal(benchmark::State& state) {
  GRAPH_OR_SKIP();
  PEER_OR_SKIP();
  timed(state, "peer evidence", [&] { return p.evidence(f.goal) > 0; });
}
void BM_LoadAndVerifyChain(benchmark::State& state) {
  GRAPH_OR_SKIP();
  timed(state, "chain", [&] {
    auto r = f.graph->load_and_verify_chain();
    // A chain that loads but doesn't verify is an error too, so a rate is recorded only for a
    // valid chain.
    if (!r || !r->valid) state.SkipWithError(r ? "chain not valid" : r.error().text().c_str());
    return r && r->valid;
  });
}
void BM_PeerLoadAndVerifyChain(benchmark::State& state) {
  PEER_OR_SKIP();
  timed(state, "peer chain", [&] { return p.chain().valid; });
}
void BM_TopScored(benchmark::State& state) {
  GRAPH_OR_SKIP();
  const std::vector<std::string> kinds = {"candidate"};
  timed(state, "top", [&] {
    auto r = f.graph->top_scored(kinds, kTop);
    if (!r) state.SkipWithError(r.error().text().c_str());
    return r.has_value();
  });
}
void BM_PeerTopScored(benchmark::State& state) {
  PEER_OR_SKIP();
  timed(state, "peer top", [&] { return p.top() > 0; });
}
void BM_Ratios(benchmark::State& state) {
  for (auto _ : state) {
  }
  for (const char* n : {"ready", "evidence", "chain", "top"}) {
    // A peer that never ran reads as 0 here, and its ratio is left out. Rates of 30 and 50 calls
    // per second give 0.6.
    const double peer = g_rates[std::string("peer ") + n];
    if (peer > 0) state.counters[std::string(n) + "_vs_peer"] = g_rates[n] / peer;
  }
}

}  // namespace

BENCHMARK(BM_NextUnblockedTasks)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PeerNextUnblockedTasks)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EvidenceForGoal)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PeerEvidenceForGoal)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadAndVerifyChain)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PeerLoadAndVerifyChain)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TopScored)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PeerTopScored)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
// Registered last because it reads the rates that the benchmarks above leave in g_rates.
BENCHMARK(BM_Ratios)->Iterations(1);
