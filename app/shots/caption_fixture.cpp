#include "app/shots/caption_fixture.hpp"

#include "platform/uuid/uuid_text.hpp"

namespace velmora::shots {

namespace {
constexpr std::int64_t fixtureEpoch = 1;
}

CaptionFixture::CaptionFixture(pipeline::CaptionStore& store)
    : store_(store), session_(platform::randomUuid()), work_(platform::randomUuid()),
      assignment_(platform::randomUuid())
{
    store_.beginSession(session_, core::AudioSource::systemAudio, Date::now(), fixtureEpoch);
}

CaptionFixture::CaptionFixture(pipeline::CaptionStore& store, Date startedAt, core::AudioSource source)
    : store_(store), session_(platform::randomUuid()), work_(platform::randomUuid()),
      assignment_(platform::randomUuid()), spokenAt_(startedAt.secondsSinceReference + 5)
{
    store_.beginSession(session_, source, startedAt, fixtureEpoch);
}

void CaptionFixture::switchSource(core::AudioSource source, double seconds)
{
    store_.openSourceInterval(session_, source, 0, Date{spokenAt_ + seconds});
    spokenAt_ += seconds + 1;
}

void CaptionFixture::switchSource(core::SafeSourceKind kind, double seconds)
{
    store_.beginSourceInterval(session_, platform::randomUuid(), kind, 0, Date{spokenAt_ + seconds});
    spokenAt_ += seconds + 1;
}

void CaptionFixture::stop() { store_.stopActiveSession(Date{spokenAt_}); }

void CaptionFixture::final(const std::string& source, const std::optional<std::string>& translation, double lateSeconds)
{
    pipeline::FinalSegmentWrite write;
    write.sourceText = source;
    write.spokenAt = Date{spokenAt_};
    write.speechEndedAt = Date{spokenAt_ + 1};
    write.finalizedAt = Date{spokenAt_ + 1 + lateSeconds};
    write.finalSequence = ++sequence_;
    write.sessionID = session_;
    write.sessionEpoch = fixtureEpoch;
    spokenAt_ += 3;
    last_ = store_.appendFinal(std::move(write));
    if (translation)
        translateLast(*translation);
}

void CaptionFixture::translateLast(const std::string& translation)
{
    if (!last_)
        return;
    const auto operation = platform::randomUuid();
    (void)store_.markTranslationWaiting({*last_}, {work_, 1, session_, fixtureEpoch, assignment_, operation});
    (void)store_.completeTranslation({{*last_, translation}}, {*last_},
                                     {operation, work_, session_, fixtureEpoch, assignment_});
}

void CaptionFixture::speaking(const std::string& text)
{
    store_.updateVolatile(text, Date{spokenAt_}, store_.finalEpoch(), session_);
}

}  // namespace velmora::shots
