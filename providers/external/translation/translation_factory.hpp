// The provider registry's translation factory for the external-compatible protocol: before it
// builds the engine it fetches the capabilities document once more under a 10-second preflight and
// requires the model's fingerprint, the derived route and the request limits to be what the
// profile was validated against.
#pragma once

#include "providers/environment/provider_environment.hpp"
#include "providers/external/translation/translation_engine.hpp"
#include "providers/registry/engine_factory.hpp"

#include <memory>

namespace velmora::providers::external {

inline constexpr double preflightDeadlineSeconds = 10;

// Throws ModelProviderFailure of the translation stage: serviceUnavailable for an assignment this
// factory does not serve, the consent gate's failures, credentialUnavailable for a lease that is
// not the credential store's, the preflight's converted failure, and protocolViolation for a
// document that no longer matches the profile.
runtime::Awaitable<std::shared_ptr<ExternalTranslationEngine>>
makeExternalTranslationEngine(ResolvedProviderContext context, std::shared_ptr<ExternalProviderTransport> transport,
                              ProviderEnvironment environment);

// The factory under the external-compatible provider identifier, sharing `transport`.
TranslationEngineFactories externalTranslationFactories(std::shared_ptr<ExternalProviderTransport> transport,
                                                        ProviderEnvironment environment);

}  // namespace velmora::providers::external
