#include "providers/descriptors/provider_vocabulary.hpp"

namespace velmora::providers {

#define VELMORA_ENUM_JSON(E)                                                                                           \
    void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, E value)                               \
    {                                                                                                                  \
        jv = json::enumValue(value);                                                                                   \
    }                                                                                                                  \
    E tag_invoke(const boost::json::value_to_tag<E>&, const boost::json::value& jv)                                    \
    {                                                                                                                  \
        return json::Decoder<E>::decode(jv);                                                                           \
    }

VELMORA_ENUM_JSON(ProviderProtocolFamily)
VELMORA_ENUM_JSON(ProviderAuthenticationMode)
VELMORA_ENUM_JSON(ProviderOriginPolicy)
VELMORA_ENUM_JSON(ProviderCatalogPolicy)
VELMORA_ENUM_JSON(ProviderBoundaryPolicy)

#undef VELMORA_ENUM_JSON

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const ProviderFactoryKey& key)
{
    jv = key.rawValue;
}

ProviderFactoryKey tag_invoke(const boost::json::value_to_tag<ProviderFactoryKey>&, const boost::json::value& jv)
{
    return ProviderFactoryKey{json::decode<std::string>(jv)};
}

}  // namespace velmora::providers
