// The shape every layer's error type shares: a closed set of kinds held in one std::variant,
// built implicitly from any kind so `return unexpected(SomeError::Kind{...});` reads plainly.
//
// A layer declares its kinds in a plain struct (the kinds and a `Variant` alias over them, in
// display/stored order) and derives its error from ErrorVariant<ThoseKinds>; the kinds stay
// reachable as `SomeError::Kind`. Display texts and wrapping conversions stay out of line in
// the layer's own .cpp, so headers that only pass errors along stay cheap to compile.
//
// Copying, moving and destroying an error are compiled once per error type too: its header
// declares `extern template class ErrorVariant<ThoseKinds>;` right after the kinds, and one .cpp
// of the layer defines `template class ErrorVariant<ThoseKinds>;`. Left inline, they made every
// object that includes the header instantiate the variant's visiting code for every kind, and
// for the kinds of every error nested in one (some seconds per object at the SQL layers).
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/overload.h"

namespace morvel {

template <class T, class Variant>
inline constexpr bool kIsAlternative = false;
template <class T, class... Alts>
inline constexpr bool kIsAlternative<T, std::variant<Alts...>> = (std::is_same_v<T, Alts> || ...);

template <class Kinds>
class ErrorVariant : public Kinds {
 public:
  using Variant = typename Kinds::Variant;

  // Implicit from exactly one of the kinds (so no other conversion can slip through).
  template <class V>
  requires kIsAlternative<std::remove_cvref_t<V>, Variant> ErrorVariant(V&& v)
      : v_(std::forward<V>(v)) {}

  // Position of the kind in the variant (the declared order).
  size_t index() const noexcept { return v_.index(); }
  template <class V>
  bool is() const noexcept {
    return std::holds_alternative<V>(v_);
  }
  template <class V>
  const V* get_if() const noexcept {
    return std::get_if<V>(&v_);
  }
  const Variant& variant() const noexcept { return v_; }

  ErrorVariant(const ErrorVariant&);
  ErrorVariant(ErrorVariant&&) noexcept;
  ErrorVariant& operator=(const ErrorVariant&);
  ErrorVariant& operator=(ErrorVariant&&) noexcept;
  ~ErrorVariant();

 protected:
  // For the wrapping conversions: builds kind V from `args` in place.
  template <class V, class... Args>
  explicit ErrorVariant(std::in_place_type_t<V> kind, Args&&... args)
      : v_(kind, std::forward<Args>(args)...) {}

  Variant v_;
};

template <class Kinds>
ErrorVariant<Kinds>::ErrorVariant(const ErrorVariant&) = default;
template <class Kinds>
ErrorVariant<Kinds>::ErrorVariant(ErrorVariant&&) noexcept = default;
template <class Kinds>
ErrorVariant<Kinds>& ErrorVariant<Kinds>::operator=(const ErrorVariant&) = default;
template <class Kinds>
ErrorVariant<Kinds>& ErrorVariant<Kinds>::operator=(ErrorVariant&&) noexcept = default;
template <class Kinds>
ErrorVariant<Kinds>::~ErrorVariant() = default;

}  // namespace morvel
