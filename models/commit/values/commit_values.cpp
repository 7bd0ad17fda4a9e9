#include "models/commit/values/commit_values.hpp"

#include "platform/text/collation.hpp"
#include "platform/uuid/uuid_text.hpp"

#include <algorithm>

namespace velmora::models {

using consent::CloudDataClass;
using consent::MetadataClass;

const platform::Uuid& nilUUID()
{
    static const platform::Uuid value = *platform::parseUuid("00000000-0000-0000-0000-000000000000");
    return value;
}

void sortStagesByRawValue(std::vector<ModelStage>& stages)
{
    std::ranges::sort(stages, [](ModelStage a, ModelStage b) { return toString(a) < toString(b); });
}

std::string_view rawValue(MetadataClass value)
{
    switch (value) {
    case MetadataClass::provider: return "provider";
    case MetadataClass::model: return "model";
    case MetadataClass::stage: return "stage";
    case MetadataClass::accountAuthentication: return "accountAuthentication";
    }
    return {};
}

std::string_view rawValue(CloudDataClass value)
{
    switch (value) {
    case CloudDataClass::audio: return "audio";
    case CloudDataClass::partialTranscript: return "partialTranscript";
    case CloudDataClass::finalTranscript: return "finalTranscript";
    }
    return {};
}

std::string_view displayText(MetadataClass value)
{
    switch (value) {
    case MetadataClass::provider: return "供應者識別";
    case MetadataClass::model: return "模型識別";
    case MetadataClass::stage: return "處理用途";
    case MetadataClass::accountAuthentication: return "帳號驗證資訊";
    }
    return {};
}

std::string_view displayText(CloudDataClass value)
{
    switch (value) {
    case CloudDataClass::audio: return "音訊";
    case CloudDataClass::partialTranscript: return "暫時逐字稿";
    case CloudDataClass::finalTranscript: return "已定稿文字";
    }
    return {};
}

bool lessThanByRawValue(MetadataClass a, MetadataClass b) { return rawValue(a) < rawValue(b); }
bool lessThanByRawValue(CloudDataClass a, CloudDataClass b) { return rawValue(a) < rawValue(b); }

std::vector<MetadataClass> orderedClasses(const std::set<MetadataClass>& classes)
{
    std::vector<MetadataClass> list(classes.begin(), classes.end());
    std::ranges::sort(list, [](MetadataClass a, MetadataClass b) { return lessThanByRawValue(a, b); });
    return list;
}

std::vector<CloudDataClass> orderedClasses(const std::set<CloudDataClass>& classes)
{
    std::vector<CloudDataClass> list(classes.begin(), classes.end());
    std::ranges::sort(list, [](CloudDataClass a, CloudDataClass b) { return lessThanByRawValue(a, b); });
    return list;
}

namespace {

template <class Class>
std::string joinedText(const std::vector<Class>& classes)
{
    std::string text;
    for (const auto value : classes) {
        if (!text.empty())
            text += "、";
        text += displayText(value);
    }
    return text;
}

}  // namespace

std::string CloudProcessingDisclosure::metadataClassesText() const { return joinedText(metadataClasses); }
std::string CloudProcessingDisclosure::contentDataClassesText() const { return joinedText(contentDataClasses); }

bool operator==(const CloudProcessingDisclosure& a, const CloudProcessingDisclosure& b)
{
    using platform::text::canonicallyEqual;
    return a.identity == b.identity && canonicallyEqual(a.providerDisplayName, b.providerDisplayName) &&
        canonicallyEqual(a.modelID, b.modelID) && canonicallyEqual(a.endpointHost, b.endpointHost) &&
        a.endpointPort == b.endpointPort && a.stage == b.stage &&
        canonicallyEqual(a.disclosureVersion, b.disclosureVersion) && a.metadataClasses == b.metadataClasses &&
        a.contentDataClasses == b.contentDataClasses;
}

std::string_view caseName(CloudProfileCommitOutcome::Case value)
{
    using C = CloudProfileCommitOutcome::Case;
    switch (value) {
    case C::committed: return "committed";
    case C::credentialRequired: return "credentialRequired";
    case C::availabilityFailed: return "availabilityFailed";
    case C::rejected: return "rejected";
    case C::commitFailed: return "commitFailed";
    case C::revisionConflict: return "revisionConflict";
    case C::cancelled: return "cancelled";
    case C::coordinatorUnavailable: return "coordinatorUnavailable";
    }
    return {};
}

std::string_view caseName(LocalAvailabilityCheckOutcome::Case value)
{
    using C = LocalAvailabilityCheckOutcome::Case;
    switch (value) {
    case C::committed: return "committed";
    case C::unavailable: return "unavailable";
    case C::rejected: return "rejected";
    case C::commitFailed: return "commitFailed";
    case C::cancelled: return "cancelled";
    }
    return {};
}

namespace {

template <class Outcome>
std::string describeOutcome(const Outcome& outcome)
{
    std::string text{caseName(outcome.kind)};
    if (outcome.stage) {
        text += "(";
        text += toString(*outcome.stage);
        if (outcome.code) {
            text += ", ";
            text += json::enumToString(*outcome.code);
        }
        if (outcome.refusal) {
            const bool transcription = outcome.stage == ModelStage::transcription;
            const auto named = [&](const core::LanguageDirection& direction) {
                return transcription ? direction.source.rawValue
                                     : direction.source.rawValue + "->" + direction.target.rawValue;
            };
            text += ", " + named(outcome.refusal->checked) + " not served, serves";
            for (const auto& offered : outcome.refusal->offered)
                text += " " + named(offered);
        }
        text += ")";
    }
    if constexpr (requires { outcome.keyring; }) {
        using Cause = platform::keychain::KeychainFailureCause;
        if (outcome.keyring)
            text += *outcome.keyring == Cause::unavailable    ? "[keyring missing]"
                : *outcome.keyring == Cause::doesNotOpen      ? "[key does not open]"
                : *outcome.keyring == Cause::notMade          ? "[keyring not made]"
                : *outcome.keyring == Cause::keyringBeingMade ? "[keyring dialog open]"
                                                              : "[keyring locked]";
    }
    return text;
}

}  // namespace

std::string describe(const CloudProfileCommitOutcome& outcome) { return describeOutcome(outcome); }
std::string describe(const LocalAvailabilityCheckOutcome& outcome) { return describeOutcome(outcome); }

}  // namespace velmora::models
