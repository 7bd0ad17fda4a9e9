#include "core/catalog/catalog_values.hpp"

namespace velmora::core {

const LanguageCatalogSnapshot& LanguageCatalogSnapshot::empty()
{
    static const LanguageCatalogSnapshot snapshot;
    return snapshot;
}

} // namespace velmora::core
