// Records for the catalog tests: a validated cloud route and a capability record proven over it.
#pragma once

#include "models/profile_fixtures.hpp"
#include "providers/catalog/stage_capability_record.hpp"

namespace velmora::providers::fixtures {

inline ValidatedProviderRoute cloudTranslationRoute()
{
    ValidatedProviderRoute route;
    route.origin = *ValidatedProviderOrigin::fromURL("https://api.example.com");
    route.rootAbsolutePath = "/v1/chat/completions";
    route.stage = models::ModelStage::translation;
    route.modelID = "mt-model";
    route.protocolVersion = "openai-compatible-v1";
    route.capabilityFingerprint = "fp-mt";
    route.providerID = ProviderID{"openai-compatible.v1"};
    route.executionLocation = models::ExecutionLocation::cloudService;
    route.boundary = ProcessingBoundary::publicCloud;
    route.securityClass = EndpointSecurityClass::cloudHTTPS;
    route.validatedAt = Date{700000000.25};
    return route;
}

// A record of the cloud profile's translation stage, proven en to zh-Hant.
inline ProviderStageCapabilityRecord provenTranslation()
{
    return ProviderStageCapabilityRecord::verified(models::fixtures::cloudProfile("c1"),
                                                   models::ModelStage::translation, cloudTranslationRoute(),
                                                   core::LanguageDirection::defaultDirection(), Date{700000100.5});
}

inline boost::json::object toObject(const auto& value) { return boost::json::value_from(value).as_object(); }

template <class T>
T roundTripped(const T& value)
{
    return json::decode<T>(json::parse(boost::json::serialize(boost::json::value_from(value))));
}

}  // namespace velmora::providers::fixtures
