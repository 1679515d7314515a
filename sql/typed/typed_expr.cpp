/*
 * Defines the DeepBox members here, where the node types are complete, and instantiates them once
 * for expressions and window specs. It also builds the calls that stand for constructs without a
 * node of their own.
 */
#include "sql/typed/typed_expr.h"

namespace morvel::sql {

TypedExprKind::TypedExprKind() = default;
MORVEL_DEFINE_COPY_AND_MOVE(TypedExprKind);

template <class T>
DeepBox<T>::DeepBox(T&& value) : p_(std::make_unique<T>(std::move(value))) {}
template <class T>
DeepBox<T>::DeepBox(const T& value) : p_(std::make_unique<T>(value)) {}
template <class T>
DeepBox<T>::DeepBox(std::in_place_t) : p_(new T) {}  // default-initialised: no zeroing first
template <class T>
DeepBox<T>::DeepBox(const DeepBox& other)
    : p_(other.p_ ? std::make_unique<T>(*other.p_) : nullptr) {}
template <class T>
DeepBox<T>& DeepBox<T>::operator=(const DeepBox& other) {
  // The copy is finished before the old child is freed, so assigning from a box inside this one's
  // own subtree works.
  if (this != &other) p_ = other.p_ ? std::make_unique<T>(*other.p_) : nullptr;
  return *this;
}
template <class T>
DeepBox<T>::~DeepBox() = default;

template class DeepBox<TypedExpr>;
template class DeepBox<TypedWindowSpec>;

TypedExpr make_internal_call(std::string name, std::vector<TypedExpr> args, ResolvedType type,
                             ast::Span span) {
  // Flags, filter, ordering and window keep their defaults, which mean absent.
  TypedExprKind::FunctionCall call;
  call.name = std::move(name);
  call.args = std::move(args);
  return TypedExpr{TypedExprKind{std::move(call)}, std::move(type), span};
}

}  // namespace morvel::sql

// Matches the extern template declarations in the header, which stop other users from
// instantiating these vectors implicitly.
template class std::vector<morvel::sql::TypedExpr>;
template class std::vector<morvel::sql::SortExpr>;
