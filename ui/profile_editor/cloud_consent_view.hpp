// The block of one cloud stage: what the provider receives and when, the stage's API credential
// (keep, replace or remove a stored one, or type a new one), the acceptance and, for a saved
// profile, the withdrawal. It keeps no state: update() shows its inputs, the callbacks hand back
// every change.
#pragma once

#include "consent/records/cloud_credential_draft.hpp"
#include "models/commit/values/commit_values.hpp"

#include <QWidget>

#include <functional>
#include <optional>

class QButtonGroup;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace velmora::ui {

class CloudConsentView final : public QWidget {
public:
    struct Revocation {
        bool requiresStop = false;
    };

    explicit CloudConsentView(models::ModelStage stage, QWidget* parent = nullptr);

    std::function<void(consent::CloudStageCredentialDraft)> onCredential;
    std::function<void(bool)> onAccepted;
    std::function<void()> onWithdraw;

    void update(const models::CloudProcessingDisclosure& disclosure,
                const consent::CloudStageCredentialDraft& credential, bool accepted,
                std::optional<Revocation> revocation, bool credentialDoesNotOpen = false);
    // Wipes what the key field shows (the sheet closes).
    void clearKeyField();
    // What the person must fill in before a save: the key field, shown while a key is to be typed,
    // and the acceptance box. The key field is absent while none is to be typed.
    QWidget* keyField() const;
    QWidget* acceptanceBox() const;

private:
    models::ModelStage stage_;
    consent::CloudStageCredentialDraft credential_;
    std::vector<QLabel*> values_;
    QWidget* choice_ = nullptr;
    QButtonGroup* choices_ = nullptr;
    QWidget* kept_ = nullptr;
    QWidget* doesNotOpen_ = nullptr;
    QWidget* keyEntry_ = nullptr;
    QLineEdit* key_ = nullptr;
    QWidget* removeWarning_ = nullptr;
    QCheckBox* accept_ = nullptr;
    QPushButton* withdraw_ = nullptr;
};

}  // namespace velmora::ui
