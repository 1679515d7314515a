#include "dataframe/ops/row_keys.h"

#include <arrow/api.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>

namespace morvel::dataframe {
namespace {

constexpr uint64_t kNullHash = 0x6a09e667f3bcc909ULL;

inline uint64_t mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h *= 0xff51afd7ed558ccdULL;
  return h ^ (h >> 33);
}

inline uint64_t finish(uint64_t h) {
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  return h ^ (h >> 33);
}

}  // namespace

bool is_key_type(const arrow::DataType& type) {
  using T = arrow::Type;
  switch (type.id()) {
    case T::BOOL:
    case T::INT8:
    case T::INT16:
    case T::INT32:
    case T::INT64:
    case T::UINT8:
    case T::UINT16:
    case T::UINT32:
    case T::UINT64:
    case T::FLOAT:
    case T::DOUBLE:
    case T::STRING:
      return true;
    default:
      return false;
  }
}

std::optional<int64_t> first_valid_row(const arrow::Array& array) {
  if (array.type_id() == arrow::Type::NA) return std::nullopt;
  if (array.null_count() == array.length()) return std::nullopt;
  if (array.null_count() == 0) return int64_t{0};
  for (int64_t i = 0; i < array.length(); ++i)
    if (array.IsValid(i)) return i;
  return std::nullopt;
}

KeyColumn::KeyColumn(const arrow::Array& array, bool all_null) {
  const auto& data = *array.data();
  offset_ = data.offset;
  length_ = data.length;
  if (all_null || !is_key_type(*array.type())) {
    all_null_ = true;
    width_ = 8;
    return;
  }
  if (array.null_count() > 0 && data.buffers[0]) validity_ = data.buffers[0]->data();
  switch (array.type_id()) {
    case arrow::Type::STRING:
      width_ = 0;
      offsets_ = data.GetValues<int32_t>(1, 0);
      chars_ = data.buffers[2] ? reinterpret_cast<const char*>(data.buffers[2]->data()) : "";
      return;
    case arrow::Type::BOOL:
      width_ = -1;
      break;
    default:
      width_ = static_cast<const arrow::FixedWidthType&>(*array.type()).bit_width() / 8;
      break;
  }
  data_ = data.buffers[1] ? data.buffers[1]->data() : nullptr;
}

uint64_t KeyColumn::bits(int64_t row) const {
  const int64_t i = offset_ + row;
  switch (width_) {
    case -1:
      return (data_[i >> 3] >> (i & 7)) & 1;
    case 1:
      return data_[i];
    case 2: {
      uint16_t v;
      std::memcpy(&v, data_ + i * 2, 2);
      return v;
    }
    case 4: {
      uint32_t v;
      std::memcpy(&v, data_ + i * 4, 4);
      return v;
    }
    default: {
      uint64_t v;
      std::memcpy(&v, data_ + i * 8, 8);
      return v;
    }
  }
}

void KeyColumn::hash_into(std::vector<uint64_t>& hashes) const {
  const int64_t n = std::min(length_, static_cast<int64_t>(hashes.size()));
  if (width_ == 0) {
    std::hash<std::string_view> h;
    for (int64_t r = 0; r < n; ++r) hashes[r] = mix(hashes[r], is_null(r) ? kNullHash : h(text(r)));
    return;
  }
  if (all_null_) {
    for (int64_t r = 0; r < n; ++r) hashes[r] = mix(hashes[r], kNullHash);
    return;
  }
  if (validity_ == nullptr && width_ == 8) {
    const auto* v = reinterpret_cast<const uint8_t*>(data_) + offset_ * 8;
    for (int64_t r = 0; r < n; ++r) {
      uint64_t x;
      std::memcpy(&x, v + r * 8, 8);
      hashes[r] = mix(hashes[r], x);
    }
    return;
  }
  for (int64_t r = 0; r < n; ++r) hashes[r] = mix(hashes[r], is_null(r) ? kNullHash : bits(r));
}

bool KeyColumn::equal(int64_t a, const KeyColumn& other, int64_t b) const {
  const bool na = is_null(a), nb = other.is_null(b);
  if (na || nb) return na && nb;
  if (width_ == 0) return text(a) == other.text(b);
  return bits(a) == other.bits(b);
}

std::vector<uint64_t> hash_key_rows(const std::vector<KeyColumn>& columns, int64_t rows) {
  std::vector<uint64_t> hashes(static_cast<size_t>(rows), columns.size());
  for (const KeyColumn& c : columns) c.hash_into(hashes);
  for (uint64_t& h : hashes) h = finish(h);
  return hashes;
}

KeyIndex::KeyIndex(std::vector<KeyColumn> columns, int64_t rows) : columns_(std::move(columns)) {
  const std::vector<uint64_t> hashes = hash_key_rows(columns_, rows);
  slots_.assign(64, 0);
  mask_ = 63;
  row_keys_.resize(static_cast<size_t>(rows));
  for (int64_t r = 0; r < rows; ++r) {
    // The table stays at most half full; it grows with the keys, not with the rows.
    if (first_rows_.size() * 2 >= slots_.size()) grow();
    const uint64_t h = hashes[r];
    uint64_t slot = h & mask_;
    while (true) {
      const uint32_t s = slots_[slot];
      if (s == 0) {
        const auto key = static_cast<uint32_t>(first_rows_.size());
        slots_[slot] = key + 1;
        first_rows_.push_back(static_cast<uint32_t>(r));
        key_hashes_.push_back(h);
        row_keys_[r] = key;
        break;
      }
      if (key_hashes_[s - 1] == h && rows_equal(columns_, r, first_rows_[s - 1])) {
        row_keys_[r] = s - 1;
        break;
      }
      slot = (slot + 1) & mask_;
    }
  }
}

void KeyIndex::grow() {
  slots_.assign(slots_.size() * 2, 0);
  mask_ = slots_.size() - 1;
  for (size_t k = 0; k < key_hashes_.size(); ++k) {
    uint64_t slot = key_hashes_[k] & mask_;
    while (slots_[slot] != 0) slot = (slot + 1) & mask_;
    slots_[slot] = static_cast<uint32_t>(k + 1);
  }
}

bool KeyIndex::rows_equal(const std::vector<KeyColumn>& a, int64_t ra, int64_t rb) const {
  for (size_t c = 0; c < a.size(); ++c)
    if (!a[c].equal(ra, columns_[c], rb)) return false;
  return true;
}

int64_t KeyIndex::find(const std::vector<KeyColumn>& probe,
                       const std::vector<uint64_t>& probe_hashes, int64_t row) const {
  const uint64_t h = probe_hashes[row];
  uint64_t slot = h & mask_;
  while (true) {
    const uint32_t s = slots_[slot];
    if (s == 0) return -1;
    if (key_hashes_[s - 1] == h && rows_equal(probe, row, first_rows_[s - 1])) return s - 1;
    slot = (slot + 1) & mask_;
  }
}

}  // namespace morvel::dataframe
