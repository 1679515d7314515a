/*
 * Gets the message text by wrapping whichever kind is held in an EmbeddedError, and instantiates
 * the shared variant template once.
 */
#include "catalog_client/registry_error.h"

namespace morvel::catalog_client {

std::string CatalogRegistryError::message() const {
  return std::visit([](const auto& kind) { return embedded::EmbeddedError(kind).message(); },
                    variant());
}

}  // namespace morvel::catalog_client

template class morvel::ErrorVariant<morvel::catalog_client::CatalogRegistryErrorKinds>;
