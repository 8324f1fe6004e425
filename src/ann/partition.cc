/*
 * Groups points with equal attribute tuples into cells, renumbers the points so that each cell is
 * one contiguous id range, and resolves filters to cell indices. partition_points builds this
 * layout from a point store, while decode_partition_cells takes ready-made cells and refuses those
 * whose ids do not run on from cell to cell. Both end by deriving value_cells, the index from
 * attribute value to cells, which select_filter_cells then reads. VexilFilter::create brings
 * constraints into a sorted, merged form before they are used for selection.
 */
#include "ann/partition.h"

#include <algorithm>
#include <fmt/format.h>
#include <numeric>
#include <unordered_set>

namespace quorvel::ann {

namespace {

// Appends every cell to the list of each value of its tuple.
void rebuild_value_cells(Partition& p) {
  // Cells are visited in ascending order, so each list comes out ascending. Cells (1,5) and (1,7)
  // give value_cells[0][1] = {0, 1} and value_cells[1][7] = {1}.
  p.value_cells.assign(p.attribute_count, {});
  for (std::size_t c = 0; c < p.cells.size(); ++c) {
    const auto& values = p.cells[c].values;
    for (std::size_t a = 0; a < values.size() && a < p.attribute_count; ++a) p.value_cells[a][values[a]].push_back(c);
  }
}

// Both inputs must be ascending: {0, 2, 5} and {2, 3, 5} give {2, 5}.
std::vector<std::uint64_t> intersect_sorted(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
  std::vector<std::uint64_t> out;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

struct VecHash {
  std::size_t operator()(const std::vector<std::uint32_t>& v) const noexcept {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    // The multiply after each xor makes position count as well as content. A collision only costs
    // time, because the containers still compare whole tuples.
    for (auto x : v) h = (h ^ x) * 0x100000001b3ULL;
    return static_cast<std::size_t>(h);
  }
};

}  // namespace

VexilFilter VexilFilter::create(std::vector<FilterConstraint> constraints) {
  // std::set_intersection below needs ascending ranges, so the values are sorted before any merge.
  for (auto& [attr, values] : constraints) {
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
  }
  // Sorting brings constraints on one attribute next to each other, so comparing with the last
  // kept one is enough to find them.
  std::stable_sort(constraints.begin(), constraints.end(),
                   [](const FilterConstraint& a, const FilterConstraint& b) { return a.first < b.first; });
  VexilFilter f;
  for (auto& c : constraints) {
    if (!f.constraints_.empty() && f.constraints_.back().first == c.first) {
      auto& kept = f.constraints_.back().second;
      std::vector<std::uint32_t> both;
      std::set_intersection(kept.begin(), kept.end(), c.second.begin(), c.second.end(), std::back_inserter(both));
      // An empty intersection stays as a constraint with no values, which selects no cell;
      // dropping it would lift the restriction instead. For example, 2:{3,1,3}, 0:{5} and 2:{3,4}
      // become 0:{5} and 2:{3}.
      kept = std::move(both);
    } else {
      f.constraints_.push_back(std::move(c));
    }
  }
  return f;
}

VexilResult<PartitionedPoints> partition_points(PointStore store) {
  const std::uint64_t n = store.n;
  const std::size_t k = store.attributes.size();
  Partition part;
  part.attribute_count = k;

  // Split order: most distinct values first, stable on attribute index.
  std::vector<std::size_t> distinct(k);
  for (std::size_t a = 0; a < k; ++a) {
    std::unordered_set<std::uint32_t> seen(store.attributes[a].begin(), store.attributes[a].end());
    distinct[a] = seen.size();
  }
  part.split_order.resize(k);
  std::iota(part.split_order.begin(), part.split_order.end(), 0);
  // Distinct counts {3, 7, 3} give the split order 1, 0, 2.
  std::stable_sort(part.split_order.begin(), part.split_order.end(),
                   [&](std::uint64_t x, std::uint64_t y) { return distinct[x] > distinct[y]; });

  // One hash pass groups points by tuple (input order kept inside a group),
  // then the distinct tuples are sorted.
  std::unordered_map<std::vector<std::uint32_t>, std::uint32_t, VecHash> group_of;
  std::vector<std::vector<std::uint32_t>> tuples;
  std::vector<std::vector<std::uint32_t>> members;
  // Without attributes the key is the empty tuple for every point, so all points fall into a
  // single cell.
  std::vector<std::uint32_t> key(k);
  for (std::uint64_t p = 0; p < n; ++p) {
    for (std::size_t a = 0; a < k; ++a) key[a] = store.attributes[a][p];
    // The group number is the position its tuple is about to take in `tuples`, which keeps
    // `tuples` and `members` parallel. For a known key the offered number is ignored.
    auto [it, inserted] = group_of.try_emplace(key, static_cast<std::uint32_t>(tuples.size()));
    if (inserted) {
      tuples.push_back(key);
      members.emplace_back();
    }
    members[it->second].push_back(static_cast<std::uint32_t>(p));
  }
  group_of.clear();
  std::vector<std::uint32_t> order(tuples.size());
  std::iota(order.begin(), order.end(), 0);
  // The tuples are distinct, so the order is fully determined and the sort need not be stable.
  std::sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) { return tuples[x] < tuples[y]; });

  PartitionedPoints out;
  out.original_ids.reserve(n);
  out.point_cell.resize(n);
  part.cells.reserve(order.size());
  // New ids are handed out group by group in tuple order. With one attribute holding 7, 3, 7, the
  // groups are (7) with points {0, 2} and (3) with {1}; the result is original_ids = {1, 0, 2},
  // point_cell = {0, 1, 1}, and cell 1 holds the new ids {1, 2}.
  for (std::uint32_t g : order) {
    PartitionCell cell;
    cell.values = std::move(tuples[g]);
    // Taken before the loop appends to original_ids, so it is the new id of the cell's first
    // point.
    const auto first = static_cast<std::uint32_t>(out.original_ids.size());
    cell.points.resize(members[g].size());
    for (std::size_t i = 0; i < members[g].size(); ++i) {
      out.point_cell[first + i] = static_cast<std::uint32_t>(part.cells.size());
      cell.points[i] = first + static_cast<std::uint32_t>(i);
      out.original_ids.push_back(members[g][i]);
    }
    members[g] = {};
    part.cells.push_back(std::move(cell));
  }

  // Points already in cell order (one cell, or values met in sorted runs)
  // keep their store; otherwise reordered copies, and the input vectors are
  // wiped when `store` goes. The store's values were checked when it was
  // made, so a permutation of them needs no second check.
  bool in_order = true;
  for (std::uint64_t i = 0; i < n && in_order; ++i) in_order = out.original_ids[i] == i;
  if (in_order) {
    out.points = std::move(store);
  } else {
    PointStore reordered;
    reordered.dim = store.dim;
    reordered.n = n;
    reordered.data = WipedVec<float>(static_cast<std::size_t>(n * store.dim));
    reordered.attributes.assign(k, std::vector<std::uint32_t>(n));
    // New row i comes from old row original_ids[i], for the vector and every attribute column
    // alike, so the two stay aligned.
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint32_t src = out.original_ids[i];
      std::copy_n(store.row(src), store.dim, reordered.data.data() + i * store.dim);
      for (std::size_t a = 0; a < k; ++a) reordered.attributes[a][i] = store.attributes[a][src];
    }
    { PointStore released = std::move(store); }
    out.points = std::move(reordered);
  }
  rebuild_value_cells(part);
  out.partition = std::move(part);
  return out;
}

// Values within one constraint are alternatives, while separate constraints must all hold: cells
// are united per constraint and the unions are then intersected.
std::vector<std::uint64_t> select_filter_cells(const Partition& partition, std::span<const FilterConstraint> constraints) {
  std::vector<std::uint64_t> all;
  if (constraints.empty()) {
    all.resize(partition.cells.size());
    std::iota(all.begin(), all.end(), 0);
    return all;
  }
  std::vector<std::vector<std::uint64_t>> lists;
  lists.reserve(constraints.size());
  for (const auto& [attr, values] : constraints) {
    std::vector<std::uint64_t> cells;
    const auto& map = partition.value_cells[attr];
    for (std::uint32_t v : values) {
      auto it = map.find(v);
      // A value that no cell carries adds nothing; if that goes for all values of a constraint,
      // its list is empty and so is the result.
      if (it != map.end()) cells.insert(cells.end(), it->second.begin(), it->second.end());
    }
    // Each value's list is ascending but their concatenation need not be: {1, 4} followed by {0,
    // 3} must become {0, 1, 3, 4} before it can be intersected.
    std::sort(cells.begin(), cells.end());
    cells.erase(std::unique(cells.begin(), cells.end()), cells.end());
    lists.push_back(std::move(cells));
  }
  // Starting from the shortest list keeps every intermediate result at most that long, and an
  // empty list ends the loop at once.
  std::stable_sort(lists.begin(), lists.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
  std::vector<std::uint64_t> result = std::move(lists[0]);
  for (std::size_t i = 1; i < lists.size() && !result.empty(); ++i) result = intersect_sorted(result, lists[i]);
  return result;
}

VexilResult<Partition> decode_partition_cells(std::vector<PartitionCell> cells, std::vector<std::uint64_t> split_order,
                                              std::uint64_t k, std::uint64_t n) {
  auto bad = [](std::string m) { return fail(VexilError::invalid_format(std::move(m))); };
  if (split_order.size() != k)
    return bad(fmt::format("partition split-order length {} must equal attribute count {}", split_order.size(), k));
  {
    std::vector<bool> seen(k, false);
    for (auto s : split_order) {
      // The range test comes first because it guards the seen[s] access. Together with the length
      // check, k in-range values without a repeat form a permutation.
      if (s >= k || seen[s]) return bad("partition split order must be a permutation of 0..k");
      seen[s] = true;
    }
  }
  if (n == 0 && !cells.empty()) return bad("an empty point set cannot contain partition cells");
  std::unordered_set<std::vector<std::uint32_t>, VecHash> tuples;
  // The next expected id, carried across cell borders. With n = 3, cells {0, 1} and {2} pass,
  // while {0, 2} and {1} fail at the second id, where 1 is expected.
  std::uint64_t e = 0;
  for (std::size_t c = 0; c < cells.size(); ++c) {
    const auto& cell = cells[c];
    if (cell.values.size() != k)
      return bad(fmt::format("partition cell {} has {} values; expected {}", c, cell.values.size(), k));
    if (!tuples.insert(cell.values).second) return bad(fmt::format("partition cell {} duplicates a full attribute tuple", c));
    if (cell.points.empty()) return bad(fmt::format("partition cell {} is empty", c));
    for (std::uint32_t id : cell.points) {
      if (e >= n) return bad(fmt::format("partition cells contain more than the declared {} points", n));
      if (e > kMaxU32) return fail(VexilError::overflow("partition point identifier exceeds the u32 identifier space"));
      if (id != e) return bad(fmt::format("partition cells must cover contiguous point IDs; expected {}, got {}", e, id));
      ++e;
    }
  }
  // Surplus ids were refused inside the loop, so a mismatch here means that too few points were
  // covered.
  if (e != n) return bad(fmt::format("partition cells cover {} points; expected {}", e, n));
  Partition p;
  p.cells = std::move(cells);
  p.split_order = std::move(split_order);
  p.attribute_count = k;
  // The index is derived from the accepted cells and not taken as input, so it cannot disagree
  // with them.
  rebuild_value_cells(p);
  return p;
}

}  // namespace quorvel::ann
