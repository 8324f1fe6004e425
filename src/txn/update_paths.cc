// The two layout tests of UPDATE and INSERT ... SELECT: whether an UPDATE may
// overwrite rows in place, and whether a whole-table copy can move stored
// values unchanged.
#include "txn/update_paths.h"

namespace quorvel::txn {

// Every assignment has to pass, and the first that does not decides the answer; an empty list
// gives true.
bool assignments_allow_in_place(std::span<const AssignmentFacts> assignments,
                                FunctionRef<bool(std::uint32_t)> parameter_is_integer) {
  for (const AssignmentFacts& a : assignments) {
    const ColumnFacts& c = a.column;
    switch (c.default_fit) {
      case DefaultFit::None:
      case DefaultFit::MatchingLiteral: break;
      case DefaultFit::NullLiteral:
        if (!c.nullable) return false;
        break;
      case DefaultFit::Other: return false;
    }
    // A NOT NULL column needs only a fixed width, whatever form the assigned expression has.
    if (!c.nullable) {
      if (!c.fixed_width) return false;
      continue;
    }
    // A nullable column must be an integer computed from itself. NULL stays NULL in `c = c + 5`,
    // while `c = 5` would give a NULL row a value, so it is refused.
    if (!c.integer) return false;
    if (a.form == AssignedForm::ColumnLiteral) continue;
    if (a.form == AssignedForm::ColumnParameter && parameter_is_integer(a.parameter)) continue;
    return false;
  }
  return true;
}

// Columns are compared pairwise by index. Nullability may only widen: NOT NULL into nullable
// passes, the reverse does not.
bool copy_columns_compatible(std::span<const ColumnFacts> source, std::span<const ColumnFacts> target) {
  if (source.size() != target.size()) return false;
  for (std::size_t i = 0; i < source.size(); ++i) {
    const ColumnFacts& s = source[i];
    const ColumnFacts& t = target[i];
    if (s.position != t.position || s.data_type != t.data_type || s.vector_dimension != t.vector_dimension ||
        s.collation != t.collation || (s.nullable && !t.nullable) || s.generated || t.generated ||
        s.default_fit != DefaultFit::None || t.default_fit != DefaultFit::None) {
      return false;
    }
  }
  return true;
}

}  // namespace quorvel::txn
