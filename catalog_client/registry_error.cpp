#include "catalog_client/registry_error.h"

#include <fmt/format.h>

#include "common/overload.h"

namespace morvel::catalog_client {

std::string CatalogRegistryError::message() const {
  using K = CatalogRegistryErrorKinds;
  return std::visit(
      Overload{
          [](const K::CatalogNotFound& e) { return "カタログが見つかりません: " + e.catalog; },
          [](const K::CatalogAlreadyExists& e) { return "カタログは既に存在します: " + e.catalog; },
          [](const K::NamespaceNotFound& e) {
            return fmt::format("ネームスペースが見つかりません: {}.{}", e.catalog, e.ns);
          },
          [](const K::NamespaceAlreadyExists& e) {
            return fmt::format("ネームスペースは既に存在します: {}.{}", e.catalog, e.ns);
          },
          [](const K::TableNotFound& e) { return "table not found: " + e.table; },
          [](const K::TableAlreadyExists& e) { return "テーブルは既に存在します: " + e.table; },
          [](const K::UnsupportedDataSourceFormat& e) {
            return "unsupported data source format: " + e.format;
          },
          [](const K::CatalogLockPoisoned&) { return std::string("catalog lock poisoned"); },
      },
      variant());
}

}  // namespace morvel::catalog_client

template class morvel::ErrorVariant<morvel::catalog_client::CatalogRegistryErrorKinds>;
