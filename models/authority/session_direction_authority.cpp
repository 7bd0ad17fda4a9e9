#include "models/authority/session_direction_authority.hpp"

#include "runtime/main_thread.hpp"

namespace velmora::models {

SessionDirectionAuthority::SessionDirectionAuthority(core::Preferences preferences)
    : preferences_(std::move(preferences))
{
}

const std::optional<core::LanguageDirection>& SessionDirectionAuthority::startIntentDirection() const
{
    runtime::MainThread::assertCurrent();
    return startIntentDirection_;
}

void SessionDirectionAuthority::setStartIntentDirection(std::optional<core::LanguageDirection> direction)
{
    runtime::MainThread::assertCurrent();
    startIntentDirection_ = std::move(direction);
}

const std::optional<SessionStartModelAuthority>& SessionDirectionAuthority::startModelAuthority() const
{
    runtime::MainThread::assertCurrent();
    return startModelAuthority_;
}

void SessionDirectionAuthority::setStartModelAuthority(std::optional<SessionStartModelAuthority> authority)
{
    runtime::MainThread::assertCurrent();
    startModelAuthority_ = std::move(authority);
}

core::LanguageDirection SessionDirectionAuthority::sessionDirection() const
{
    runtime::MainThread::assertCurrent();
    return startIntentDirection_ ? *startIntentDirection_ : preferences_.loadLanguageDirection();
}

}  // namespace velmora::models
