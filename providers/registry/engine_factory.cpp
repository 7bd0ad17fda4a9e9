#include "providers/registry/engine_factory.hpp"

#include "platform/text/unicode_text.hpp"
#include "providers/descriptors/provider_descriptor.hpp"

#include <algorithm>

namespace velmora::providers {

using models::ExecutionLocation;
using models::ModelStage;
using Category = ModelProviderFailureCategory;

ModelProviderFailure providerFailure(Category category, ModelStage stage, const ResolvedProviderContext& context)
{
    const auto& assignment = context.assignment();
    return ModelProviderFailure::fromTemplate(category, stage, assignment.profileID, assignment.providerID);
}

std::shared_ptr<const ProviderConsentEgressGate> requireConsentGate(const ResolvedProviderContext& context)
{
    const auto& assignment = context.assignment();
    if (assignment.executionLocation == ExecutionLocation::cloudService) {
        if (!context.consentGate)
            throw providerFailure(Category::consentMissing, assignment.stage, context);
        return context.consentGate;
    }
    if (context.consentGate)
        throw providerFailure(Category::protocolViolation, assignment.stage, context);
    return nullptr;
}

ValidatedProviderRoute requireRuntimeRoute(const ResolvedProviderContext& context, const ProviderID& providerID,
                                           ModelStage stage)
{
    requireConsentGate(context);
    const auto refuse = [&] { return providerFailure(Category::protocolViolation, stage, context); };
    const auto& descriptors = ModelProviderDescriptor::builtIn();
    const auto descriptor = std::find_if(descriptors.begin(), descriptors.end(),
                                         [&](const ModelProviderDescriptor& d) { return d.providerID == providerID; });
    if (descriptor == descriptors.end())
        throw refuse();
    const auto policy = descriptor->stageRuntimeRoutePolicy(stage);
    if (!policy)
        throw refuse();
    const auto& assignment = context.assignment();
    if (assignment.stage != stage || assignment.providerID != providerID || assignment.profileRevision < 1 ||
        !assignment.validatedRoute)
        throw refuse();
    if (assignment.modelID.empty() || platform::text::trimmedWhitespace(assignment.modelID) != assignment.modelID)
        throw refuse();
    const auto& route = *assignment.validatedRoute;
    if (!policy->admits(route, assignment.executionLocation, assignment.modelID, assignment.capabilityFingerprint,
                        route.origin))
        throw refuse();
    return route;
}

std::shared_ptr<const ModelCredentialLease> requireAuthorization(const ResolvedProviderContext& context,
                                                                 CredentialRequirement requirement)
{
    const auto& assignment = context.assignment();
    const auto& lease = context.authorization;
    const auto matches = [&] {
        return lease && assignment.credentialID && assignment.credentialLeaseID &&
            lease->credentialID() == *assignment.credentialID && lease->leaseID() == *assignment.credentialLeaseID &&
            lease->stage() == assignment.stage;
    };
    switch (requirement) {
    case CredentialRequirement::required:
        if (!matches())
            throw providerFailure(Category::credentialMissing, assignment.stage, context);
        return lease;
    case CredentialRequirement::optional:
        if (!lease && !assignment.credentialID && !assignment.credentialLeaseID)
            return nullptr;
        if (!matches())
            throw providerFailure(Category::credentialMissing, assignment.stage, context);
        return lease;
    case CredentialRequirement::forbidden:
        if (lease || assignment.credentialID || assignment.credentialLeaseID)
            throw providerFailure(Category::protocolViolation, assignment.stage, context);
        return nullptr;
    }
    throw providerFailure(Category::protocolViolation, assignment.stage, context);
}

}  // namespace velmora::providers
