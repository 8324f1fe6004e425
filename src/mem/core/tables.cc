/*
 * Creates the SQL tables and indexes that hold regions, edges and atoms, and converts between an
 * atom table's name and its properties. Atoms are split into tables by dimension, metric and
 * encryption, and the name carries all three, so it can be built without a lookup and, for
 * encrypted tables, parsed back. ensure_atom_table creates a missing table with its indexes or
 * checks an existing encrypted one; both encrypted paths end in ensure_atom_cursor_index, which
 * creates the cursor index if needed and then verifies its shape.
 */
#include "mem/core/tables.h"

#include <fmt/format.h>

#include "mem/core/statement.h"
#include "sql/session/connection.h"
#include "sql/values/schema.h"

namespace quorvel::mem {

// The script can be run again on a filled database: existing tables and indexes are passed over,
// and the two inserts do nothing on conflict, so the id counters keep their values instead of
// going back to 1. IF NOT EXISTS goes by name, so a column changed here does not reach a table
// that is already there.
const std::string_view kMemorySchemaScript =
    "CREATE TABLE IF NOT EXISTS memory_meta (key TEXT PRIMARY KEY, value INTEGER NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS memory_regions (id INTEGER PRIMARY KEY,name TEXT UNIQUE NOT NULL,"
    "embedding_dim INTEGER NOT NULL,embedding_metric TEXT NOT NULL,model_id TEXT NOT NULL,"
    "encrypted INTEGER NOT NULL DEFAULT 0,rsk_slot INTEGER,rsk_gen INTEGER,created_at TIMESTAMP NOT NULL,"
    "metadata JSONB);\n"
    "CREATE TABLE IF NOT EXISTS memory_edges (src_id INTEGER NOT NULL,dst_id INTEGER NOT NULL,kind TEXT NOT NULL,"
    "weight REAL DEFAULT 1.0,evidence_ref JSONB,PRIMARY KEY (src_id, dst_id, kind));\n"
    "CREATE TABLE IF NOT EXISTS memory_similarity_policies (region_id INTEGER NOT NULL,src_id INTEGER PRIMARY KEY,"
    "neighbors INTEGER NOT NULL,max_distance REAL NOT NULL,kinds JSONB NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS memory_similarity_edges (src_id INTEGER NOT NULL,dst_id INTEGER NOT NULL,"
    "PRIMARY KEY (src_id, dst_id));\n"
    "CREATE INDEX IF NOT EXISTS memory_similarity_policies_region ON memory_similarity_policies (region_id, src_id);\n"
    "CREATE INDEX IF NOT EXISTS memory_similarity_edges_dst ON memory_similarity_edges (dst_id);\n"
    "CREATE TABLE IF NOT EXISTS memory_idempotency (region_id INTEGER NOT NULL,kind TEXT NOT NULL,"
    "key_mac TEXT NOT NULL,request_mac TEXT NOT NULL,atom_id INTEGER NOT NULL,"
    "PRIMARY KEY (region_id, kind, key_mac));\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS memory_idempotency_atom ON memory_idempotency (atom_id);\n"
    "INSERT INTO memory_meta (key, value) VALUES ('next_region_id', 1) ON CONFLICT (key) DO NOTHING;\n"
    "INSERT INTO memory_meta (key, value) VALUES ('next_atom_id', 1) ON CONFLICT (key) DO NOTHING;";

// The primary key of memory_edges leads with src_id, so finding edges by their destination needs
// an index of its own.
const std::string_view kEdgeDestinationIndex =
    "CREATE INDEX IF NOT EXISTS memory_edges_dst ON memory_edges (dst_id, kind)";

// Dimension 384 gives "memory_atoms_d384_", the metric's name and, when encrypted, "_enc". The
// name goes unquoted into the SQL below, so its parts must stay plain identifier characters.
std::string atom_table_name(std::uint16_t dim, RegionMetric metric, bool encrypted) {
  return fmt::format("memory_atoms_d{}_{}{}", dim, region_metric_name(metric), encrypted ? "_enc" : "");
}

std::optional<RegionMetric> parse_sealed_atom_table_name(std::string_view name) {
  constexpr std::string_view kPrefix = "memory_atoms_d", kSuffix = "_enc";
  // The length test rules out an overlap of prefix and suffix, so the subtraction below cannot
  // wrap.
  if (name.size() < kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) || !name.ends_with(kSuffix))
    return std::nullopt;
  std::string_view middle = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  const std::size_t us = middle.find('_');
  if (us == std::string_view::npos) return std::nullopt;
  std::string_view digits = middle.substr(0, us);
  if (digits.starts_with('+')) digits.remove_prefix(1);  // read, then refused by the round trip
  // Five digits reach 99999 at most, so the sum cannot overflow 32 bits. The limit of 65535 is
  // then tested before the cast to 16 bits, which would turn 65537 into 1.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  std::uint32_t dim = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    dim = dim * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (dim > 65535) return std::nullopt;
  auto metric = parse_region_metric(middle.substr(us + 1));
  if (!metric) return std::nullopt;
  // Rebuilding the name refuses other spellings of the same table: "0384" reads as 384, but the
  // rebuilt name has "384" and differs.
  if (atom_table_name(static_cast<std::uint16_t>(dim), *metric, true) != name) return std::nullopt;
  return *metric;
}

namespace {

// The match is exact, unlike the index check below, which ignores ASCII case in column names.
bool has_column_named(const sql::TableSchema& t, std::string_view name) {
  for (const sql::ColumnSpec& c : t.columns())
    if (c.name == name) return true;
  return false;
}

// Exactly what "CREATE INDEX IF NOT EXISTS {} ON {} (region_id, id)" makes:
// a plain B-tree over the two columns, in that order, with no predicate.
bool is_cursor_index_shape(const sql::TableSchema& t, const sql::IndexDef& ix) {
  if (ix.is_partial() || ix.unique || ix.kind != sql::IndexKind::BTree || ix.option != 0 ||
      !ix.ann_filter_cols.empty() || ix.key_parts.size() != 2)
    return false;
  constexpr std::string_view kColumns[2] = {"region_id", "id"};
  for (std::size_t i = 0; i < 2; ++i) {
    const sql::IndexKeyPart& part = ix.key_parts[i];
    // An expression part names no column, and the position is tested before it is used to index
    // the columns.
    if (part.is_expression() || part.column >= t.columns().size()) return false;
    const sql::ColumnSpec& col = t.columns()[part.column];
    // The part must also sort by the column's own key collation, as an index made without a
    // COLLATE clause would.
    if (!sql::ascii_equal_ignore_case(col.name, kColumns[i]) || part.collation != col.key_collation) return false;
  }
  return true;
}

}  // namespace

// IF NOT EXISTS accepts any index that already has the name, whatever it covers, so the shape is
// checked on both paths, found or just created.
MemStatus ensure_atom_cursor_index(sql::Connection& conn, std::string_view table) {
  const std::string index = fmt::format("{}_ri", table);
  auto schema = conn.table_schema(table);
  if (!schema) return fail_invalid(fmt::format("atom table '{}' is missing", table));
  if (schema->find_index(index) == nullptr) {
    if (auto r = execute(conn, fmt::format("CREATE INDEX IF NOT EXISTS {} ON {} (region_id, id)", index, table)); !r)
      return mem_fail(std::move(r.error()));
    // The schema read above predates the new index, so it is read again before the lookup.
    schema = conn.table_schema(table);
  }
  const sql::IndexDef* ix = schema ? schema->find_index(index) : nullptr;
  if (ix == nullptr || !is_cursor_index_shape(*schema, *ix))
    return fail_invalid(fmt::format("atom cursor index '{}' must cover (region_id, id) without a predicate", index));
  return {};
}

MemStatus ensure_atom_table(sql::Connection& conn, std::uint16_t dim, RegionMetric metric, bool encrypted) {
  const std::string table = atom_table_name(dim, metric, encrypted);
  if (auto existing = conn.table_schema(table)) {
    // An existing plain table is accepted as it stands; only encrypted ones are checked further.
    if (!encrypted) return {};
    // CREATE TABLE IF NOT EXISTS would not add columns to an existing table, so one without the
    // key reference is refused here instead of failing later on a statement that names those
    // columns.
    if (!has_column_named(*existing, "key_slot") || !has_column_named(*existing, "key_gen"))
      return fail_invalid(fmt::format(
          "encrypted atoms table '{}' is missing key_slot/key_gen columns (pre-per-atom-erasure schema); recreate "
          "the database",
          table));
    return ensure_atom_cursor_index(conn, table);
  }
  auto run = [&](const std::string& sql) -> MemStatus {
    if (auto r = execute(conn, sql); !r) return mem_fail(std::move(r.error()));
    return {};
  };
  // The table comes first because the indexes name it, and the first failure stops the list. No
  // transaction is opened here, so whether the statements take effect together depends on the
  // caller's. The metric in the ANN index is the one in the table name, and the vector width is
  // the dimension there.
  if (!encrypted) {
    for (const std::string& sql :
         {fmt::format("CREATE TABLE IF NOT EXISTS {} (id INTEGER PRIMARY KEY,region_id INTEGER NOT NULL,kind TEXT NOT "
                      "NULL,embedding VECTOR({}) NOT NULL,payload JSONB NOT NULL,text_content TEXT,score REAL DEFAULT "
                      "0,confidence REAL DEFAULT 1,access_count INTEGER DEFAULT 0,immutable INTEGER DEFAULT "
                      "0,created_at TIMESTAMP NOT NULL,accessed_at TIMESTAMP NOT NULL,expires_at TIMESTAMP)",
                      table, dim),
          fmt::format("CREATE INDEX IF NOT EXISTS {}_ann ON {} USING ann (embedding) WITH (metric = '{}', filters = "
                      "'region_id,kind')",
                      table, table, region_metric_name(metric)),
          fmt::format("CREATE INDEX IF NOT EXISTS {}_rk ON {} (region_id, kind)", table, table),
          fmt::format("CREATE INDEX IF NOT EXISTS {}_jsonb ON {} USING gin (payload) WITH (ops = 'jsonb_path_ops')",
                      table, table)})
      if (auto r = run(sql); !r) return r;
    return {};
  }
  // The sealed blob stands in place of the embedding, payload and text columns, so there is
  // nothing here for an ANN or GIN index to read. The region, kind, score and time columns stay
  // plain, and SQL can still filter on them.
  for (const std::string& sql :
       {fmt::format("CREATE TABLE IF NOT EXISTS {} (id INTEGER PRIMARY KEY,region_id INTEGER NOT NULL,kind TEXT NOT "
                    "NULL,sealed BLOB NOT NULL,key_slot INTEGER NOT NULL,key_gen INTEGER NOT NULL,score REAL DEFAULT "
                    "0,confidence REAL DEFAULT 1,access_count INTEGER DEFAULT 0,immutable INTEGER DEFAULT 0,created_at "
                    "TIMESTAMP NOT NULL,accessed_at TIMESTAMP NOT NULL,expires_at TIMESTAMP)",
                    table),
        fmt::format("CREATE INDEX IF NOT EXISTS {}_rk ON {} (region_id, kind)", table, table)})
    if (auto r = run(sql); !r) return r;
  return ensure_atom_cursor_index(conn, table);
}

}  // namespace quorvel::mem
