// Declares in a class, and defines in its .cpp, the class's copies, moves and destructor out of
// line, each as the compiler would make it.
#pragma once

// Out of line so that they are compiled once, in the class's .cpp, rather than in every object
// that copies, moves or drops one (over everything it holds, a variant's visits over all its
// alternatives among them); a class whose default constructor costs as much declares that out
// of line beside them. Write `MORVEL_DECLARE_COPY_AND_MOVE(T);` in class T and
// `MORVEL_DEFINE_COPY_AND_MOVE(T);` in T's namespace in its .cpp.
#define MORVEL_DECLARE_COPY_AND_MOVE(T) \
  T(const T&);                          \
  T(T&&) noexcept;                      \
  T& operator=(const T&);               \
  T& operator=(T&&) noexcept;           \
  ~T()

#define MORVEL_DEFINE_COPY_AND_MOVE(T)     \
  T::T(const T&) = default;                \
  T::T(T&&) noexcept = default;            \
  T& T::operator=(const T&) = default;     \
  T& T::operator=(T&&) noexcept = default; \
  T::~T() = default
