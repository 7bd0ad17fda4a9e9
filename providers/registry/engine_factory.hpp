// How the registry turns a resolved stage into an engine: one factory per provider and stage,
// and the checks that the cloud and local factories share before they build anything.
#pragma once

#include "core/transcription/transcription_engine.hpp"
#include "core/translation/translation_engine.hpp"
#include "providers/failure/model_provider_failure.hpp"
#include "providers/registry/resolved_provider_context.hpp"
#include "runtime/cancellation.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>

namespace velmora::providers {

// A factory makes a new engine for one context or throws a ModelProviderFailure. It may be called
// from any thread and keeps no state between calls beyond what it captured when registered (the
// registry keeps a copy of the factory alive until its call completes, so a coroutine lambda may
// read its captures). It never releases the context's lease, which stays with the resolver.
using TranscriptionEngineFactory =
    std::function<runtime::Awaitable<std::shared_ptr<core::TranscriptionEngine>>(ResolvedProviderContext context)>;
using TranslationEngineFactory =
    std::function<runtime::Awaitable<std::shared_ptr<core::TranslationEngine>>(ResolvedProviderContext context)>;

using TranscriptionEngineFactories = std::unordered_map<ProviderID, TranscriptionEngineFactory>;
using TranslationEngineFactories = std::unordered_map<ProviderID, TranslationEngineFactory>;

// Whether a factory needs the stage's credential lease, may take one, or must have none.
enum class CredentialRequirement { required, optional, forbidden };

// The failure a factory or check raises for a stage of the context's profile and provider.
ModelProviderFailure providerFailure(ModelProviderFailureCategory category, models::ModelStage stage,
                                     const ResolvedProviderContext& context);

// A cloud stage must carry its consent gate, which is returned; any other stage must carry none.
// Throws consentRequired (cloud without gate) or protocolViolation (gate off the cloud), for the
// assignment's stage.
std::shared_ptr<const ProviderConsentEgressGate> requireConsentGate(const ResolvedProviderContext& context);

// The consent-gate check, then the route the calling factory's engine may use: the built-in
// descriptor of `providerID` must have a route policy for `stage`, the assignment must be of that
// stage and provider, revision 1 or later, with a route and a trimmed, non-empty model, and the
// policy must admit the route. Throws protocolViolation for `stage` otherwise.
ValidatedProviderRoute requireRuntimeRoute(const ResolvedProviderContext& context, const ProviderID& providerID,
                                           models::ModelStage stage);

// The stage's lease as the requirement allows: it must name the assignment's credential, lease and
// stage. Throws credentialUnavailable (required or optional) or protocolViolation (forbidden), for
// the assignment's stage.
std::shared_ptr<const ModelCredentialLease> requireAuthorization(const ResolvedProviderContext& context,
                                                                 CredentialRequirement requirement);

}  // namespace velmora::providers
