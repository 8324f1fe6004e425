/*
 * Decodes an overflow cell's value into first page and length, checking only that enough bytes are
 * present, not their ranges.
 */
#include "page/overflow_ref.h"

#include "page/leaf_node.h"

namespace quorvel::page::leaf_node {

DbResult<OverflowRef> overflow_reference(Bytes value) {
  if (value.size() < kOverflowRefSize) {
    return core::fail(DbError::corrupt_overflow_chain("overflow reference has an invalid first page or length"));
  }
  return OverflowRef{load_u32(value.data()), load_u32(value.data() + 4)};
}

}  // namespace quorvel::page::leaf_node
