#pragma once
// The parts of a syntax tree that hold expressions without opening a scope
// of names: ORDER BY lists, window specifications, function arguments and
// the clauses of a call. A walker over the tree derives from ExprPartsWalk
// and supplies `expr(ast::Expr&)` and `query(ast::Query&)`; these helpers
// hand every expression and subquery inside such a part to them.
#include <vector>

#include "sql/parser/ast.h"

namespace quorvel::sql::ast {

template <class Walker>
class ExprPartsWalk {
 protected:
  void order_by(std::vector<OrderByExpr>& list) {
    for (OrderByExpr& o : list) self().expr(o.expr);
  }
  void window(WindowSpec& w) {
    for (Expr& p : w.partition_by) self().expr(p);
    order_by(w.order_by);
    if (w.frame) {
      if (w.frame->start.offset) self().expr(*w.frame->start.offset);
      if (w.frame->end && w.frame->end->offset) self().expr(*w.frame->end->offset);
    }
  }
  void args(std::vector<FunctionArg>& list) {
    for (FunctionArg& a : list)
      if (a.expr) self().expr(*a.expr);
  }
  void function(Function& f) {
    args(f.args);
    if (f.parameters) args(*f.parameters);
    order_by(f.arg_order_by);
    if (f.arg_limit) self().expr(*f.arg_limit);
    order_by(f.within_group);
    if (f.filter) self().expr(*f.filter);
    if (f.over) window(*f.over);
    if (f.subquery) self().query(*f.subquery);
  }

 private:
  Walker& self() { return static_cast<Walker&>(*this); }
};

}  // namespace quorvel::sql::ast
