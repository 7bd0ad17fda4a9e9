// E-mail drafts through the desktop's mail application. Nothing is sent: the user's mail
// application opens a new message that the user sends or not.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::platform::system {

struct MailDraft {
    std::string recipient;
    std::string subject;
    std::string body;
};

enum class MailDraftEvent {
    unavailable,  // no mail service, or it could not take the draft (last event)
    tooLong,  // the draft does not fit in a mail link; nothing was started (last event)
    handedOver,  // the draft went to the mail service
    succeeded,  // the mail service reported success (last event)
    failed,  // the mail service reported failure (last event)
};

class MailDraftService {
public:
    virtual ~MailDraftService() = default;
    // Returns at once; `onEvent` runs on a thread of the service's own, first with `unavailable`,
    // `tooLong` or `handedOver`, then after `handedOver` with `succeeded` or `failed`. It is not
    // called after the service is destroyed.
    virtual void compose(MailDraft draft, std::function<void(MailDraftEvent)> onEvent) = 0;
};

// The draft as a mailto link: the recipient, then the subject and the body percent-encoded byte
// for byte (every byte but the unreserved characters), each line break in the body as CRLF, as a
// mail link carries it. A mail application that opens the link gets the draft exactly.
std::string mailtoLink(const MailDraft& draft);

// The longest mailto link that can be handed over: a program's argument holds at most 128 KiB
// with its terminating NUL (the kernel's MAX_ARG_STRLEN).
inline constexpr std::size_t longestMailLink = 128 * 1024 - 1;

// xdg-email, started with an argument vector (never through a shell) and given the finished
// mailto link as its one argument: it hands the link on to the mail application the desktop
// names, as it is. (Given the fields, it would encode them itself with the shell's echo, which
// reads backslashes in the text as escapes.) There is no mail service when xdg-email is missing or
// `xdg-mime query default x-scheme-handler/mailto` names no handler; a draft whose link is longer
// than `longestMailLink` is `tooLong`. xdg-email's exit status 0 is success. Any other status, or
// an xdg-email that cannot be started, means that the mail application could not be started or
// refused the draft: the draft went nowhere, so it is `unavailable` (after `handedOver`), never
// `failed`.
std::shared_ptr<MailDraftService> makeXdgEmailService();

// The executable `name` in the folders of the PATH variable; nothing when none is executable.
std::optional<std::filesystem::path> findOnPath(std::string_view name);

}  // namespace velmora::platform::system
