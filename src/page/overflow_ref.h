#pragma once
// The reference an overflow cell of a leaf holds: the first page of the
// value's chain and the value's length, 8 bytes.
#include <cstdint>

#include "page/page.h"

namespace quorvel::page::leaf_node {

struct OverflowRef {
  PageId first;
  std::uint32_t len;
};

// The reference of an overflow cell's value. A value too short to hold one is
// a damaged cell, reported with the same text by every reader and writer.
DbResult<OverflowRef> overflow_reference(Bytes value);

}  // namespace quorvel::page::leaf_node
