// Decoder of SQL data types: 22 variants tagged by "variant", five with fields of their own.
#include "sql/ast/decoders.h"

namespace morvel::sql::ast {

using P = Presence;
using D = DataType;

// A name's position is the index of its alternative, so this list and the variant must keep one
// order: Integer is 0, Decimal 16 and Vector 21. Int and Integer, like Bool and Boolean, stay
// separate alternatives; decoding does not fold them together. Array, Map and Struct hold further
// types, so decoding recurses: an array of vectors comes through this table twice. Among the
// records, only Vector's metric is Optional.
MORVEL_TAGGED(DataType, "DataType", "Integer", "Int", "BigInt", "SmallSerial", "Serial",
              "BigSerial", "Float", "Double", "Text", "Blob", "Boolean", "Bool", "Timestamp",
              "Date", "Time", "Interval", "Decimal", "Json", "Array", "Map", "Struct", "Vector")

MORVEL_RECORD(D::Decimal, "struct variant DataType::Decimal",
              field<&D::Decimal::precision>("precision"), field<&D::Decimal::scale>("scale"))
MORVEL_GENERAL_RECORD(D::Array, "struct variant DataType::Array",
                      field<&D::Array::element>("element"))
MORVEL_GENERAL_RECORD(D::Map, "struct variant DataType::Map", field<&D::Map::key>("key"),
                      field<&D::Map::value>("value"))
MORVEL_GENERAL_RECORD(D::Struct, "struct variant DataType::Struct",
                      field<&D::Struct::fields>("fields"))
MORVEL_RECORD(D::Vector, "struct variant DataType::Vector",
              field<&D::Vector::dimension>("dimension"),
              field<&D::Vector::metric>("metric", P::Optional))
MORVEL_GENERAL_RECORD(StructField, "struct StructField", field<&StructField::name>("name"),
                      field<&StructField::data_type>("data_type"))

}  // namespace morvel::sql::ast
