// Recognition results of transcription engines and the identity that orders and fences them.
#pragma once

#include "platform/json/date.hpp"

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_hash.hpp>

#include <cstdint>
#include <string>
#include <tuple>
#include <variant>

namespace velmora::core {

// Identifier of one transcription run.
struct TranscriptionRunID {
    boost::uuids::uuid rawValue{};

    friend bool operator==(const TranscriptionRunID&, const TranscriptionRunID&) = default;
};

// Stamped on every recognition result. The pipeline keys utterances by every field but
// `revision` and `eventSequence`; `eventSequence` rises strictly within a run, from 1.
struct TranscriptionEventIdentity {
    TranscriptionRunID runID;
    boost::uuids::uuid sessionID{};
    std::int64_t sessionEpoch = 0;
    // The producer's connection generation; 0 for producers without connections.
    std::int64_t connectionEpoch = 0;
    std::int64_t sourceEpoch = 0;
    // Subdivision of one source's audio by which results are fenced across drains.
    std::int64_t fragmentEpoch = 0;
    std::string utteranceID;
    // Never falls within an utterance; -1 is the lowest a first result may carry.
    std::int64_t revision = 0;
    std::int64_t eventSequence = 0;

    auto tie() const
    {
        return std::tie(runID, sessionID, sessionEpoch, connectionEpoch, sourceEpoch, fragmentEpoch, utteranceID,
                        revision, eventSequence);
    }
    friend bool operator==(const TranscriptionEventIdentity& a, const TranscriptionEventIdentity& b)
    {
        return a.tie() == b.tie();
    }
};

// One recognition result: a provisional hypothesis, or the final text of an utterance.
struct TranscriptionEvent {
    struct Volatile {
        TranscriptionEventIdentity identity;
        std::string text;
        Date spokenAt;
    };
    struct Final {
        TranscriptionEventIdentity identity;
        std::string text;
        Date spokenAt;
        Date speechEndedAt;
        Date finalizedAt;
    };

    std::variant<Volatile, Final> value;

    bool isFinal() const { return std::holds_alternative<Final>(value); }
    const TranscriptionEventIdentity& identity() const
    {
        return std::visit([](const auto& event) -> const TranscriptionEventIdentity& { return event.identity; }, value);
    }
    const std::string& text() const
    {
        return std::visit([](const auto& event) -> const std::string& { return event.text; }, value);
    }
};

}  // namespace velmora::core

template <>
struct std::hash<velmora::core::TranscriptionRunID> {
    size_t operator()(const velmora::core::TranscriptionRunID& id) const noexcept
    {
        return std::hash<boost::uuids::uuid>{}(id.rawValue);
    }
};

template <>
struct std::hash<velmora::core::TranscriptionEventIdentity> {
    size_t operator()(const velmora::core::TranscriptionEventIdentity& identity) const noexcept;
};
