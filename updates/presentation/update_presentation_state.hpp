// What the update banners show: the observable record the update coordinator writes, and the one
// banner derived from it on every read. Main thread only.
#pragma once

#include "runtime/observation.hpp"
#include "updates/model/update_values.hpp"

#include <optional>
#include <variant>

namespace velmora::updates {

struct PendingUpdateFailure {
    UpdateFailureStage stage = UpdateFailureStage::check;
    UpdateFailureCode code = UpdateFailureCode::siteUnreachable;
    friend bool operator==(const PendingUpdateFailure&, const PendingUpdateFailure&) = default;
};

namespace banner {
struct UpdateAvailable {
    UpdateVersion version;
    UpdateVersion currentVersion;
    friend bool operator==(const UpdateAvailable&, const UpdateAvailable&) = default;
};
struct Failure {
    UpdateFailureStage stage = UpdateFailureStage::check;
    UpdateFailureCode code = UpdateFailureCode::siteUnreachable;
    friend bool operator==(const Failure&, const Failure&) = default;
};
struct UpToDate {
    UpdateVersion version;
    friend bool operator==(const UpToDate&, const UpToDate&) = default;
};
struct Incompatible {
    UpdateIncompatibility reason = UpdateIncompatibility::systemTooOld;
    friend bool operator==(const Incompatible&, const Incompatible&) = default;
};
struct None {
    friend bool operator==(const None&, const None&) = default;
};
struct ConsentPrompt {
    friend bool operator==(const ConsentPrompt&, const ConsentPrompt&) = default;
};
// The person's answer to the consent question could not be saved.
struct ConsentNotSaved {
    friend bool operator==(const ConsentNotSaved&, const ConsentNotSaved&) = default;
};
}  // namespace banner

using UpdateBanner = std::variant<banner::UpdateAvailable, banner::Failure, banner::UpToDate, banner::Incompatible,
                                  banner::None, banner::ConsentPrompt, banner::ConsentNotSaved>;

enum class UpdatePresentationProperty {
    unhandledUpdate,
    pendingFailure,
    needsConsent,
    confirmedUpToDate,
    confirmedIncompatible,
    currentVersion,
};

class UpdatePresentationState {
public:
    // A failure wins over an offer, an offer over an interactive check's result; never the
    // consent prompt, which the panel shows beside it while needsConsent holds.
    UpdateBanner banner() const;

    const std::optional<UpdateVersion>& unhandledUpdate() const { return unhandledUpdate_; }
    const std::optional<PendingUpdateFailure>& pendingFailure() const { return pendingFailure_; }
    bool needsConsent() const { return needsConsent_; }
    bool confirmedUpToDate() const { return confirmedUpToDate_; }
    const std::optional<UpdateIncompatibility>& confirmedIncompatible() const { return confirmedIncompatible_; }
    const std::optional<UpdateVersion>& currentVersion() const { return currentVersion_; }

    // Each notifies only on a change, except pendingFailure, which notifies on every write.
    void setUnhandledUpdate(std::optional<UpdateVersion> value);
    void setPendingFailure(std::optional<PendingUpdateFailure> value);
    void setNeedsConsent(bool value);
    void setConfirmedUpToDate(bool value);
    void setConfirmedIncompatible(std::optional<UpdateIncompatibility> value);
    void setCurrentVersion(std::optional<UpdateVersion> value);

    void showUpdateAvailable(const UpdateVersion& version, const UpdateVersion& currentVersion);
    void showUpToDate(const UpdateVersion& currentVersion);
    void showIncompatible(UpdateIncompatibility reason);

    runtime::ObservationRegistrar<UpdatePresentationProperty>& observation() { return observation_; }

private:
    template <class T>
    void assign(T& field, T value, UpdatePresentationProperty property);

    std::optional<UpdateVersion> unhandledUpdate_;
    std::optional<PendingUpdateFailure> pendingFailure_;
    bool needsConsent_ = false;
    bool confirmedUpToDate_ = false;
    std::optional<UpdateIncompatibility> confirmedIncompatible_;
    std::optional<UpdateVersion> currentVersion_;
    runtime::ObservationRegistrar<UpdatePresentationProperty> observation_;
};

}  // namespace velmora::updates
