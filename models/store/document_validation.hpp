// The rules that keep the stored profile document self-consistent: load-time thinning of the
// availability records, and the validation of a whole document at load and at every commit.
#pragma once

#include "models/document/profile_document.hpp"
#include "providers/descriptors/descriptor_catalog.hpp"

#include <vector>

namespace velmora::models {

class DocumentValidator {
public:
    explicit DocumentValidator(const providers::ProviderDescriptorCatalog& descriptors) : descriptors_(descriptors) { }

    // Drops the records of providers this build does not know, records of checks that never
    // finished, and older records hidden by an unfinished one. Kept records keep their order.
    std::vector<AvailabilityRecord> reconcileAvailabilityRecords(const std::vector<AvailabilityRecord>& records,
                                                                 const std::vector<ModelProfile>& profiles) const;

    // Whether the document may be kept. `current` is the store's document before the commit
    // (nothing when it is not ready): at a commit, an earlier form of a consent passes only while it
    // stays exactly as stored.
    bool isValidDocument(const ModelProfileDocument& document, bool forCommit,
                         const ModelProfileDocument* current) const;

    // Sound for the descriptors, or of a provider this build does not know and otherwise sound.
    bool isAcceptableStoredProfile(const ModelProfile& profile) const;
    bool isValidAvailabilityRecord(const AvailabilityRecord& record, const ModelProfile& profile) const;
    bool isValidConsent(const consent::CloudProcessingConsent& record, const ModelProfile& profile, bool forCommit,
                        const ModelProfileDocument* current) const;
    bool isValidUnattachedConsent(const consent::CloudProcessingConsent& record, bool forCommit,
                                  const ModelProfileDocument* current) const;
    static bool hasValidAcceptance(const consent::CloudProcessingConsent& record, bool forCommit,
                                   const ModelProfileDocument* current);

    // The origin's URL validates for the location to exactly the expected origin.
    static bool revalidates(const providers::ValidatedProviderOrigin& origin, ExecutionLocation location,
                            const providers::ValidatedProviderOrigin& expected);

private:
    const providers::ProviderDescriptorCatalog& descriptors_;
};

bool containsConsent(const consent::CloudProcessingConsent& record,
                     const std::vector<consent::CloudProcessingConsent>& records);

}  // namespace velmora::models
