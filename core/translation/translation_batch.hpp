// The translation contract's values: a batch of short texts in one language pair with one
// identity, the result that echoes that identity, and the errors of the contract.
#pragma once

#include "core/language/language_direction.hpp"
#include "core/language/language_tag.hpp"

#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace velmora::core {

// One text to translate: a caption segment or a block of screen text.
struct TranslationInput {
    boost::uuids::uuid segmentID{};
    std::int64_t sourceEpoch = 0;
    std::int64_t finalSequence = 0;
    std::string text;

    friend bool operator==(const TranslationInput&, const TranslationInput&) = default;
};

// The translation of the input with the same segment identifier.
struct TranslationOutput {
    boost::uuids::uuid segmentID{};
    std::string text;

    friend bool operator==(const TranslationOutput&, const TranslationOutput&) = default;
};

struct TranslationBatch {
    static constexpr size_t maximumItemCount = 200;
    static constexpr size_t maximumTextBytes = 1024 * 1024;

    boost::uuids::uuid operationID{};
    boost::uuids::uuid workID{};
    boost::uuids::uuid sessionID{};
    std::int64_t sessionEpoch = 0;
    // The session's translation stage assignment that the engine serves.
    boost::uuids::uuid assignmentID{};
    LanguageTag sourceLanguage;
    LanguageTag targetLanguage;
    std::vector<TranslationInput> items;

    // 1 to 200 items, at most 1 MiB of UTF-8 text in all, distinct segment identifiers and no
    // blank text. Every engine checks this before it translates.
    bool isValid() const;
    std::vector<boost::uuids::uuid> segmentIDs() const;

    friend bool operator==(const TranslationBatch&, const TranslationBatch&) = default;
};

// An engine's answer, repeating the identifiers of the batch it answers.
struct TranslationBatchResult {
    boost::uuids::uuid operationID{};
    boost::uuids::uuid workID{};
    boost::uuids::uuid sessionID{};
    std::int64_t sessionEpoch = 0;
    boost::uuids::uuid assignmentID{};
    std::vector<TranslationOutput> outputs;

    // A result for `batch` with its identity and the given outputs.
    static TranslationBatchResult answering(const TranslationBatch& batch, std::vector<TranslationOutput> outputs);

    friend bool operator==(const TranslationBatchResult&, const TranslationBatchResult&) = default;
};

// The errors of the translation contract, each with the text the user sees.
class TranslationEngineError : public std::exception {
public:
    enum class Case {
        missingResponse,
        pairUnsupported,
        pairNotInstalled,
        invalidBatchIdentity,
        legacyInterfaceUnavailable
    };

    // `index`: the 0-based position of the first item without a translation.
    static TranslationEngineError missingResponse(std::int64_t index);
    // Names the pair that this device cannot translate.
    static TranslationEngineError pairUnsupported(LanguageDirection pair);
    static TranslationEngineError pairNotInstalled() { return TranslationEngineError(Case::pairNotInstalled); }
    static TranslationEngineError invalidBatchIdentity() { return TranslationEngineError(Case::invalidBatchIdentity); }
    static TranslationEngineError legacyInterfaceUnavailable()
    {
        return TranslationEngineError(Case::legacyInterfaceUnavailable);
    }

    Case kind() const { return case_; }
    std::optional<std::int64_t> index() const { return index_; }
    const std::optional<LanguageDirection>& pair() const { return pair_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const TranslationEngineError& a, const TranslationEngineError& b)
    {
        return a.case_ == b.case_ && a.index_ == b.index_ && a.pair_ == b.pair_;
    }

private:
    explicit TranslationEngineError(Case kind);

    Case case_;
    std::optional<std::int64_t> index_;
    std::optional<LanguageDirection> pair_;
    std::string description_;
};

}  // namespace velmora::core
