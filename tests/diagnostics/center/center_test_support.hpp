// A report centre over real stores in a temporary folder, with a fake crash source, mail service
// and clipboard, all on the test's main thread.
#pragma once

#include "diagnostics/center/error_report_center.hpp"
#include "diagnostics/events/diagnostics_json.hpp"
#include "test_support/main_thread.hpp"

#include "diagnostics/diagnostics_test_support.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

namespace velmora::diagnostics::testing {

class FakeCrashSource final : public CrashPayloadSource {
public:
    void add(std::shared_ptr<CrashDiagnosticSubscriber> subscriber) override
    {
        std::lock_guard lock(mutex);
        ++adds;
        subscribers.push_back(std::move(subscriber));
    }
    void remove(const std::shared_ptr<CrashDiagnosticSubscriber>& subscriber) override
    {
        std::lock_guard lock(mutex);
        ++removes;
        std::erase(subscribers, subscriber);
    }
    // Delivers from a thread of its own, as the platform does.
    void deliver(std::vector<CrashDiagnosticPayload> payloads)
    {
        std::thread([this, payloads] {
            std::lock_guard lock(mutex);
            for (const auto& subscriber : subscribers)
                subscriber->didReceiveDiagnosticPayloads(payloads);
        }).join();
    }

    std::mutex mutex;
    std::vector<std::shared_ptr<CrashDiagnosticSubscriber>> subscribers;
    int adds = 0;
    int removes = 0;
};

class FakeMail final : public platform::system::MailDraftService {
public:
    void compose(platform::system::MailDraft draft,
                 std::function<void(platform::system::MailDraftEvent)> onEvent) override
    {
        drafts.push_back(std::move(draft));
        callbacks.push_back(std::move(onEvent));
    }
    std::vector<platform::system::MailDraft> drafts;
    std::vector<std::function<void(platform::system::MailDraftEvent)>> callbacks;
};

class FakeClipboard final : public platform::system::Clipboard {
public:
    void setText(const std::string& utf8) override { texts.push_back(utf8); }
    std::vector<std::string> texts;
};

class CenterTest : public ::testing::Test {
protected:
    DiagnosticsFiles files() const { return DiagnosticsFiles::in(temp.path() / "Diagnostics"); }

    std::shared_ptr<ErrorReportCenter> makeCenter(std::map<std::string, std::string> environment = {})
    {
        ErrorReportCenter::Dependencies dependencies;
        dependencies.journal = SafeDiagnosticJournal::create(main.executor(), files().journal);
        dependencies.crashInbox = SafeCrashInbox::create(main.executor(), files().crashInbox);
        dependencies.abnormalSessionInbox =
            SafeAbnormalSessionInbox::create(main.executor(), files().abnormalSessionInbox);
        dependencies.crashPayloadSource = source;
        dependencies.mailDraftService = mail;
        dependencies.clipboard = clipboard;
        dependencies.environment = [environment](std::string_view name) -> std::optional<std::string> {
            auto it = environment.find(std::string(name));
            return it == environment.end() ? std::nullopt : std::optional(it->second);
        };
        dependencies.clock = [now = now] { return *now; };
        dependencies.executableNames = {"velmora"};
        dependencies.appEnvironment = [] { return SafeAppEnvironment::make("0.1.0", "1", "6.1.0", "x86_64"); };
        dependencies.supportAddress = "support@velmora.org";
        auto center = ErrorReportCenter::create(main.executor(), std::move(dependencies));
        subscription = center->observe([this](ErrorReportCenter::Property property) { changes.push_back(property); });
        return center;
    }

    void startAndSettle(ErrorReportCenter& center)
    {
        center.start();
        ASSERT_TRUE(center.startupTask());
        auto startup = *center.startupTask();
        main.run(startup.value());
        settle();
    }

    // Runs what is ready on the main thread (journal appends, file removals).
    void settle()
    {
        do
            main.context().restart();
        while (main.context().poll() > 0);
    }

    bool exists(const std::filesystem::path& file) const { return std::filesystem::exists(file); }
    std::string read(const std::filesystem::path& file) const { return files::readFile(file).value_or("<missing>"); }
    void write(const std::filesystem::path& file, const std::string& text) const
    {
        ASSERT_TRUE(files::ensureDirectory(file.parent_path()));
        ASSERT_TRUE(files::writeFileAtomically(file, text));
    }
    int count(ErrorReportCenter::Property property) const
    {
        return static_cast<int>(std::ranges::count(changes, property));
    }

    TempDir temp;
    runtime::TestMainThread main;
    std::shared_ptr<Date> now = std::make_shared<Date>(referenceDate);
    std::shared_ptr<FakeCrashSource> source = std::make_shared<FakeCrashSource>();
    std::shared_ptr<FakeMail> mail = std::make_shared<FakeMail>();
    std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
    std::vector<ErrorReportCenter::Property> changes;
    ErrorReportCenter::Subscription subscription;
};

inline SafeCrashDiagnostic crashWithSignal(std::int64_t signal, Date receivedAt)
{
    return SafeCrashDiagnostic(platform::randomUuid(), receivedAt, "0.1.0 (1)", std::nullopt, std::nullopt, signal,
                               {{*platform::parseUuid("6B1F0C2A-9D3E-4F5A-8B7C-1D2E3F4A5B6C"), 4096}});
}

}  // namespace velmora::diagnostics::testing
