#include "platform/system/child_process.hpp"
#include "platform/system/mail_draft.hpp"

#include <unistd.h>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <cstdlib>
#include <mutex>
#include <thread>

namespace velmora::platform::system {

namespace {

bool namesAHandler(const std::string& output) { return output.find_first_not_of(" \t\r\n") != std::string::npos; }

std::string encoded(std::string_view text) { return boost::urls::encode(text, boost::urls::unreserved_chars); }

// A mail link's body breaks its lines with CRLF; a line feed alone becomes one.
std::string withCrlfLineBreaks(std::string_view text)
{
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
            result += '\r';
        result += text[i];
    }
    return result;
}

class XdgEmailService final : public MailDraftService {
public:
    ~XdgEmailService() override
    {
        std::lock_guard lock(shared_->mutex);
        shared_->alive = false;
    }

    void compose(MailDraft draft, std::function<void(MailDraftEvent)> onEvent) override
    {
        // The mail application may keep xdg-email waiting for as long as it runs, so the waiter
        // is not joined: it reports only while the service lives.
        std::thread([shared = shared_, draft = std::move(draft), onEvent = std::move(onEvent)] {
            auto report = [&](MailDraftEvent event) {
                std::lock_guard lock(shared->mutex);
                if (shared->alive)
                    onEvent(event);
            };
            const auto email = findOnPath("xdg-email");
            const auto mime = findOnPath("xdg-mime");
            const auto handler =
                email && mime ? runChild(*mime, {"query", "default", "x-scheme-handler/mailto"}, true) : std::nullopt;
            if (!handler || handler->exitStatus != 0 || !namesAHandler(handler->output)) {
                report(MailDraftEvent::unavailable);
                return;
            }
            const auto link = mailtoLink(draft);
            if (link.size() > longestMailLink) {
                report(MailDraftEvent::tooLong);
                return;
            }
            report(MailDraftEvent::handedOver);
            const auto result = runChild(*email, {link}, false);
            report(result && result->exitStatus == 0 ? MailDraftEvent::succeeded : MailDraftEvent::unavailable);
        }).detach();
    }

private:
    struct Shared {
        std::mutex mutex;
        bool alive = true;
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace

std::string mailtoLink(const MailDraft& draft)
{
    return "mailto:" + boost::urls::encode(draft.recipient, boost::urls::unreserved_chars + '@') +
        "?subject=" + encoded(draft.subject) + "&body=" + encoded(withCrlfLineBreaks(draft.body));
}

std::shared_ptr<MailDraftService> makeXdgEmailService() { return std::make_shared<XdgEmailService>(); }

std::optional<std::filesystem::path> findOnPath(std::string_view name)
{
    const char* path = std::getenv("PATH");
    if (path == nullptr || name.empty() || name.find('/') != std::string_view::npos)
        return std::nullopt;
    std::string_view folders(path);
    while (true) {
        const auto colon = folders.find(':');
        const auto folder = folders.substr(0, colon);
        // An empty entry means the current folder, which is never searched here.
        if (!folder.empty() && folder.front() == '/') {
            auto candidate = std::filesystem::path(folder) / name;
            std::error_code error;
            if (std::filesystem::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (colon == std::string_view::npos)
            return std::nullopt;
        folders.remove_prefix(colon + 1);
    }
}

}  // namespace velmora::platform::system
