// Box<T>: one owned child of a tree node with value semantics. Copying a Box copies the child
// deeply, so expression trees and plans are plain values without shared nodes.
#pragma once

#include <memory>
#include <utility>

namespace morvel::dataframe {

template <class T>
class Box {
 public:
  Box(T value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit by design
  Box(const Box& other) : p_(std::make_unique<T>(*other.p_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) p_ = std::make_unique<T>(*other.p_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T* get() { return p_.get(); }
  const T* get() const { return p_.get(); }

  // Takes the child out; the box is empty afterwards and may only be assigned or destroyed.
  T take() && { return std::move(*p_); }

 private:
  std::unique_ptr<T> p_;
};

}  // namespace morvel::dataframe
