#include "providers/envelope/operation_envelope.hpp"

#include "platform/text/unicode_text.hpp"

#include <boost/container_hash/hash.hpp>
#include <boost/uuid/uuid_hash.hpp>

#include <unordered_set>

namespace velmora::providers {

namespace {

// The first non-empty piece between dots must be exactly "1".
bool isSchemaVersionOne(std::string_view version)
{
    size_t start = 0;
    while (start <= version.size()) {
        const size_t dot = version.find('.', start);
        const auto piece = version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (!piece.empty())
            return piece == "1";
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    return false;
}

bool hasDistinctIdentifiers(const std::vector<Uuid>& identifiers)
{
    const std::unordered_set<Uuid> distinct(identifiers.begin(), identifiers.end());
    return distinct.size() == identifiers.size();
}

} // namespace

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, ProviderOperationKind kind)
{
    jv = json::enumValue(kind);
}

ProviderOperationKind tag_invoke(const boost::json::value_to_tag<ProviderOperationKind>&, const boost::json::value& jv)
{
    return json::Decoder<ProviderOperationKind>::decode(jv);
}

bool ProviderOperationEnvelope::isValid() const
{
    return isSchemaVersionOne(schemaVersion) && (attemptNumber == 1 || attemptNumber == 2)
        && !platform::text::isBlank(modelID) && !routeFingerprint.empty() && rootAbsolutePath.starts_with('/')
        && !rootAbsolutePath.starts_with("//") && hasDistinctIdentifiers(orderedSegmentIDs);
}

ProviderOperationEnvelope ProviderOperationEnvelope::nextAttempt(const Uuid& nextAttemptID) const
{
    ProviderOperationEnvelope next = *this;
    next.attemptID = nextAttemptID;
    next.attemptNumber = attemptNumber + 1;
    return next;
}

} // namespace velmora::providers

size_t std::hash<velmora::providers::ProviderOperationEnvelope>::operator()(
    const velmora::providers::ProviderOperationEnvelope& e) const noexcept
{
    size_t seed = 0;
    const auto optional = [&](const auto& value) {
        boost::hash_combine(seed, value.has_value());
        if (value)
            boost::hash_combine(seed, *value);
    };
    boost::hash_combine(seed, e.schemaVersion);
    boost::hash_combine(seed, e.providerID.rawValue);
    boost::hash_combine(seed, e.stage);
    boost::hash_combine(seed, e.operationKind);
    boost::hash_combine(seed, e.operationID);
    boost::hash_combine(seed, e.logicalRequestID);
    boost::hash_combine(seed, e.attemptID);
    boost::hash_combine(seed, e.attemptNumber);
    optional(e.sessionID);
    optional(e.sessionEpoch);
    optional(e.connectionEpoch);
    optional(e.assignmentID);
    boost::hash_combine(seed, e.profileID.rawValue);
    boost::hash_combine(seed, e.profileRevision);
    boost::hash_combine(seed, e.modelID);
    boost::hash_combine(seed, e.routeFingerprint);
    boost::hash_combine(seed, e.rootAbsolutePath);
    boost::hash_combine(seed, e.absoluteDeadline.time_since_epoch().count());
    boost::hash_range(seed, e.orderedSegmentIDs.begin(), e.orderedSegmentIDs.end());
    boost::hash_combine(seed, e.audioChunkSequence.has_value());
    if (e.audioChunkSequence) {
        boost::hash_combine(seed, e.audioChunkSequence->lowerBound);
        boost::hash_combine(seed, e.audioChunkSequence->upperBound);
    }
    optional(e.utteranceSequence);
    boost::hash_combine(seed, e.operationGeneration);
    return seed;
}
