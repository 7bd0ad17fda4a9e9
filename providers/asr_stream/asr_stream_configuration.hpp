// The configuration of one streaming transcription run, shared by every streaming engine: which
// stream, which session epoch, which model, which source language and which audio format.
#pragma once

#include "core/language/language_tag.hpp"
#include "platform/hash/member_hash.hpp"

#include <boost/json/fwd.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_hash.hpp>

#include <cstdint>
#include <string>
#include <tuple>

namespace velmora::providers {

// The audio a stream carries. Every configuration the application builds asks for 16000 samples
// per second, one channel, "f32le"; decoded values are taken as they stand.
struct ExternalASRAudioFormat {
    std::int64_t sampleRate = 16000;
    std::int64_t channels = 1;
    std::string encoding = "f32le";

    auto tie() const { return std::tie(sampleRate, channels, encoding); }
    friend bool operator==(const ExternalASRAudioFormat& a, const ExternalASRAudioFormat& b)
    {
        return a.tie() == b.tie();
    }
};

struct ASRStreamConfiguration {
    boost::uuids::uuid clientSessionID{};
    std::int64_t sessionEpoch = 0;
    std::string modelID;
    core::LanguageTag language;
    ExternalASRAudioFormat audio;

    auto tie() const { return std::tie(clientSessionID, sessionEpoch, modelID, language, audio); }
    friend bool operator==(const ASRStreamConfiguration& a, const ASRStreamConfiguration& b)
    {
        return a.tie() == b.tie();
    }
};

// {"sampleRate", "channels", "encoding"}: all three required on reading, always written.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const ExternalASRAudioFormat& format);
ExternalASRAudioFormat tag_invoke(const boost::json::value_to_tag<ExternalASRAudioFormat>&,
                                  const boost::json::value& jv);

}  // namespace velmora::providers

VELMORA_HASH_BY_TIE(velmora::providers::ExternalASRAudioFormat)
VELMORA_HASH_BY_TIE(velmora::providers::ASRStreamConfiguration)
