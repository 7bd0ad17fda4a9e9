// The one persisted record of the user's model settings: profiles, next-session selections,
// cloud consents and availability results, with the states in which the store holds it.
#pragma once

#include "consent/records/cloud_processing_consent.hpp"
#include "models/document/availability_record.hpp"
#include "models/document/stage_selections.hpp"
#include "models/profiles/model_profile.hpp"
#include "platform/json/json.hpp"

#include <cstdint>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace velmora::models {

// The version every document written by this build carries.
inline constexpr std::int64_t currentProfileDocumentSchemaVersion = 3;

struct ModelProfileDocument {
    std::int64_t schemaVersion = currentProfileDocumentSchemaVersion;
    std::vector<ModelProfile> profiles;
    StageSelections stageSelections;
    std::vector<consent::CloudProcessingConsent> consentRecords;
    std::vector<AvailabilityRecord> availabilityRecords;
    Date updatedAt;
    // Top-level members of other names, as a later version may add: kept as read and written
    // back, so that this version's commits do not lose them.
    boost::json::object otherMembers;

    // Version 3, no profiles, the default selections, no records, updated at the given time.
    static ModelProfileDocument fresh(Date now);

    const ModelProfile* profile(const ModelProfileID& id) const;

    friend bool operator==(const ModelProfileDocument&, const ModelProfileDocument&) = default;
};

// JSON: the six members, all required; members of other names are carried in otherMembers.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const ModelProfileDocument& document);
ModelProfileDocument tag_invoke(const boost::json::value_to_tag<ModelProfileDocument>&, const boost::json::value& jv);

// The store's view of the document.
struct ModelProfileDocumentState {
    struct Ready {
        ModelProfileDocument document;
    };
    // Written by a newer version: never decoded, never written over.
    struct UnsupportedNewer {
        std::int64_t schemaVersion = 0;
    };
    struct NotLoaded { };
    struct Corrupt { };

    std::variant<Ready, UnsupportedNewer, NotLoaded, Corrupt> value{NotLoaded{}};

    static ModelProfileDocumentState ready(ModelProfileDocument document) { return {Ready{std::move(document)}}; }
    static ModelProfileDocumentState unsupportedNewer(std::int64_t version) { return {UnsupportedNewer{version}}; }
    static ModelProfileDocumentState notLoaded() { return {NotLoaded{}}; }
    static ModelProfileDocumentState corrupt() { return {Corrupt{}}; }

    // The document when ready, else nothing.
    const ModelProfileDocument* document() const
    {
        const auto* ready = std::get_if<Ready>(&value);
        return ready == nullptr ? nullptr : &ready->document;
    }
    bool isReady() const { return std::holds_alternative<Ready>(value); }
};

// How the stored document was found.
enum class ModelProfileLoadStatus { notLoaded, missing, valid, corrupt, unsupportedNewer };

// A summary of one stored profile read from raw JSON, for the user's information only.
struct ModelProfileRecoveryProfile {
    ModelProfileID id;
    std::string displayName;
    std::optional<providers::ProviderID> providerID;
    std::optional<ExecutionLocation> executionLocation;
    std::set<ModelStage> stages;

    friend bool operator==(const ModelProfileRecoveryProfile&, const ModelProfileRecoveryProfile&) = default;
};

// What an unusable document held, and the message to show.
struct ModelProfileRecoveryMetadata {
    std::vector<ModelProfileRecoveryProfile> profiles;
    std::string userMessage;

    static const ModelProfileRecoveryMetadata& empty();

    friend bool operator==(const ModelProfileRecoveryMetadata&, const ModelProfileRecoveryMetadata&) = default;
};

inline constexpr std::string_view corruptDocumentMessage =
    "部分模型設定無法安全載入。原始資料已保留，請重新輸入 endpoint、模型識別與必要憑證，或明確恢復本機預設。";
inline constexpr std::string_view newerDocumentMessage =
    "模型設定由較新版本建立。請更新 App 後再開啟；目前不會覆寫原始設定。";
inline constexpr std::string_view unnamedProfileName = "未命名模型設定";

// The changed copy of the document that an operation hands to the store's commit.
struct ModelProfileTransaction {
    const ModelProfileDocument document;
};

enum class ModelProfileStoreError {
    documentNotReady,
    documentInvalid,
    encodingFailed,
    draftDiscarded,
    builtInProfileImmutable,
    profileNotFound,
    profileRevisionConflict,
    profileIsSelected,
    replacementInvalid,
    profileNotSelectable,
};

std::string_view toString(ModelProfileStoreError error);

// What the store's operations throw. It carries no user text: callers choose the words.
class ModelProfileStoreException : public std::exception {
public:
    explicit ModelProfileStoreException(ModelProfileStoreError error) : error_(error) { }
    ModelProfileStoreError error() const { return error_; }
    const char* what() const noexcept override;

private:
    ModelProfileStoreError error_;
};

}  // namespace velmora::models
