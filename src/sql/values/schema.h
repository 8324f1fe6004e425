#pragma once
// Everything a user of table definitions needs: the schema objects
// (schema_objects.h), the seam to stored expressions (schema_expr.h) and
// what an evaluation of a stored expression sees (eval_context.h).
#include "sql/values/eval_context.h"
#include "sql/values/schema_expr.h"
#include "sql/values/schema_objects.h"
