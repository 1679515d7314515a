// Byte-string columns held the way Arrow holds them, so that batches pass to Arrow arrays
// without a copy per value: variable-length strings as one offsets array and one data buffer
// (Arrow's large-binary layout), fixed-width strings as one buffer of count × width bytes
// (Arrow's fixed-size-binary layout). The column encodings decode straight into these.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <span>
#include <vector>

#include "common/bytes.h"

namespace morvel::columnar {

// Forward iterator over the values of a byte-string column, yielding views into its buffer.
template <class Column>
class ByteStringIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = ByteView;
  using difference_type = std::ptrdiff_t;
  using reference = ByteView;
  using pointer = void;

  ByteStringIterator() = default;
  ByteStringIterator(const Column* column, size_t index) : column_(column), index_(index) {}
  ByteView operator*() const { return (*column_)[index_]; }
  ByteStringIterator& operator++() {
    ++index_;
    return *this;
  }
  ByteStringIterator operator++(int) {
    ByteStringIterator old = *this;
    ++index_;
    return old;
  }
  friend bool operator==(const ByteStringIterator& a, const ByteStringIterator& b) {
    return a.index_ == b.index_;
  }

 private:
  const Column* column_ = nullptr;
  size_t index_ = 0;
};

// Variable-length byte strings: value i is data[offsets[i], offsets[i + 1]). `offsets` holds
// size() + 1 entries, the first 0, never decreasing, the last data().size(). Values are
// appended; a column is not changed in place. Not thread-safe for writers.
class BinaryValues {
 public:
  BinaryValues() : offsets_{0} {}
  BinaryValues(std::initializer_list<Bytes> values) : BinaryValues() {
    size_t bytes = 0;
    for (const Bytes& v : values) bytes += v.size();
    reserve(values.size(), bytes);
    for (const Bytes& v : values) push_back(v);
  }
  // Takes buffers already in the layout above; the caller guarantees its rules.
  BinaryValues(std::vector<int64_t> offsets, Bytes data)
      : offsets_(std::move(offsets)), data_(std::move(data)) {}

  size_t size() const { return offsets_.size() - 1; }
  bool empty() const { return offsets_.size() == 1; }
  ByteView operator[](size_t i) const {
    return ByteView(data_.data() + offsets_[i], static_cast<size_t>(offsets_[i + 1] - offsets_[i]));
  }
  ByteView back() const { return (*this)[size() - 1]; }
  // The value count and total bytes a caller is about to append.
  void reserve(size_t count, size_t bytes) {
    offsets_.reserve(offsets_.size() + count);
    data_.reserve(data_.size() + bytes);
  }
  void push_back(ByteView v) {
    data_.insert(data_.end(), v.begin(), v.end());
    offsets_.push_back(static_cast<int64_t>(data_.size()));
  }
  // Values [begin, end) as a new column.
  BinaryValues slice(size_t begin, size_t end) const {
    std::vector<int64_t> offsets(end - begin + 1);
    const int64_t base = offsets_[begin];
    for (size_t i = begin; i <= end; ++i) offsets[i - begin] = offsets_[i] - base;
    return BinaryValues(std::move(offsets),
                        Bytes(data_.begin() + base, data_.begin() + offsets_[end]));
  }

  std::span<const int64_t> offsets() const { return offsets_; }
  ByteView data() const { return data_; }

  ByteStringIterator<BinaryValues> begin() const { return {this, 0}; }
  ByteStringIterator<BinaryValues> end() const { return {this, size()}; }

  friend bool operator==(const BinaryValues& a, const BinaryValues& b) {
    return a.offsets_ == b.offsets_ && a.data_ == b.data_;
  }

 private:
  std::vector<int64_t> offsets_;
  Bytes data_;
};

// Byte strings of exactly `length` bytes each: value i is data[i × length, (i + 1) × length).
// The count is kept apart so that a width of 0 still has rows.
class FixedValues {
 public:
  FixedValues() = default;
  explicit FixedValues(uint16_t length) : length_(length) {}
  // Producers hand in values of exactly `length` bytes; a value of another length is kept
  // as its bytes and makes the column ragged (`ragged()`), which the segment writer refuses.
  FixedValues(std::initializer_list<Bytes> values, uint16_t length) : length_(length) {
    for (const Bytes& v : values) push_back(v);
  }
  // Takes `count` values laid out back to back in `data` (data.size() == count × length).
  FixedValues(Bytes data, size_t count, uint16_t length)
      : data_(std::move(data)), count_(count), length_(length) {}

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  uint16_t length() const { return length_; }
  ByteView operator[](size_t i) const { return ByteView(data_.data() + i * length_, length_); }
  void reserve(size_t count) { data_.reserve(data_.size() + count * length_); }
  void push_back(ByteView v) {
    data_.insert(data_.end(), v.begin(), v.end());
    ++count_;
  }
  // True when the bytes held are not count × length (a producer appended a wrong length).
  bool ragged() const { return data_.size() != count_ * length_; }
  FixedValues slice(size_t begin, size_t end) const {
    return FixedValues(Bytes(data_.begin() + begin * length_, data_.begin() + end * length_),
                       end - begin, length_);
  }

  ByteView data() const { return data_; }

  ByteStringIterator<FixedValues> begin() const { return {this, 0}; }
  ByteStringIterator<FixedValues> end() const { return {this, size()}; }

  friend bool operator==(const FixedValues& a, const FixedValues& b) {
    return a.length_ == b.length_ && a.count_ == b.count_ && a.data_ == b.data_;
  }

 private:
  Bytes data_;
  size_t count_ = 0;
  uint16_t length_ = 0;
};

}  // namespace morvel::columnar
