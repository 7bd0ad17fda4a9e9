#include "core/catalog/language_catalog_snapshot.hpp"

namespace velmora::core {

const LanguageCatalogSnapshot& LanguageCatalogSnapshot::empty()
{
    static const LanguageCatalogSnapshot snapshot;
    return snapshot;
}

} // namespace velmora::core
