#include "providers/advisories/profile_selection_advisory.hpp"

#include "models/profiles/model_validation_issue.hpp"
#include "platform/hash/member_hash.hpp"

namespace velmora::providers {

using models::AvailabilityStatus;
using models::ExecutionLocation;
using Reason = ProfileSelectionBlockReason;

std::optional<ProfileSelectionAdvisory>
ProfileSelectionAdvisory::evaluate(const models::ModelProfile& profile, models::ModelStage stage, bool isIncompatible,
                                   AvailabilityStatus availabilityStatus, bool hasValidCloudConsent)
{
    const std::string word(models::stageWord(stage));
    const auto advisory = [&](Reason reason, std::string title, std::string guidance) {
        return std::optional(ProfileSelectionAdvisory{stage, reason, std::move(title), std::move(guidance)});
    };
    if (profile.isBuiltIn)
        return std::nullopt;
    if (isIncompatible)
        return advisory(Reason::incompatibleProfile, "設定與目前版本不相容",
                        "請開啟「編輯」重新輸入服務位址、模型識別與必要憑證後再檢查可用性。");
    if (profile.stageConfiguration(stage) == nullptr)
        return advisory(Reason::stageUnsupported, "未設定「" + word + "」用途",
                        "此模型未提供「" + word + "」。請改選其他模型，或編輯此設定新增用途。");
    switch (profile.executionLocation) {
    case ExecutionLocation::appleOnDevice: return std::nullopt;
    case ExecutionLocation::localService:
        if (availabilityStatus == AvailabilityStatus::available)
            return std::nullopt;
        return advisory(Reason::availabilityNotConfirmed, "尚未通過可用性檢查",
                        "「" + word + "」尚未確認可用。請按此模型的「檢查" + word + "」，或開啟「編輯」重新檢查。");
    case ExecutionLocation::cloudService: {
        const auto credential = profile.credentialReferences.find(stage);
        if (credential == profile.credentialReferences.end() || !credential->second.hasCredential)
            return advisory(Reason::credentialMissing, "尚未設定憑證",
                            "「" + word + "」的雲端模型缺少 API 憑證。請開啟「編輯」輸入憑證後重新儲存。");
        if (!hasValidCloudConsent)
            return advisory(Reason::consentMissing, "雲端處理同意需更新",
                            "「" + word +
                                "」的雲端資料傳輸同意缺失、已撤回或不符合目前的揭露版本、資料範圍與時間規則。"
                                "請開啟「編輯」重新閱讀並同意後儲存。");
        if (availabilityStatus == AvailabilityStatus::available)
            return std::nullopt;
        return advisory(Reason::availabilityNotConfirmed, "供應者能力檢查尚未通過",
                        "「" + word + "」的雲端供應者能力檢查尚未通過。請開啟「編輯」確認設定並重新儲存。");
    }
    }
    return std::nullopt;
}

}  // namespace velmora::providers

size_t std::hash<velmora::providers::ProfileSelectionAdvisory>::operator()(
    const velmora::providers::ProfileSelectionAdvisory& advisory) const noexcept
{
    return velmora::platform::hashMembers(advisory.tie());
}
