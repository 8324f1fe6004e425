#pragma once
// A real database in memory for catalog tests, helpers that build schema
// objects, and a little-endian byte writer for hand-made records.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "database/database.h"
#include "io/page_io.h"
#include "sql/catalog/catalog_load.h"
#include "sql/catalog/catalog_records.h"
#include "sql/catalog/schema_cache.h"
#include "storage/write_fixture.h"
#include "txn/manager.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace quorvel::sql::catalog_test {

// Little-endian record bytes.
struct Bytes {
  std::vector<std::uint8_t> b;
  Bytes& u8(std::uint8_t v) {
    b.push_back(v);
    return *this;
  }
  Bytes& u16(std::uint16_t v) { return u8(static_cast<std::uint8_t>(v)).u8(static_cast<std::uint8_t>(v >> 8)); }
  Bytes& u32(std::uint32_t v) { return u16(static_cast<std::uint16_t>(v)).u16(static_cast<std::uint16_t>(v >> 16)); }
  Bytes& u64(std::uint64_t v) { return u32(static_cast<std::uint32_t>(v)).u32(static_cast<std::uint32_t>(v >> 32)); }
  Bytes& raw(std::string_view s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Bytes& s16(std::string_view s) { return u16(static_cast<std::uint16_t>(s.size())).raw(s); }
  Bytes& s32(std::string_view s) { return u32(static_cast<std::uint32_t>(s.size())).raw(s); }
  std::span<const std::uint8_t> span() const { return b; }
};

inline ColumnSpec column(std::string name, DataType type, std::uint16_t position) {
  ColumnSpec c;
  c.name = std::move(name);
  c.data_type = type;
  c.position = position;
  return c;
}

// A table of integer columns named c0, c1, ... with the given primary key.
inline TableSchema int_table(std::string name, std::size_t columns, std::vector<std::uint16_t> pk) {
  TableSchema::Parts p;
  p.name = std::move(name);
  for (std::size_t i = 0; i < columns; ++i) {
    p.columns.push_back(column("c" + std::to_string(i), DataType(ValueKind::Integer), static_cast<std::uint16_t>(i)));
  }
  p.primary_key = std::move(pk);
  auto t = TableSchema::create(std::move(p));
  EXPECT_TRUE(t) << t.error().text();
  return std::move(*t);
}

inline TriggerDef trigger(std::string name, std::string table) {
  TriggerDef t;
  t.name = std::move(name);
  t.table = std::move(table);
  t.events = {TriggerEvent::insert()};
  t.body_sql = "SELECT 1";
  return t;
}

// A transaction manager over memory, with a write transaction open.
struct MemDb : storage_test::WriteDb {
  std::shared_ptr<database::AnnCache> ann = std::make_shared<database::AnnCache>();

  CatalogDatabase db() const { return CatalogDatabase{m, ann}; }

  // Writes raw bytes under a key of a catalog tree and commits.
  void put_raw(std::string_view tree, std::string_view key, std::span<const std::uint8_t> value) {
    if (auto v = w->table_version(tree); v && !v->has_value()) {
      EXPECT_TRUE(w->create_table(tree));
    }
    auto r = w->insert(tree, page::as_bytes(key), page::Bytes(value.data(), value.size()), true);
    EXPECT_TRUE(r.has_value());
    commit();
  }
  SchemaCache load() {
    txn::ReadTxn r = m->begin_read();
    auto c = load_catalog(ann, r, r.generation());
    EXPECT_TRUE(c) << c.error().text();
    return c ? std::move(*c) : SchemaCache();
  }
};

}  // namespace quorvel::sql::catalog_test
