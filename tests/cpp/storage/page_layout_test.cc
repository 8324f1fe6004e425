// Page header, slotted layout, leaf and branch cells and their checked decoders.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "page/branch_node.h"
#include "page/leaf_node.h"
#include "page/page.h"

namespace quorvel::page {
namespace {

using Body = std::array<std::uint8_t, kPageSize>;

Bytes B(const std::string& s) { return as_bytes(s); }

// The array is left uninitialised, so whatever a test reads back without writing it first must
// come from new_page. The default id 7 is the one the tests pass to validate and the one the
// branch tests use as a child that points to its own page.
Body new_body(PageType t, PageId id = 7) {
  Body b;
  Page::new_page(b.data(), id, t, 3);
  return b;
}

// insert_at takes the slot on trust and does not check key order, which lets tests build
// misordered leaves on purpose. Its result has two layers: an error, or a bool that is false when
// the cell did not go in. A failed ASSERT here returns from this helper alone; the calling test
// records the failure and runs on.
void put(Body& b, std::size_t i, const std::string& k, const std::string& v, ValueType t = ValueType::Inline) {
  auto r = leaf_node::insert_at(b.data(), i, B(k), t, B(v));
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(*r);
}

// Maps an accepted page to the empty string, so a table of expected messages can hold sound and
// damaged pages side by side.
std::string leaf_msg(const Body& b) {
  auto r = leaf_node::decode_checked(b.data());
  return r ? "" : r.error();
}
std::string branch_msg(const Body& b) {
  auto r = branch_node::decode_checked(b.data());
  return r ? "" : r.error();
}

TEST(PageLayout, NewPageHeaderAndValidation) {
  Body b = new_body(PageType::Leaf);
  EXPECT_EQ(Page::checksum(b.data()), Page::compute_checksum(b.data()));
  EXPECT_EQ(Page::cell_count(b.data()), 0);
  // An empty leaf has its cell area starting at the body's end, 8160. With the 64-byte header
  // taken off, 8160 - 64 = 8096 bytes are free.
  EXPECT_EQ(Page::content_start(b.data()), 8160);
  EXPECT_EQ(Page::free_bytes(b.data()), 8096);
  for (std::size_t i = 34; i < 64; ++i) EXPECT_EQ(b[i], 0) << i;
  EXPECT_TRUE(Page::validate(b.data(), 7).has_value());
  EXPECT_TRUE(Page::validate(new_body(PageType::Branch).data(), 7).has_value());
  // Read under another id: corrupted even though the checksum matches.
  EXPECT_EQ(Page::validate(b.data(), 8).error().kind(), DbError::Kind::DatabaseCorrupted);
  // Overflow and pending-free bodies are not inspected here.
  Body o = new_body(PageType::Overflow);
  // Overwrites bytes 24 to 63, which lie inside the 64-byte header that leaf pages use. Nothing
  // refreshes the checksum afterwards, and validate still has to accept the page.
  std::memset(o.data() + 24, 0xAB, 40);
  EXPECT_TRUE(Page::validate(o.data(), 7).has_value());
  Body bad = new_body(PageType::Leaf);
  // The cast forces in a number outside the expected page types; the error must print that raw
  // number along with the page id.
  Page::set_page_type(bad.data(), static_cast<PageType>(5));
  auto e = Page::validate(bad.data(), 7);
  EXPECT_EQ(e.error().text(), "invalid page type 5 on page page:7");
}

TEST(PageLayout, PointerAndAccountingChecks) {
  struct Case {
    std::uint16_t cells, content_start, free;
    const char* msg;
  } cases[] = {
      {0, 8160, 8095, "free-space accounting records 8095 bytes, expected 8096"},
      {4049, 8160, 8096, "cell pointer array ends at 8162, beyond page body 8160"},
      {0, 8161, 8096, "cell area starts at 8161, outside 64..=8160"},
  };
  // Each row breaks one field of an empty leaf. Pointers take two bytes each after the 64-byte
  // header, so 4049 cells end at 64 + 8098 = 8162, two past the body. That row also leaves the
  // free count of an empty page in place, so the pointer array has to be checked before the
  // accounting.
  for (const auto& c : cases) {
    Body b = new_body(PageType::Leaf);
    Page::set_cell_count(b.data(), c.cells);
    Page::set_content_start(b.data(), c.content_start);
    Page::set_free_bytes(b.data(), c.free);
    EXPECT_EQ(leaf_msg(b), c.msg);
    EXPECT_EQ(Page::validate(b.data(), 7).error().kind(), DbError::Kind::DatabaseCorrupted);
  }
  // content_start exactly at the end of the pointer array is accepted by the pointer check.
  Body b = new_body(PageType::Leaf);
  // With no cells the pointer array ends where it begins, at 64, so this is the lowest start the
  // range 64..=8160 allows.
  Page::set_content_start(b.data(), 64);
  EXPECT_TRUE(check_cell_pointers(b.data()).has_value());
  // A pointer at 8160 lies outside the cell area; 8159 is inside (and then fails the cell bounds).
  Body p = new_body(PageType::Leaf);
  Page::set_cell_count(p.data(), 1);
  Page::set_content_start(p.data(), 8159);
  Page::set_cell_offset(p.data(), 0, 8160);
  EXPECT_EQ(leaf_msg(p), "cell 0 offset 8160 lies outside cell area 8159..8160");
  // The six bytes of key length and value length would run from 8159 to 8165. The free count still
  // describes an empty page, so the cell bounds must be reported ahead of the accounting.
  Page::set_cell_offset(p.data(), 0, 8159);
  EXPECT_EQ(leaf_msg(p), "leaf cell 0 header ends at 8165, beyond page body 8160");
}

TEST(PageLayout, AppendDeleteCompact) {
  Body b = new_body(PageType::Leaf);
  put(b, 0, "a", std::string(100, 'x'));
  put(b, 1, "b", std::string(100, 'y'));
  put(b, 2, "c", std::string(100, 'z'));
  const auto cs = Page::content_start(b.data());
  const auto fb = Page::free_bytes(b.data());
  ASSERT_TRUE(leaf_node::delete_at(b.data(), 1).has_value());
  // A leaf cell costs 7 bytes besides key and value: 2 for the key length, 4 for the value length
  // and 1 for the type. Here that is 7 + 1 + 100 = 108, plus the 2-byte pointer. The space counts
  // as free at once, although content_start stays put and the cell leaves a hole.
  EXPECT_EQ(Page::free_bytes(b.data()), fb + 108 + 2);
  EXPECT_EQ(Page::content_start(b.data()), cs);
  EXPECT_TRUE(Page::validate(b.data(), 7).has_value());
  ASSERT_TRUE(Page::compact_cells(b.data(), CellKind::Leaf).has_value());
  // Compaction closes the hole, so all free space is contiguous again: two cells of 108 bytes put
  // content_start at 7944, the pointers end at 68, and 7876 bytes remain on both sides.
  EXPECT_EQ(Page::content_start(b.data()) - (64 + 2 * Page::cell_count(b.data())), Page::free_bytes(b.data()));
  // The gap holds back two bytes for the pointer that the next cell will need.
  EXPECT_EQ(Page::gap(b.data()), Page::free_bytes(b.data()) - 2u);
  EXPECT_TRUE(Page::validate(b.data(), 7).has_value());
  EXPECT_EQ(leaf_node::delete_at(b.data(), 2).error().text(), "I/O error: delete_at: index out of bounds");

  // A cell exactly as long as the gap fits and leaves no gap.
  Body e = new_body(PageType::Leaf);
  // The gap of an empty leaf is 8096 - 2 = 8094. The value length is the cell size minus 8, for
  // the 7 fixed bytes and a one-byte key, so the cell describes itself exactly and passes validate
  // below.
  std::vector<std::uint8_t> cell(Page::gap(e.data()));
  store_u16(cell.data(), 1);
  store_u32(cell.data() + 2, static_cast<std::uint32_t>(cell.size() - 8));
  // One byte too many must be refused without changing the page, since the exact fit that follows
  // relies on the full gap.
  EXPECT_FALSE(Page::append_cell(e.data(), std::vector<std::uint8_t>(cell.size() + 1)));
  EXPECT_TRUE(Page::append_cell(e.data(), cell));
  // Pointer array and cell area now meet at 66. The two reserved bytes no longer exist, so the gap
  // must stop at zero instead of wrapping below it.
  EXPECT_EQ(Page::gap(e.data()), 0u);
  EXPECT_TRUE(Page::validate(e.data(), 7).has_value());
}

TEST(LeafNode, SearchOrder) {
  Body b = new_body(PageType::Leaf);
  EXPECT_FALSE(leaf_node::search(b.data(), B("x")).found);
  EXPECT_EQ(leaf_node::search(b.data(), B("x")).index, 0);
  // The length is given explicitly because a plain C string would end at the zero byte and yield
  // an empty key.
  put(b, 0, std::string("\x00", 1), "");
  put(b, 1, "ab", "");
  put(b, 2, "abc", "");
  put(b, 3, "\xff", "");
  // On a miss, index is the slot where the key would have to be inserted: "abb" falls between "ab"
  // at 1 and "abc" at 2, giving 2, and a key above the last one gives the cell count, 4.
  struct Case {
    std::string key;
    bool found;
    int index;
  } cases[] = {{"ab", true, 1}, {"a", false, 1}, {"abb", false, 2}, {"abd", false, 3}, {"\xff", true, 3},
               {std::string("\xff\x00", 2), false, 4}, {std::string("\x00", 1), true, 0}, {"", false, 0}};
  for (const auto& c : cases) {
    const auto r = leaf_node::search(b.data(), B(c.key));
    EXPECT_EQ(r.found, c.found) << c.key;
    EXPECT_EQ(r.index, c.index) << c.key;
  }
  EXPECT_TRUE(Page::validate(b.data(), 7).has_value());
}

// The cell reader is inline on the scan path but keeps its bounds checks: a
// damaged pointer or length is an error, never a read outside the body.
// Keys order as unsigned bytes, shorter prefix first, wherever the first
// difference falls: in a whole eight-byte word or in the bytes after the last.
TEST(LeafNode, KeyOrderIsUnsignedByteOrder) {
  // Lengths 0 to 19 cover keys with no whole eight-byte word, with one and with two, each with and
  // without leftover bytes.
  for (std::size_t len = 0; len <= 19; ++len) {
    const std::vector<std::uint8_t> base(len, 0x41);
    for (std::size_t at = 0; at < len; ++at) {
      // The values lie on both sides of 0x41, two of them right next to it. 0xFF would sort below
      // 0x41 if bytes were compared as signed.
      for (const std::uint8_t other : {std::uint8_t{0x00}, std::uint8_t{0x40}, std::uint8_t{0x42}, std::uint8_t{0xFF}}) {
        std::vector<std::uint8_t> changed = base;
        changed[at] = other;
        // No replacement equals 0x41, so the two keys always differ and a result of -1 or 1 covers
        // every case.
        const int want = std::lexicographical_compare(base.begin(), base.end(), changed.begin(), changed.end()) ? -1 : 1;
        EXPECT_EQ(compare_keys(Bytes(base), Bytes(changed)), want) << len << " " << at << " " << int(other);
        EXPECT_EQ(compare_keys(Bytes(changed), Bytes(base)), -want) << len << " " << at << " " << int(other);
      }
    }
    EXPECT_EQ(compare_keys(Bytes(base), Bytes(base)), 0) << len;
    const std::vector<std::uint8_t> longer(len + 1, 0x41);
    EXPECT_EQ(compare_keys(Bytes(base), Bytes(longer)), -1) << len;
    EXPECT_EQ(compare_keys(Bytes(longer), Bytes(base)), 1) << len;
  }
}

TEST(LeafNode, CellReaderRejectsCellsOutsideTheBody) {
  Body healthy = new_body(PageType::Leaf);
  put(healthy, 0, "key", "value");  // the first cell ends exactly at the body's end
  auto ok = leaf_node::read_cell(healthy.data(), 0);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(std::string(ok->key.begin(), ok->key.end()), "key");
  EXPECT_EQ(std::string(ok->value.begin(), ok->value.end()), "value");

  const std::size_t off = Page::cell_offset(healthy.data(), 0);
  struct Damage {
    const char* what;
    void (*apply)(Body&, std::size_t off);
    std::size_t index;
  };
  // The healthy cell takes 7 + 3 + 5 = 15 bytes and starts at 8145, so a value length of 6 ends
  // one byte outside. With 0xFFFFFFFF, a 32-bit sum of the cell's end would wrap to 8154 and look
  // valid, so the end has to be computed in a wider type or checked by subtraction.
  const Damage cases[] = {
      {"pointer past the header room", [](Body& b, std::size_t) { Page::set_cell_offset(b.data(), 0, kPageSize - 5); }, 0},
      {"key length past the body", [](Body& b, std::size_t o) { store_u16(b.data() + o, 0xFFFF); }, 0},
      {"value length past the body", [](Body& b, std::size_t o) { store_u32(b.data() + o + 2, 0xFFFFFFFFu); }, 0},
      {"value one byte too long", [](Body& b, std::size_t o) { store_u32(b.data() + o + 2, 6); }, 0},
      {"index past the pointer array", [](Body&, std::size_t) {}, kMaxCells},
  };
  for (const Damage& d : cases) {
    // Each case starts from a fresh copy, so a rejection can be put down to that one damage.
    Body b = healthy;
    d.apply(b, off);
    EXPECT_FALSE(leaf_node::read_cell(b.data(), d.index).has_value()) << d.what;
  }
}

TEST(LeafNode, ReplaceAndHintedInsert) {
  Body b = new_body(PageType::Leaf);
  put(b, 0, "k1", "aaaa");
  put(b, 1, "k3", "cccc");
  const auto cs = Page::content_start(b.data());
  const auto fb = Page::free_bytes(b.data());
  // The new value is as long as the old one, so the cell is rewritten where it lies; content_start
  // and free bytes must not move.
  ASSERT_TRUE(*leaf_node::replace_at(b.data(), 0, B("k1"), ValueType::Inline, B("zzzz")));
  EXPECT_EQ(Page::content_start(b.data()), cs);
  EXPECT_EQ(Page::free_bytes(b.data()), fb);
  EXPECT_EQ(leaf_node::read_cell(b.data(), 0)->value[0], 'z');
  // A hint whose left neighbour equals the key replaces instead of duplicating.
  ASSERT_TRUE(*leaf_node::insert_at_hint(b.data(), 1, B("k1"), ValueType::Inline, B("new")));
  EXPECT_EQ(Page::cell_count(b.data()), 2);
  // A wrong hint falls back to the keyed upsert.
  ASSERT_TRUE(*leaf_node::insert_at_hint(b.data(), 0, B("k2"), ValueType::Inline, B("v")));
  ASSERT_TRUE(*leaf_node::insert_at_hint(b.data(), 9, B("k0"), ValueType::Inline, B("v")));
  std::vector<std::string> keys;
  // The checked decode insists on strictly rising keys, so a duplicate or misplaced key left by a
  // hint would already fail here.
  const auto entries = leaf_node::decode_checked(b.data());
  ASSERT_TRUE(entries.has_value());
  for (const auto& e : *entries) keys.emplace_back(e.key.begin(), e.key.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"k0", "k1", "k2", "k3"}));

  // Growing a value in a full leaf: false, and the old cell is already gone.
  Body f = new_body(PageType::Leaf);
  put(f, 0, "a", std::string(4000, 'a'));
  put(f, 1, "b", std::string(4000 - 18, 'b'));
  // The two cells and their pointers use 4010 + 3992 bytes, leaving 94. Dropping "a" raises that
  // to 4104, but the new cell needs 4108 plus a 2-byte pointer, so it misses by 6 bytes even after
  // compaction. This is reported as false, not as an error.
  auto r = leaf_node::replace_at(f.data(), 0, B("a"), ValueType::Inline, B(std::string(4100, 'c')));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  EXPECT_EQ(Page::cell_count(f.data()), 1);
  EXPECT_TRUE(Page::validate(f.data(), 7).has_value());
}

TEST(LeafNode, CheckedDecodeMessages) {
  auto ref = [](std::uint32_t first, std::uint32_t len) {
    std::string s(8, '\0');
    store_u32(reinterpret_cast<std::uint8_t*>(s.data()), first);
    store_u32(reinterpret_cast<std::uint8_t*>(s.data()) + 4, len);
    return s;
  };
  {
    Body b = new_body(PageType::Leaf);
    put(b, 0, "a", "v");
    // Offset 7 is the six length bytes plus the one-byte key.
    b[Page::cell_offset(b.data(), 0) + 7] = 7;  // type byte
    // The plain reader does not report an unknown type and hands it back as Inline; decode_checked
    // is what rejects it. Code that must notice such damage cannot rely on read_cell.
    EXPECT_EQ(leaf_node::read_cell(b.data(), 0)->value_type, ValueType::Inline);
    EXPECT_EQ(leaf_msg(b), "leaf cell 0 has invalid value type 7");
  }
  // An overflow value is a first page id followed by a total length, four bytes each. The last two
  // rows pin the length limit from both sides: 0x40000000 passes and one more fails.
  struct RefCase {
    std::string value;
    const char* msg;
  } refs[] = {
      {std::string(7, '\1'), "leaf cell 0 overflow reference has 7 bytes instead of 8"},
      {std::string(9, '\1'), "leaf cell 0 overflow reference has 9 bytes instead of 8"},
      {ref(0, 10), "leaf cell 0 overflow reference has invalid first page page:0"},
      {ref(0xFFFFFFFF, 10), "leaf cell 0 overflow reference has invalid first page page:4294967295"},
      {ref(3, 0x40000001), "leaf cell 0 overflow length 1073741825 exceeds 1073741824"},
      {ref(3, 0x40000000), ""},
  };
  for (const auto& c : refs) {
    Body b = new_body(PageType::Leaf);
    put(b, 0, "a", c.value, ValueType::Overflow);
    EXPECT_EQ(leaf_msg(b), c.msg);
  }
  {
    // Key order is reported before a bad reference; overlap before key order.
    Body b = new_body(PageType::Leaf);
    put(b, 0, "b", "1");
    // This leaf has two faults, the key order and a reference to page 0, so the message shows
    // which check runs first.
    put(b, 1, "a", ref(0, 1), ValueType::Overflow);
    EXPECT_EQ(leaf_msg(b), "leaf keys 0 and 1 are not strictly ordered");
    Body o = new_body(PageType::Leaf);
    put(o, 0, "a", "1");
    put(o, 1, "b", "1");
    // Both pointers now name the same cell, which also makes the two keys equal. The overlap must
    // win over the order error.
    Page::set_cell_offset(o.data(), 1, Page::cell_offset(o.data(), 0));
    EXPECT_EQ(leaf_msg(o), fmt::format("cells 0 and 1 overlap at byte {}", Page::cell_offset(o.data(), 0)));
    // Pointers in no address order (as random inserts leave them): sound
    // cells pass; two cells sharing bytes are still named.
    Body u = new_body(PageType::Leaf);
    // Cells are placed downwards from the body's end, nine bytes each, so slots 0, 1 and 2 end up
    // at 8142, 8151 and 8133.
    put(u, 0, "b", "1");
    put(u, 0, "a", "1");
    put(u, 2, "c", "1");
    EXPECT_EQ(leaf_msg(u), "");
    // The clash is between slots 0 and 2, so comparing each cell with its neighbour in slot order
    // would miss it.
    Page::set_cell_offset(u.data(), 2, Page::cell_offset(u.data(), 0));
    EXPECT_EQ(leaf_msg(u), fmt::format("cells 0 and 2 overlap at byte {}", Page::cell_offset(u.data(), 0)));
  }
  {
    // A key that ends exactly at the end of the body leaves no type byte.
    Body b = new_body(PageType::Leaf);
    Page::set_cell_count(b.data(), 1);
    Page::set_content_start(b.data(), 8150);
    Page::set_cell_offset(b.data(), 0, 8150);
    // Six header bytes and a four-byte key from 8150 end at 8160, exactly the body's end, where
    // the type byte would have to be.
    store_u16(b.data() + 8150, 4);
    EXPECT_EQ(leaf_msg(b), "leaf cell 0 key ends at 8160, leaving no value type byte");
  }
}

TEST(BranchNode, RoutingAndChildren) {
  Body b = new_body(PageType::Branch);
  // A branch with no separators still has one child, the right child in the header. Slot 0 then
  // equals the cell count, and child_at answers from the header for that slot.
  Page::set_right_child(b.data(), 9);
  EXPECT_EQ(branch_node::search_child(b.data(), B("zz")), 0u);
  EXPECT_EQ(branch_node::child_at(b.data(), 0), 9u);
  // Separator at n: a cell holding the left child, right child in the header.
  ASSERT_TRUE(*branch_node::insert_separator(b.data(), 0, 9, B("m"), 10));
  EXPECT_EQ(branch_node::child_at(b.data(), 0), 9u);
  EXPECT_EQ(Page::right_child(b.data()), 10u);
  // Separator at slot 0 < n: the old cell 0 moves to 1 and its child becomes the right child.
  ASSERT_TRUE(*branch_node::insert_separator(b.data(), 0, 9, B("f"), 11));
  EXPECT_EQ(branch_node::child_at(b.data(), 0), 9u);
  EXPECT_EQ(branch_node::child_at(b.data(), 1), 11u);
  EXPECT_EQ(branch_node::child_at(b.data(), 2), 10u);
  // A key equal to a separator goes to the right of it: "f" takes slot 1, while "e" stays in slot
  // 0.
  struct Case {
    const char* key;
    std::size_t slot;
  } cases[] = {{"a", 0}, {"f", 1}, {"fz", 1}, {"m", 2}, {"e", 0}, {"zz", 2}};
  for (const auto& c : cases) EXPECT_EQ(branch_node::search_child(b.data(), B(c.key)), c.slot) << c.key;
  branch_node::set_child_at(b.data(), 2, 12);
  EXPECT_EQ(Page::right_child(b.data()), 12u);
  EXPECT_TRUE(Page::validate(b.data(), 7).has_value());
}

TEST(BranchNode, CheckedDecodeMessages) {
  // Yields a sound branch with id 7, children 1 and 3 and separator "m", which each case below
  // then damages in one place. EXPECT is used because an ASSERT cannot stand in a lambda that
  // returns a value.
  auto two = [] {
    Body b = new_body(PageType::Branch);
    Page::set_right_child(b.data(), 2);
    EXPECT_TRUE(*branch_node::insert_separator(b.data(), 0, 1, B("m"), 2));
    Page::set_right_child(b.data(), 3);
    return b;
  };
  Body ok = two();
  EXPECT_EQ(branch_msg(ok), "");
  Body dup = two();
  Page::set_right_child(dup.data(), 1);
  EXPECT_EQ(branch_msg(dup), "branch child duplicates page page:1");
  Body inv = two();
  branch_node::set_child_at(inv.data(), 0, 0xFFFFFFFF);
  EXPECT_EQ(branch_msg(inv), "branch child 0 is invalid");
  Body self = two();
  Page::set_right_child(self.data(), 7);
  EXPECT_EQ(branch_msg(self), "branch child 1 points back to page page:7");
  Body zero = two();
  // Child id 0 passes the branch decoder, unlike the first page of an overflow reference, where 0
  // is refused.
  branch_node::set_child_at(zero.data(), 0, 0);
  EXPECT_EQ(branch_msg(zero), "");
  // Unordered separators are reported before an invalid child.
  Body order = two();
  // "a" goes in after "m", so the keys fall. Slot 0 then also gets an invalid child, leaving two
  // faults to rank.
  ASSERT_TRUE(*branch_node::insert_separator(order.data(), 1, 3, B("a"), 4));
  branch_node::set_child_at(order.data(), 0, 0xFFFFFFFF);
  EXPECT_EQ(branch_msg(order), "branch separator keys 0 and 1 are not strictly ordered");
  EXPECT_EQ(Page::validate(order.data(), 7).error().kind(), DbError::Kind::DatabaseCorrupted);
}

}  // namespace
}  // namespace quorvel::page
