// The identity and context of one attempt of one provider operation, with the validity rules that
// the executor and the consent egress gate apply to it.
#pragma once

#include "models/identity/model_profile_id.hpp"
#include "models/language/model_stage.hpp"
#include "platform/json/json.hpp"
#include "platform/uuid/uuid_text.hpp"
#include "providers/identity/provider_id.hpp"
#include "runtime/clock.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace velmora::providers {

using platform::Uuid;

// What a provider operation does.
enum class ProviderOperationKind {
    realtimeAppend,  // opening a streaming transcription connection and sending audio on it
    finalize,  // finalizing or draining a streaming transcription connection
    translationBatch,  // one batch translation request
    metadataAvailability,  // capability and availability fetches
    semanticProbe,  // semantic validation probes
    startPreflight,  // the preflight when an external-compatible engine starts
};

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, ProviderOperationKind kind);
ProviderOperationKind tag_invoke(const boost::json::value_to_tag<ProviderOperationKind>&, const boost::json::value& jv);

// A half-open range of sequence numbers: the lower bound is included, the upper one is not.
struct ProviderSequenceRange {
    std::int64_t lowerBound = 0;
    std::int64_t upperBound = 0;

    auto tie() const { return std::tie(lowerBound, upperBound); }
    friend bool operator==(const ProviderSequenceRange& a, const ProviderSequenceRange& b)
    {
        return a.tie() == b.tie();
    }
};

struct ProviderOperationEnvelope {
    static constexpr std::string_view currentSchemaVersion = "1.0";

    std::string schemaVersion{currentSchemaVersion};
    ProviderID providerID;
    models::ModelStage stage = models::ModelStage::translation;
    ProviderOperationKind operationKind = ProviderOperationKind::translationBatch;
    Uuid operationID{};  // the same for every attempt of the operation
    Uuid logicalRequestID{};  // likewise
    Uuid attemptID{};  // new for every attempt
    std::int64_t attemptNumber = 1;
    std::optional<Uuid> sessionID;
    std::optional<std::int64_t> sessionEpoch;
    std::optional<std::int64_t> connectionEpoch;
    std::optional<Uuid> assignmentID;
    models::ModelProfileID profileID;
    std::int64_t profileRevision = 0;
    std::string modelID;
    std::string routeFingerprint;  // compared by the consent egress gate
    std::string rootAbsolutePath;
    runtime::BootClock::time_point absoluteDeadline{};  // of the whole operation, retry included
    std::vector<Uuid> orderedSegmentIDs;  // a translation batch's segments, in order
    std::optional<ProviderSequenceRange> audioChunkSequence;
    std::optional<std::int64_t> utteranceSequence;
    std::uint64_t operationGeneration = 0;

    // Schema version 1.x, attempt 1 or 2, a model identifier that is not blank, a route
    // fingerprint, a root path that starts with one slash, and no segment listed twice.
    bool isValid() const;

    // The same operation's next attempt: the given attempt identifier and the attempt number one
    // higher; the deadline and the generation are shared with this attempt.
    ProviderOperationEnvelope nextAttempt(const Uuid& attemptID) const;

    auto tie() const
    {
        return std::tie(schemaVersion, providerID, stage, operationKind, operationID, logicalRequestID, attemptID,
                        attemptNumber, sessionID, sessionEpoch, connectionEpoch, assignmentID, profileID,
                        profileRevision, modelID, routeFingerprint, rootAbsolutePath, absoluteDeadline,
                        orderedSegmentIDs, audioChunkSequence, utteranceSequence, operationGeneration);
    }
    friend bool operator==(const ProviderOperationEnvelope& a, const ProviderOperationEnvelope& b)
    {
        return a.tie() == b.tie();
    }
};

}  // namespace velmora::providers

template <>
struct velmora::json::EnumStrings<velmora::providers::ProviderOperationKind> {
    using E = velmora::providers::ProviderOperationKind;
    static constexpr std::array values{
        std::pair{E::realtimeAppend, std::string_view{"realtimeAppend"}},
        std::pair{E::finalize, std::string_view{"finalize"}},
        std::pair{E::translationBatch, std::string_view{"translationBatch"}},
        std::pair{E::metadataAvailability, std::string_view{"metadataAvailability"}},
        std::pair{E::semanticProbe, std::string_view{"semanticProbe"}},
        std::pair{E::startPreflight, std::string_view{"startPreflight"}},
    };
};

namespace velmora::providers {
inline std::string_view toString(ProviderOperationKind kind) { return json::enumToString(kind); }
}  // namespace velmora::providers

template <>
struct std::hash<velmora::providers::ProviderOperationEnvelope> {
    size_t operator()(const velmora::providers::ProviderOperationEnvelope& envelope) const noexcept;
};
