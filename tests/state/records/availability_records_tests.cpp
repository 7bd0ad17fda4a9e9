#include "state/records/availability_records.hpp"

#include <gtest/gtest.h>

#include <unordered_map>

namespace velmora::state {
namespace {

using models::LocalAvailabilityCheckOutcome;
using models::ModelStage;
using providers::ModelProviderFailureCode;

TEST(AvailabilityTexts, EachOutcomeHasItsRevalidationAndLocalCheckText)
{
    models::ModelProfile profile;
    profile.id = {"local.one"};
    struct Case {
        LocalAvailabilityCheckOutcome outcome;
        const char* revalidation;
        const char* localCheck;
    } cases[] = {
        {LocalAvailabilityCheckOutcome::committed(profile), "模型已完成目前語言方向的驗證，可以開始。",
         "地端模型檢查完成，已可選用。"},
        {LocalAvailabilityCheckOutcome::unavailable(ModelStage::transcription,
                                                    ModelProviderFailureCode::serviceUnavailable),
         "模型語音識別在目前語言方向的驗證未通過，請確認服務與設定後重試。",
         "地端模型語音識別檢查未通過，請確認服務已啟動且設定正確後重試。"},
        {LocalAvailabilityCheckOutcome::unavailable(ModelStage::translation,
                                                    ModelProviderFailureCode::protocolViolation),
         "模型翻譯在目前語言方向的驗證未通過，請確認服務與設定後重試。",
         "地端模型翻譯檢查未通過，請確認服務已啟動且設定正確後重試。"},
        // An address the endpoint rules refuse says so: no restart of the service helps.
        {LocalAvailabilityCheckOutcome::unavailable(ModelStage::translation, ModelProviderFailureCode::boundaryChanged),
         "翻譯的服務位址不符合安全限制，請修改設定。", "翻譯的服務位址不符合安全限制，請修改設定。"},
        // A direction the service does not serve is named, with what it serves instead.
        {LocalAvailabilityCheckOutcome::unavailable(
             ModelStage::translation, models::DirectionRefusal{{{"en"}, {"es"}}, {{{"en"}, {"zh-Hant"}}}}),
         "模型翻譯在目前語言方向的驗證未通過：服務不提供英文 → 西班牙文，只提供英文 → 繁體中文。"
         "請改用服務提供的語言方向，或改選其他模型。",
         "地端模型翻譯檢查未通過：服務不提供英文 → 西班牙文，只提供英文 → 繁體中文。"
         "請改用服務提供的語言方向後重新檢查。"},
        {LocalAvailabilityCheckOutcome::unavailable(ModelStage::transcription,
                                                    models::DirectionRefusal{{{"fr"}, {"es"}}, {}}),
         "模型語音識別在目前語言方向的驗證未通過：服務不提供法文的語音識別。請改用服務提供的語言，或改選其他模型。",
         "地端模型語音識別檢查未通過：服務不提供法文的語音識別。請改用服務提供的語言後重新檢查。"},
        {LocalAvailabilityCheckOutcome::rejected(), "此模型目前無法補驗，請重新進入編輯流程完成同意與檢查。",
         "此模型設定目前無法檢查，請先確認設定完整。"},
        // A re-check whose key the keychain could not read names the keyring or the key.
        {LocalAvailabilityCheckOutcome::keyUnreadable(platform::keychain::KeychainFailureCause::doesNotOpen),
         "此模型的 API "
         "金鑰無法在這個登入帳號開啟（可能來自其他登入帳號，或金鑰圈中的加密金鑰已移除）。請按「編輯」重新輸入 "
         "API 金鑰。",
         "此模型設定目前無法檢查，請先確認設定完整。"},
        {LocalAvailabilityCheckOutcome::keyUnreadable(platform::keychain::KeychainFailureCause::lockedOrUnresponsive),
         "系統金鑰圈已鎖定或沒有回應，無法讀取此模型的 API 金鑰。請解鎖金鑰圈後再重新驗證。",
         "此模型設定目前無法檢查，請先確認設定完整。"},
        {LocalAvailabilityCheckOutcome::keyUnreadable(platform::keychain::KeychainFailureCause::other),
         "此模型目前無法補驗，請重新進入編輯流程完成同意與檢查。", "此模型設定目前無法檢查，請先確認設定完整。"},
        {LocalAvailabilityCheckOutcome::commitFailed(), "設定可能已同時被修改，補驗結果未套用，請重試。",
         "設定可能已同時被修改，檢查結果未套用，請重試。"},
        {LocalAvailabilityCheckOutcome::cancelled(), "已取消模型補驗，設定未變更。",
         "已取消地端模型檢查，設定未變更。"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(revalidationOutcomeMessage(c.outcome), c.revalidation) << models::describe(c.outcome);
        EXPECT_EQ(localCheckOutcomeMessage(c.outcome), c.localCheck) << models::describe(c.outcome);
    }
    EXPECT_EQ(notSelectableMessage(ModelStage::translation),
              "此翻譯模型尚不可選用。請先完成可用性檢查或恢復本機預設。");
    EXPECT_EQ(notSelectableMessage(ModelStage::transcription),
              "此語音識別模型尚不可選用。請先完成可用性檢查或恢復本機預設。");
}

// Up to four offers are named, then only how many more there are.
TEST(AvailabilityTexts, ARefusalNamesTheOffersUpToFour)
{
    using D = core::LanguageDirection;
    const std::vector<D> five{{{"en"}, {"zh-Hant"}},
                              {{"ja"}, {"zh-Hant"}},
                              {{"ko"}, {"zh-Hant"}},
                              {{"fr"}, {"zh-Hant"}},
                              {{"de"}, {"zh-Hant"}}};
    EXPECT_EQ(directionRefusalText(ModelStage::translation, {{{"en"}, {"es"}}, five}),
              "服務不提供英文 → 西班牙文，只提供英文 → 繁體中文、日文 → 繁體中文、韓文 → 繁體中文、法文 → 繁體中文"
              "等 5 個方向。");
    EXPECT_EQ(directionRefusalText(ModelStage::transcription, {{{"tlh"}, {"es"}}, {five.begin(), five.begin() + 2}}),
              "服務不提供克林貢文的語音識別，只提供英文、日文。");
}

models::CredentialReference reference(unsigned char id, bool hasCredential = true)
{
    models::CredentialReference r;
    r.credentialID.rawValue.data[15] = id;
    r.kind = models::CredentialKind::bearerToken;
    r.hasCredential = hasCredential;
    return r;
}

TEST(DroppedCredentialReferences, OnlyIdentifiersTheAfterMapLacksAreDropped)
{
    const auto a = reference(1), b = reference(2), c = reference(3);
    using M = models::CredentialReferences;
    struct Case {
        const char* name;
        M before, after;
        std::vector<models::CredentialReference> dropped;
    } cases[] = {
        {"deleted profile", {{ModelStage::transcription, a}, {ModelStage::translation, b}}, {}, {a, b}},
        {"empty before", {}, {{ModelStage::transcription, a}}, {}},
        {"same stages",
         {{ModelStage::transcription, a}, {ModelStage::translation, b}},
         {{ModelStage::transcription, a}, {ModelStage::translation, b}},
         {}},
        {"swapped stages",
         {{ModelStage::transcription, a}, {ModelStage::translation, b}},
         {{ModelStage::transcription, b}, {ModelStage::translation, a}},
         {}},
        {"moved stage", {{ModelStage::transcription, a}}, {{ModelStage::translation, a}}, {}},
        {"kept without a stored key",
         {{ModelStage::transcription, a}},
         {{ModelStage::transcription, reference(1, false)}},
         {}},
        {"one id in two stages",
         {{ModelStage::transcription, a}, {ModelStage::translation, a}},
         {{ModelStage::transcription, c}},
         {a, a}},
        {"one replaced",
         {{ModelStage::transcription, a}, {ModelStage::translation, b}},
         {{ModelStage::transcription, a}, {ModelStage::translation, c}},
         {b}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(droppedCredentialReferences(c.before, c.after), c.dropped) << c.name;
}

TEST(AvailabilityCheckRequest, SameCheckIgnoresRequirementsButNotKindRevisionOrDirection)
{
    const AvailabilityCheckRequest base{{"p"},
                                        3,
                                        {{"en"}, {"ja"}},
                                        AvailabilityCheckKind::revalidation(std::set{ModelStage::translation}),
                                        std::nullopt,
                                        {{{{"p"}, ModelStage::translation}, 0}}};
    auto withRequirements = base;
    withRequirements.requiredSelection = AvailabilitySelectionRequirement{ModelStage::translation, 4};
    withRequirements.requiredWork = {{{{"p"}, ModelStage::translation}, 9}};
    auto otherStages = base;
    otherStages.kind = AvailabilityCheckKind::revalidation(std::set{ModelStage::transcription});
    auto allStages = base;
    allStages.kind = AvailabilityCheckKind::revalidation();
    auto full = base;
    full.kind = AvailabilityCheckKind::localFullCheck();
    auto revision = base;
    revision.profileRevision = 4;
    auto target = base;
    target.direction.target = {"zh-Hant"};
    struct Case {
        const char* name;
        const AvailabilityCheckRequest* other;
        bool same;
    } cases[] = {
        {"requirements only", &withRequirements, true},
        {"stage set", &otherStages, false},
        {"absent stage set", &allStages, false},
        {"local full check", &full, false},
        {"revision", &revision, false},
        {"target language", &target, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isSameAvailabilityCheck(base, *c.other), c.same) << c.name;
    EXPECT_TRUE(isSameAvailabilityCheck(full, full));
}

TEST(RevalidationAttemptKey, HashesAndComparesAllFourFields)
{
    const RevalidationAttemptKey key{{"p"}, 2, ModelStage::translation, {{"en"}, {"ja"}}};
    std::unordered_map<RevalidationAttemptKey, RevalidationAttemptState> states{
        {key, RevalidationAttemptState::pending}};
    auto newer = key;
    newer.profileRevision = 3;
    auto otherDirection = key;
    otherDirection.direction = {{"en"}, {"zh-Hant"}};
    EXPECT_TRUE(states.contains(key));
    EXPECT_FALSE(states.contains(newer));
    EXPECT_FALSE(states.contains(otherDirection));
}

TEST(AvailabilityRetryKind, FollowsLocationCoordinatorAndCompletedCheck)
{
    models::ModelProfile cloud, local, device;
    cloud.executionLocation = models::ExecutionLocation::cloudService;
    local.executionLocation = models::ExecutionLocation::localService;
    device.executionLocation = models::ExecutionLocation::appleOnDevice;
    using K = ModelAvailabilityRetryKind;
    struct Case {
        const models::ModelProfile* profile;
        bool coordinator, completed;
        std::optional<K> kind;
    } cases[] = {
        {&cloud, true, false, K::cloudRevalidation},
        {&cloud, false, true, K::cloudCoordinatorMissing},
        {&local, true, true, K::localRevalidation},
        {&local, true, false, K::localFullCheck},
        {&local, false, true, K::localInjectedFallback},
        {&device, true, true, std::nullopt},
        {&models::ModelProfile::builtInTranslationSession(), true, true, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(availabilityRetryKind(*c.profile, c.coordinator, c.completed), c.kind)
            << static_cast<int>(c.profile->executionLocation) << c.coordinator << c.completed;
}

}  // namespace
}  // namespace velmora::state
