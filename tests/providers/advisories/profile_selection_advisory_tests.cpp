#include "models/profile_fixtures.hpp"
#include "providers/advisories/profile_selection_advisory.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace velmora::providers {
namespace {

using models::AvailabilityStatus;
using models::ModelProfile;
using models::ModelStage;
using Reason = ProfileSelectionBlockReason;

struct AdvisoryCase {
    const char* name;
    std::function<ModelProfile()> profile;
    ModelStage stage;
    bool isIncompatible;
    AvailabilityStatus status;
    bool hasValidCloudConsent;
    std::optional<Reason> reason;  // none: no advisory
};

ModelProfile local() { return models::fixtures::localProfile("l"); }
ModelProfile cloud() { return models::fixtures::cloudProfile("c"); }
ModelProfile translationOnlyCloud()
{
    auto profile = cloud();
    profile.stageConfigurations.erase(ModelStage::transcription);
    profile.credentialReferences.erase(ModelStage::transcription);
    return profile;
}
ModelProfile cloudWithoutStoredSecret()
{
    auto profile = cloud();
    profile.credentialReferences.at(ModelStage::translation).hasCredential = false;
    return profile;
}
ModelProfile cloudWithoutReference()
{
    auto profile = cloud();
    profile.credentialReferences.erase(ModelStage::translation);
    return profile;
}
ModelProfile userOnDevice()
{
    auto profile = ModelProfile::builtInTranslationSession();
    profile.isBuiltIn = false;
    return profile;
}

TEST(ProfileSelectionAdvisory, TheFirstBlockThatAppliesDecides)
{
    using S = AvailabilityStatus;
    const auto builtIn = [] { return ModelProfile::builtInSpeechAnalyzer(); };
    const std::vector<AdvisoryCase> cases = {
        {"built in, even when flagged and unchecked", builtIn, ModelStage::translation, true, S::unchecked, false,
         std::nullopt},
        {"needs re-entry before anything else", translationOnlyCloud, ModelStage::transcription, true, S::unavailable,
         false, Reason::incompatibleProfile},
        {"stage not configured", translationOnlyCloud, ModelStage::transcription, false, S::available, true,
         Reason::stageUnsupported},
        {"on the device", userOnDevice, ModelStage::translation, false, S::unchecked, false, std::nullopt},
        {"local, available", local, ModelStage::translation, false, S::available, false, std::nullopt},
        {"local, stale", local, ModelStage::translation, false, S::stale, false, Reason::availabilityNotConfirmed},
        {"local, timed out", local, ModelStage::transcription, false, S::timedOut, true,
         Reason::availabilityNotConfirmed},
        {"cloud without a reference, no consent, unavailable", cloudWithoutReference, ModelStage::translation, false,
         S::unavailable, false, Reason::credentialMissing},
        {"cloud whose secret is not stored", cloudWithoutStoredSecret, ModelStage::translation, false, S::available,
         true, Reason::credentialMissing},
        {"cloud without consent", cloud, ModelStage::translation, false, S::available, false, Reason::consentMissing},
        {"cloud still checking", cloud, ModelStage::translation, false, S::checking, true,
         Reason::availabilityNotConfirmed},
        {"cloud, available", cloud, ModelStage::translation, false, S::available, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto advisory = ProfileSelectionAdvisory::evaluate(c.profile(), c.stage, c.isIncompatible, c.status,
                                                                 c.hasValidCloudConsent);
        ASSERT_EQ(advisory.has_value(), c.reason.has_value());
        if (advisory) {
            EXPECT_EQ(advisory->reason, *c.reason);
            EXPECT_EQ(advisory->stage, c.stage);
        }
    }
}

using Texts = std::pair<std::string, std::string>;

TEST(ProfileSelectionAdvisory, TitlesAndGuidanceNameTheStage)
{
    using S = AvailabilityStatus;
    const auto texts = [](const ModelProfile& profile, ModelStage stage, bool incompatible, S status, bool consent) {
        const auto advisory = ProfileSelectionAdvisory::evaluate(profile, stage, incompatible, status, consent);
        return std::pair{advisory->title, advisory->guidance};
    };
    EXPECT_EQ(texts(cloud(), ModelStage::translation, true, S::available, true),
              (Texts("設定與目前版本不相容", "請開啟「編輯」重新輸入服務位址、模型識別與必要憑證後再檢查可用性。")));
    EXPECT_EQ(texts(translationOnlyCloud(), ModelStage::transcription, false, S::available, true),
              (Texts("未設定「語音識別」用途", "此模型未提供「語音識別」。請改選其他模型，或編輯此設定新增用途。")));
    EXPECT_EQ(texts(local(), ModelStage::transcription, false, S::stale, false),
              (Texts("尚未通過可用性檢查",
                     "「語音識別」尚未確認可用。請按此模型的「檢查語音識別」，或開啟「編輯」重新檢查。")));
    EXPECT_EQ(texts(cloudWithoutReference(), ModelStage::translation, false, S::available, true),
              (Texts("尚未設定憑證", "「翻譯」的雲端模型缺少 API 憑證。請開啟「編輯」輸入憑證後重新儲存。")));
    EXPECT_EQ(texts(cloud(), ModelStage::translation, false, S::available, false),
              (Texts("雲端處理同意需更新",
                     "「翻譯」的雲端資料傳輸同意缺失、已撤回或不符合目前的揭露版本、資料範圍與時間規則。請開啟「編輯」"
                     "重新閱讀並同意後儲存。")));
    EXPECT_EQ(texts(cloud(), ModelStage::transcription, false, S::unchecked, true),
              (Texts("供應者能力檢查尚未通過",
                     "「語音識別」的雲端供應者能力檢查尚未通過。請開啟「編輯」確認設定並重新儲存。")));
}

}  // namespace
}  // namespace velmora::providers
