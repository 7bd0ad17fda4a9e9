#include "providers/envelope/operation_envelope.hpp"

#include "platform/hash/member_hash.hpp"
#include "platform/text/unicode_text.hpp"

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

}  // namespace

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
    return isSchemaVersionOne(schemaVersion) && (attemptNumber == 1 || attemptNumber == 2) &&
        !platform::text::isBlank(modelID) && !routeFingerprint.empty() && rootAbsolutePath.starts_with('/') &&
        !rootAbsolutePath.starts_with("//") && hasDistinctIdentifiers(orderedSegmentIDs);
}

ProviderOperationEnvelope ProviderOperationEnvelope::nextAttempt(const Uuid& nextAttemptID) const
{
    ProviderOperationEnvelope next = *this;
    next.attemptID = nextAttemptID;
    next.attemptNumber = attemptNumber + 1;
    return next;
}

}  // namespace velmora::providers

size_t std::hash<velmora::providers::ProviderOperationEnvelope>::operator()(
    const velmora::providers::ProviderOperationEnvelope& e) const noexcept
{
    return velmora::platform::hashMembers(e.tie());
}
