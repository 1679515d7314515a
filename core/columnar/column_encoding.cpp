/*
 * Maps each encoding id to the functions that encode and decode it. Two small adapters wrap plain
 * function pointers in the virtual interfaces, and constant tables indexed by the numeric id hold
 * them. encoder_for and decoder_for only index these tables, so a call runs from lookup through
 * one virtual call to the encoding's own function, with no mutable state shared.
 */
#include "core/columnar/column_encoding.h"

#include <array>

namespace morvel::columnar {
namespace {

using EncodeFn = ColumnarResult<Bytes> (*)(const ColumnData&, const NullBitmap*);
using DecodeFn = ColumnarResult<DecodedColumn> (*)(ByteView, LogicalType, uint64_t);

class TableEncoder final : public ColumnEncoder {
 public:
  constexpr TableEncoder(EncodingKind kind, EncodeFn fn) : kind_(kind), fn_(fn) {}
  ColumnarResult<Bytes> encode(const ColumnData& values, const NullBitmap* nulls) const override {
    return fn_(values, nulls);
  }
  EncodingKind kind() const override { return kind_; }

 private:
  EncodingKind kind_;
  EncodeFn fn_;
};

class TableDecoder final : public ColumnDecoder {
 public:
  constexpr explicit TableDecoder(DecodeFn fn) : fn_(fn) {}
  // The default for max_rows belongs to the base declaration, so only calls made through
  // ColumnDecoder may omit it.
  ColumnarResult<DecodedColumn> decode(ByteView chunk, LogicalType type,
                                       uint64_t max_rows) const override {
    return fn_(chunk, type, max_rows);
  }

 private:
  DecodeFn fn_;
};

const TableEncoder kPlainEncoder{EncodingKind::Plain, plain_encode};
const TableEncoder kDictionaryEncoder{EncodingKind::Dictionary, dictionary_encode};
const TableEncoder kRleEncoder{EncodingKind::Rle, rle_encode};
const TableEncoder kBitpackEncoder{EncodingKind::Bitpack, bitpack_encode};
const TableEncoder kDeltaEncoder{EncodingKind::Delta, delta_encode};
const TableEncoder kBssEncoder{EncodingKind::ByteStreamSplit, byte_stream_split_encode};
const TableEncoder kForEncoder{EncodingKind::For, for_encode};
const TableEncoder kIncrementalEncoder{EncodingKind::IncrementalString, incremental_string_encode};

// Position is the id, so the nullptr slots at 5 and 8 keep later entries aligned. A list cut short
// would still compile, its tail filled with nullptr.
const std::array<const ColumnEncoder*, kEncodingKindCount> kEncoders = {
    &kPlainEncoder, &kDictionaryEncoder, &kRleEncoder, &kBitpackEncoder, &kDeltaEncoder,
    nullptr,        &kBssEncoder,        &kForEncoder, nullptr,          &kIncrementalEncoder};

// TableDecoder has no default constructor, so a missing entry here fails to compile.
const std::array<TableDecoder, kEncodingKindCount> kDecoders = {
    TableDecoder{plain_decode},
    TableDecoder{dictionary_decode},
    TableDecoder{rle_decode},
    TableDecoder{bitpack_decode},
    TableDecoder{delta_decode},
    TableDecoder{plain_decode},
    TableDecoder{byte_stream_split_decode},
    TableDecoder{for_decode},
    TableDecoder{pfor_decode},
    TableDecoder{incremental_string_decode}};

}  // namespace

// Callers must check for nullptr: id 8 yields it from the table, an id of 10 from the bound check.
const ColumnEncoder* encoder_for(EncodingKind kind) {
  const auto id = static_cast<size_t>(kind);
  return id < kEncoders.size() ? kEncoders[id] : nullptr;
}

// An id past the table, such as 10, falls back to entry 0, the plain decoder.
const ColumnDecoder& decoder_for(EncodingKind kind) {
  const auto id = static_cast<size_t>(kind);
  return kDecoders[id < kDecoders.size() ? id : 0];
}

}  // namespace morvel::columnar
