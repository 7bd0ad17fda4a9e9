#include "providers/registry/resolved_provider_context.hpp"

#include <boost/container_hash/hash.hpp>
#include <boost/uuid/uuid_hash.hpp>

#include <utility>

namespace velmora::providers {

namespace {

using consent::CloudConsentScope;
using consent::CloudProcessingConsent;

std::optional<CloudProcessingConsent> keptIfActive(std::optional<CloudProcessingConsent> record)
{
    if (record && record->scope != CloudConsentScope::active)
        return std::nullopt;
    return record;
}

// Feeds values into one seed. Enumerations go in as their raw texts, optionals as a marker (0 or
// 1) followed by the value, so that hashing follows equality field by field.
class HashFeed {
public:
    std::size_t seed = 0;

    void text(std::string_view value) { boost::hash_combine(seed, std::hash<std::string_view>{}(value)); }
    void integer(std::int64_t value) { boost::hash_combine(seed, value); }
    void uuid(const platform::Uuid& value) { boost::hash_combine(seed, boost::hash<platform::Uuid>{}(value)); }
    void date(const Date& value) { boost::hash_combine(seed, value.secondsSinceReference); }
    void marker(bool present) { boost::hash_combine(seed, static_cast<unsigned char>(present ? 1 : 0)); }
    void mix(std::size_t value) { boost::hash_combine(seed, value); }

    template <class T, class Feed>
    void optional(const std::optional<T>& value, Feed feed)
    {
        marker(value.has_value());
        if (value)
            feed(*value);
    }

    void origin(const ValidatedProviderOrigin& value)
    {
        text(value.scheme);
        text(value.host);
        integer(value.port);
    }

    void route(const ValidatedProviderRoute& value)
    {
        origin(value.origin);
        text(value.rootAbsolutePath);
        text(models::toString(value.stage));
        text(value.modelID);
        text(value.protocolVersion);
        text(value.capabilityFingerprint);
        text(value.providerID.rawValue);
        text(models::toString(value.executionLocation));
        text(toString(value.boundary));
        text(toString(value.securityClass));
        date(value.validatedAt);
    }

    void fingerprint(const consent::CloudStageConfigurationFingerprint& value)
    {
        text(models::toString(value.stage));
        text(value.modelID);
        text(value.sourceLanguage.rawValue);
        optional(value.targetLanguage, [this](const core::LanguageTag& tag) { text(tag.rawValue); });
        text(value.protocolVersion);
        text(value.capabilityFingerprint);
        optional(value.languageCapability, [this](const models::ModelLanguageCapability& c) {
            mix(std::hash<models::ModelLanguageCapability>{}(c));
        });
    }

    void consent(const CloudProcessingConsent& value)
    {
        uuid(value.id);
        text(value.profileID.rawValue);
        integer(value.profileRevision);
        text(value.providerID.rawValue);
        origin(value.endpointOrigin);
        text(models::toString(value.stage));
        optional(value.modelID, [this](const std::string& model) { text(model); });
        optional(value.configurationFingerprint, [this](const auto& f) { fingerprint(f); });
        // A set iterates in one order whatever order its elements were added in.
        integer(static_cast<std::int64_t>(value.dataClasses.size()));
        for (const auto dataClass : value.dataClasses)
            text(json::enumToString(dataClass));
        text(value.disclosureVersion);
        text(json::enumToString(value.scope));
        text(json::enumToString(value.decision));
        optional(value.acceptedAt, [this](const Date& d) { date(d); });
        date(value.consentCommittedAt);
        optional(value.validationIntentID, [this](const platform::Uuid& u) { uuid(u); });
        optional(value.semanticProbeOperationID, [this](const platform::Uuid& u) { uuid(u); });
        optional(value.validationConsentCommittedAt, [this](const Date& d) { date(d); });
    }

    void assignment(const SessionStageAssignment& value)
    {
        uuid(value.assignmentID);
        text(models::toString(value.stage));
        text(value.profileID.rawValue);
        integer(value.profileRevision);
        text(value.providerID.rawValue);
        text(value.modelID);
        text(models::toString(value.executionLocation));
        optional(value.validatedRoute, [this](const ValidatedProviderRoute& r) { route(r); });
        text(value.capabilityFingerprint);
        optional(value.consentRecord.optional(), [this](const CloudProcessingConsent& c) { consent(c); });
        optional(value.credentialID, [this](const models::CredentialID& id) { uuid(id.rawValue); });
        optional(value.credentialLeaseID, [this](const platform::Uuid& id) { uuid(id); });
    }
};

}  // namespace

ActiveConsentRecord::ActiveConsentRecord(const CloudProcessingConsent& record) : record_(keptIfActive(record)) { }

ActiveConsentRecord::ActiveConsentRecord(std::optional<CloudProcessingConsent> record)
    : record_(keptIfActive(std::move(record)))
{
}

ResolvedStageSnapshot ResolvedStageSnapshot::withCredentialLease(const platform::Uuid& leaseID) const
{
    ResolvedStageSnapshot leased = *this;
    leased.assignment.credentialLeaseID = leaseID;
    return leased;
}

ProviderUsageCallback forwardUsageRecord(std::shared_ptr<usage::ProviderUsageSink> sink)
{
    return [sink = std::move(sink)](usage::ProviderUsageRecord record) -> runtime::Awaitable<void> {
        if (!sink)
            co_return;
        auto recording = sink->record(std::move(record));
        co_await std::move(recording);
    };
}

}  // namespace velmora::providers

std::size_t std::hash<velmora::providers::SessionStageAssignment>::operator()(
    const velmora::providers::SessionStageAssignment& assignment) const noexcept
{
    velmora::providers::HashFeed feed;
    feed.assignment(assignment);
    return feed.seed;
}

std::size_t std::hash<velmora::providers::ResolvedStageSnapshot>::operator()(
    const velmora::providers::ResolvedStageSnapshot& snapshot) const noexcept
{
    velmora::providers::HashFeed feed;
    feed.assignment(snapshot.assignment);
    feed.text(snapshot.safeDisplayName);
    return feed.seed;
}
