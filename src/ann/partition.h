#pragma once
// Cells of points that share one full attribute tuple, the internal point order
// that makes every cell a contiguous id range, and conjunctive filters.
#include <cstdint>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ann/config.h"
#include "ann/point.h"

namespace quorvel::ann {

struct PartitionCell {
  std::vector<std::uint32_t> values;  // attribute tuple, attribute index order
  std::vector<std::uint32_t> points;  // contiguous ascending internal ids
};

struct Partition {
  std::vector<PartitionCell> cells;
  std::vector<std::uint64_t> split_order;
  std::vector<std::unordered_map<std::uint32_t, std::vector<std::uint64_t>>> value_cells;
  std::uint64_t attribute_count = 0;
};

// (attribute index, allowed values)
using FilterConstraint = std::pair<std::uint64_t, std::vector<std::uint32_t>>;

class VexilFilter {
 public:
  VexilFilter() = default;
  // Sorts and deduplicates the values, orders constraints by attribute and
  // intersects constraints on the same attribute. Never fails.
  static VexilFilter create(std::vector<FilterConstraint> constraints);
  const std::vector<FilterConstraint>& constraints() const noexcept { return constraints_; }

 private:
  std::vector<FilterConstraint> constraints_;
};

struct PartitionedPoints {
  Partition partition;
  std::vector<std::uint32_t> original_ids;
  std::vector<std::uint32_t> point_cell;
  PointStore points;
};

// Groups points into cells, orders cells by tuple and renumbers the points.
// Consumes the store; its vector buffer is wiped on release.
VexilResult<PartitionedPoints> partition_points(PointStore store);

// Ascending indices of the cells satisfying the constraints. Attribute indices
// must be below the attribute count (callers check).
std::vector<std::uint64_t> select_filter_cells(const Partition& partition, std::span<const FilterConstraint> constraints);

VexilResult<Partition> decode_partition_cells(std::vector<PartitionCell> cells, std::vector<std::uint64_t> split_order,
                                              std::uint64_t attribute_count, std::uint64_t point_count);

}  // namespace quorvel::ann
