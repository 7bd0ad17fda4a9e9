#include "models/document/document_rules.hpp"

#include "models/document/direction_compatibility.hpp"

#include <string>
#include <unordered_map>

namespace velmora::models {

using Code = ModelValidationIssueCode;

std::vector<ModelValidationIssue> validateProfileDocument(const StageSelections& selections,
                                                          std::span<const ModelProfile> profiles,
                                                          const providers::ProviderDescriptorCatalog& descriptors)
{
    std::vector<ModelValidationIssue> issues;
    std::unordered_map<ModelProfileID, const ModelProfile*> table;
    for (const ModelProfile* builtIn :
         {&ModelProfile::builtInSpeechAnalyzer(), &ModelProfile::builtInTranslationSession()}) {
        if (!table.emplace(builtIn->id, builtIn).second)
            issues.push_back({Code::malformedProfile, std::nullopt, "供應者 registry 的內建模型識別碼重複。"});
    }
    for (const auto& profile : profiles) {
        if (ModelProfile::isBuiltInAppleProfileID(profile.id)) {
            issues.push_back(
                {Code::builtInProfileCannotBePersisted, std::nullopt, "使用者模型不可使用本機內建模型的保留識別碼。"});
            continue;
        }
        if (!table.emplace(profile.id, &profile).second)
            issues.push_back({Code::malformedProfile, std::nullopt, "模型設定檔識別碼重複。"});
    }
    const ModelProfile* selected[2] = {nullptr, nullptr};
    for (const auto stage : allModelStages) {
        const auto found = table.find(selections.profileID(stage));
        if (found == table.end()) {
            issues.push_back(
                {Code::malformedProfile, stage, "找不到所選的" + std::string(stageWord(stage)) + "模型設定檔。"});
            continue;
        }
        selected[static_cast<int>(stage)] = found->second;
        auto stageIssues = descriptors.providerValidationIssues(*found->second, stage, true);
        issues.insert(issues.end(), stageIssues.begin(), stageIssues.end());
    }
    const ModelProfile* transcriber = selected[static_cast<int>(ModelStage::transcription)];
    const ModelProfile* translator = selected[static_cast<int>(ModelStage::translation)];
    if (transcriber != nullptr && translator != nullptr &&
        transcriber->stageConfiguration(ModelStage::transcription) != nullptr &&
        translator->stageConfiguration(ModelStage::translation) != nullptr &&
        !stageLanguagesAreCompatible(*transcriber, *translator))
        issues.push_back(
            {Code::languageUnsupported, ModelStage::translation, "語音識別輸出語言與翻譯輸入語言不相容。"});
    return issues;
}

}  // namespace velmora::models
