#include "providers/descriptors/descriptor_catalog.hpp"

#include "platform/text/unicode_text.hpp"
#include "runtime/bounded_memo.hpp"

#include <fmt/format.h>

#include <string>

namespace velmora::providers {

using models::ExecutionLocation;
using models::ModelProfile;
using models::ModelStage;
using models::ModelValidationIssue;
using Code = models::ModelValidationIssueCode;

namespace {

enum class OriginCheck { sound, rejected, notCanonical };

OriginCheck revalidatedOrigin(const ValidatedProviderOrigin& origin, ExecutionLocation location)
{
    const auto revalidated = ProviderEndpointValidator::validateOrigin(origin.url(), location);
    if (!revalidated)
        return OriginCheck::rejected;
    return *revalidated == origin ? OriginCheck::sound : OriginCheck::notCanonical;
}

// Every availability and selectability question about a profile revalidates its stored origin,
// which parses the URL again; a list of profiles asks this many times per repaint for the same few
// origins. The answer depends on the origin and location alone, so it is remembered per process,
// bounded because origins come from user input.
OriginCheck rememberedOriginCheck(const ValidatedProviderOrigin& origin, ExecutionLocation location)
{
    // Never destroyed: threads may still ask while the process exits.
    static auto* const checks = new runtime::BoundedMemo<OriginCheck>(256);
    const auto key = fmt::format("{}\n{}\n{}\n{}", static_cast<int>(location), origin.scheme, origin.host, origin.port);
    return checks->get(key, [&] { return revalidatedOrigin(origin, location); });
}

}  // namespace

ProviderDescriptorCatalog ProviderDescriptorCatalog::make(const std::vector<ModelProviderDescriptor>& descriptors)
{
    ProviderDescriptorCatalog catalog;
    for (const auto& descriptor : descriptors)
        catalog.descriptorsByID.try_emplace(descriptor.providerID, descriptor);
    return catalog;
}

ProviderDescriptorCatalog ProviderDescriptorCatalog::builtIn() { return make(ModelProviderDescriptor::builtIn()); }

const ModelProviderDescriptor* ProviderDescriptorCatalog::descriptor(const ProviderID& providerID) const
{
    const auto found = descriptorsByID.find(providerID);
    return found == descriptorsByID.end() ? nullptr : &found->second;
}

bool ProviderDescriptorCatalog::supports(const ProviderID& providerID, ModelStage stage) const
{
    const auto* found = descriptor(providerID);
    return found != nullptr && found->supportsStage(stage);
}

std::vector<ModelValidationIssue> ProviderDescriptorCatalog::validate(const ModelProfile& profile) const
{
    if (profile.isBuiltIn || ModelProfile::isBuiltInAppleProfileID(profile.id))
        return {{Code::builtInProfileCannotBePersisted, std::nullopt,
                 "本機內建模型與其保留識別碼只能由供應者 registry 提供。"}};
    std::vector<ModelValidationIssue> issues;
    if (profile.revision <= 0)
        issues.push_back({Code::invalidRevision, std::nullopt, "模型設定版本必須大於零。"});
    if (platform::text::isBlank(profile.displayName))
        issues.push_back({Code::displayNameRequired, std::nullopt, "模型顯示名稱不可為空。"});
    if (profile.stageConfigurations.empty())
        issues.push_back({Code::missingStageConfiguration, std::nullopt, "模型至少需要一個處理用途。"});
    for (const auto stage : models::allModelStages)
        if (profile.credentialReferences.contains(stage) && !profile.stageConfigurations.contains(stage))
            issues.push_back({Code::credentialStageMismatch, stage, "憑證用途必須對應模型實際支援的處理階段。"});
    for (const auto stage : models::allModelStages) {
        auto stageIssues = providerValidationIssues(profile, stage, false);
        issues.insert(issues.end(), stageIssues.begin(), stageIssues.end());
    }
    return issues;
}

std::vector<ModelValidationIssue>
ProviderDescriptorCatalog::providerValidationIssues(const ModelProfile& profile, ModelStage stage,
                                                    bool requireStageConfiguration) const
{
    const std::string unsupportedStage = "模型不支援" + std::string(models::stageWord(stage)) + "。";
    const auto* found = descriptor(profile.providerID);
    if (found == nullptr)
        return {{Code::unknownProvider, stage, "模型供應者不受支援。"}};
    std::vector<ModelValidationIssue> issues;
    if (!found->supportedLocations.contains(profile.executionLocation))
        issues.push_back({Code::malformedProfile, stage, "模型執行位置與供應者不相容。"});
    if (profile.executionLocation != ExecutionLocation::appleOnDevice) {
        if (!profile.endpointOrigin) {
            issues.push_back({Code::endpointRequired, stage, "外部模型需要安全的服務 origin。"});
        } else {
            switch (rememberedOriginCheck(*profile.endpointOrigin, profile.executionLocation)) {
            case OriginCheck::sound: break;
            case OriginCheck::rejected:
                issues.push_back({Code::malformedProfile, stage, "外部模型服務 origin 不符合執行位置安全限制。"});
                break;
            case OriginCheck::notCanonical:
                issues.push_back({Code::malformedProfile, stage, "外部模型服務 origin 正規化結果不一致。"});
                break;
            }
        }
    }
    const auto* configuration = profile.stageConfiguration(stage);
    if (configuration == nullptr) {
        if (requireStageConfiguration)
            issues.push_back({Code::unsupportedStage, stage, unsupportedStage});
        return issues;
    }
    if (configuration->stage != stage || !found->protocolFamily(stage) || !found->supportedStages.contains(stage))
        issues.push_back({Code::unsupportedStage, stage, unsupportedStage});
    if (platform::text::isBlank(configuration->modelID) ||
        platform::text::isBlank(configuration->capabilityFingerprint))
        issues.push_back({Code::malformedProfile, stage, "模型識別或能力摘要缺失。"});
    if (!configuration->hasUsableLanguageDeclaration(profile.providerID))
        issues.push_back({Code::malformedProfile, stage, "模型語言宣告缺失。"});
    if (!found->protocolVersions.contains(configuration->protocolVersion))
        issues.push_back({Code::protocolVersionUnsupported, stage, "模型協定版本不受支援。"});
    if (profile.executionLocation == ExecutionLocation::appleOnDevice) {
        if (!profile.isBuiltIn)
            issues.push_back({Code::builtInProfileCannotBePersisted, stage, "本機模型不可由使用者建立。"});
        if (profile.endpointOrigin)
            issues.push_back({Code::endpointForbidden, stage, "本機模型不得設定服務位址。"});
        if (!profile.credentialReferences.empty())
            issues.push_back({Code::credentialForbidden, stage, "本機模型不得設定外部憑證。"});
    }
    return issues;
}

}  // namespace velmora::providers
