// The main-thread scope that holds, bounds and fences the synthetic content of one semantic
// validation, the identity it admits, and the registration that probes and transports carry.
#pragma once

#include "models/language/model_stage.hpp"
#include "platform/hash/member_hash.hpp"
#include "platform/uuid/uuid_text.hpp"
#include "providers/envelope/consent_egress.hpp"
#include "providers/identity/provider_id.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace velmora::providers {

// Which validation a piece of content belongs to.
struct SemanticValidationContentIdentity {
    platform::Uuid validationIntentID{};
    platform::Uuid semanticProbeOperationID{};
    std::int64_t profileRevision = 0;
    ProviderID providerID;
    std::string routeFingerprint;
    models::ModelStage stage = models::ModelStage::transcription;

    auto tie() const
    {
        return std::tie(validationIntentID, semanticProbeOperationID, profileRevision, providerID, routeFingerprint,
                        stage);
    }
    friend bool operator==(const SemanticValidationContentIdentity& a, const SemanticValidationContentIdentity& b)
    {
        return a.tie() == b.tie();
    }
};

// Confined to the main thread; one per validation, so its counters describe that validation. A
// refused record leaves the earlier content as it was.
class SemanticValidationContentScope {
public:
    static constexpr std::size_t maximumSyntheticInputs = 8;
    static constexpr std::size_t maximumSyntheticTextBytes = 262'144;
    static constexpr std::size_t maximumSyntheticBinaryBytes = 4'194'304;
    static constexpr std::size_t maximumPayloadBytes = 4'194'304;

    SemanticValidationContentScope() = default;
    SemanticValidationContentScope(const SemanticValidationContentScope&) = delete;
    SemanticValidationContentScope& operator=(const SemanticValidationContentScope&) = delete;

    // Starts a validation, dropping any earlier content; returns its generation.
    std::int64_t activate(const SemanticValidationContentIdentity& identity);
    bool isCurrent(std::int64_t generation) const;
    bool isCurrent(const SemanticValidationContentIdentity& identity, std::int64_t generation) const;

    bool recordRequestPayload(std::string bytes, std::optional<std::int64_t> generation);
    bool recordResponsePayload(std::string bytes, const SemanticValidationContentIdentity& identity,
                               std::optional<std::int64_t> generation);
    bool recordParserBuffer(std::string bytes, std::optional<std::int64_t> generation);
    bool recordDecodedPayload(std::string bytes, std::optional<std::int64_t> generation);
    bool addSyntheticInput(std::string text, std::optional<std::int64_t> generation);
    bool addSyntheticBinaryInput(std::string bytes, std::optional<std::int64_t> generation);

    // Empties both input lists and the four payload slots; counters, generation and identity stay.
    void clearContent();
    // Ends the validation of `generation` when it is still current; otherwise counts a late result.
    bool close(std::int64_t generation);

    const std::optional<SemanticValidationContentIdentity>& activeIdentity() const;
    std::int64_t generation() const;
    std::optional<std::int64_t> activeGeneration() const;
    std::int64_t lateResultDiscarded() const;
    std::int64_t contentLimitRejected() const;
    const std::vector<std::string>& syntheticInputs() const;
    const std::vector<std::string>& syntheticBinaryInputs() const;
    const std::optional<std::string>& requestPayload() const;
    const std::optional<std::string>& responsePayload() const;
    const std::optional<std::string>& parserBuffer() const;
    const std::optional<std::string>& decodedPayload() const;

private:
    bool recordPayload(std::optional<std::string>& slot, std::string bytes, bool current);
    bool addInput(std::vector<std::string>& list, std::string bytes, std::size_t budget,
                  std::optional<std::int64_t> generation);

    std::optional<SemanticValidationContentIdentity> activeIdentity_;
    std::int64_t generation_ = 0;
    std::int64_t lateResultDiscarded_ = 0;
    std::int64_t contentLimitRejected_ = 0;
    std::vector<std::string> syntheticInputs_;
    std::vector<std::string> syntheticBinaryInputs_;
    std::optional<std::string> requestPayload_;
    std::optional<std::string> responsePayload_;
    std::optional<std::string> parserBuffer_;
    std::optional<std::string> decodedPayload_;
    std::optional<std::int64_t> activeGeneration_;
};

// The ticket a probe or transport carries: a value, freely copied; every copy refers to the same
// scope. Its awaitable calls hop to the main thread and back to the caller's executor.
struct SemanticValidationContentRegistration final : SemanticValidationContentFinishing,
                                                     SemanticValidationContentRecording {
    SemanticValidationContentIdentity identity;
    std::int64_t generation = 0;
    std::shared_ptr<SemanticValidationContentScope> scope;

    SemanticValidationContentRegistration(SemanticValidationContentIdentity identity, std::int64_t generation,
                                          std::shared_ptr<SemanticValidationContentScope> scope);

    // Ends the registration's validation when it is still the current one.
    runtime::Awaitable<bool> close() const;
    runtime::Awaitable<bool> finish() override;

    runtime::Awaitable<bool> recordRequestPayload(std::string bytes) override;
    runtime::Awaitable<bool> recordResponsePayload(std::string bytes) override;
    runtime::Awaitable<bool> recordParserBuffer(std::string bytes) override;
    runtime::Awaitable<bool> recordDecodedPayload(std::string bytes) override;
    runtime::Awaitable<bool> isCurrent() override;
};

}  // namespace velmora::providers

VELMORA_HASH_BY_TIE(velmora::providers::SemanticValidationContentIdentity)
