#include "vector/register.h"

#include "sql/exec/scan/ann_topk.h"
#include "vector/ann_topk_exec.h"

namespace quorvel::vector {

void register_vector_support() noexcept {
  sql::AnnTopkHooks hooks;
  hooks.try_ann_topk = &execute_ann_topk;
  sql::set_ann_topk_hooks(hooks);
}

}  // namespace quorvel::vector
