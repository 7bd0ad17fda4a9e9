#include "platform/files/files.hpp"
#include "platform/system/mail_draft.hpp"

#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include <sys/stat.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace velmora::platform::system {
namespace {

// Fake xdg-mime and xdg-email first on PATH: xdg-email records its arguments NUL-separated.
class MailDraftTest : public ::testing::Test {
protected:
    void script(const std::string& name, const std::string& body)
    {
        const auto path = bin.path() / name;
        ASSERT_TRUE(files::writeFileAtomically(path, "#!/bin/sh\n" + body, 0755));
    }
    void mailtoHandler(const std::string& output) { script("xdg-mime", "printf '%s' '" + output + "'\n"); }
    void xdgEmail(int exitStatus)
    {
        script("xdg-email",
               "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"${0%/*}/arguments\"\nexit " +
                   std::to_string(exitStatus) + "\n");
    }

    std::vector<MailDraftEvent> compose(const MailDraft& draft)
    {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<MailDraftEvent> events;
        auto service = makeXdgEmailService();
        service->compose(draft, [&](MailDraftEvent event) {
            std::lock_guard lock(mutex);
            events.push_back(event);
            changed.notify_all();
        });
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return !events.empty() && events.back() != MailDraftEvent::handedOver; });
        return events;
    }

    std::vector<std::string> recordedArguments()
    {
        const auto text = files::readFile(bin.path() / "arguments").value_or("");
        std::vector<std::string> arguments;
        for (std::size_t start = 0, end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
            arguments.push_back(text.substr(start, end - start));
        return arguments;
    }

    TempDir bin;
    ScopedEnv path{"PATH", bin.path().c_str()};
};

// The recipient and the decoded fields of a mailto link, as a mail application reads it.
std::map<std::string, std::string> fieldsOf(const std::string& link)
{
    const auto parsed = boost::urls::parse_uri(link);
    if (!parsed || parsed->scheme() != "mailto")
        return {{"unparsed", link}};
    std::map<std::string, std::string> fields{{"to", parsed->path()}};
    for (const auto& field : parsed->params(boost::urls::encoding_opts(false)))
        fields[field.key] = field.value;
    return fields;
}

// xdg-email gets the finished mailto link as its one argument: a shell never sees the text, and
// the link carries each byte of it, every line break as CRLF.
TEST_F(MailDraftTest, TheLinkCarriesTheDraftByteForByteWithoutAShell)
{
    mailtoHandler("thunderbird.desktop\n");
    xdgEmail(0);
    const MailDraft draft{"support@velmora.org", "Velmora問題回報：回報問題",
                          "-n 'quoted' \"double\" $(touch pwned) `touch pwned2`\nC:\\new\\cut & 50% #1 a+b=c?d\r\n"
                          "; rm -rf /tmp/x\t字幕\n"};
    EXPECT_EQ(compose(draft), (std::vector{MailDraftEvent::handedOver, MailDraftEvent::succeeded}));
    const auto arguments = recordedArguments();
    ASSERT_EQ(arguments.size(), 1u);
    EXPECT_EQ(arguments[0], mailtoLink(draft));
    EXPECT_TRUE(arguments[0].starts_with("mailto:support@velmora.org?subject=Velmora%E5%95%8F")) << arguments[0];
    EXPECT_EQ(fieldsOf(arguments[0]),
              (std::map<std::string, std::string>{
                  {"to", "support@velmora.org"},
                  {"subject", draft.subject},
                  {"body",
                   "-n 'quoted' \"double\" $(touch pwned) `touch pwned2`\r\nC:\\new\\cut & 50% #1 a+b=c?d\r\n"
                   "; rm -rf /tmp/x\t字幕\r\n"},
              }));
    EXPECT_FALSE(std::filesystem::exists(bin.path() / "pwned"));
    EXPECT_FALSE(std::filesystem::exists("pwned"));
}

// The longest link a program's argument holds goes over whole; one byte more starts nothing.
TEST_F(MailDraftTest, ALinkLongerThanAnArgumentHoldsIsTooLong)
{
    mailtoHandler("thunderbird.desktop");
    xdgEmail(0);
    MailDraft draft{"a@b.c", "s", ""};
    draft.body.assign(longestMailLink - mailtoLink(draft).size(), 'a');
    ASSERT_EQ(mailtoLink(draft).size(), longestMailLink);
    EXPECT_EQ(compose(draft), (std::vector{MailDraftEvent::handedOver, MailDraftEvent::succeeded}));
    EXPECT_EQ(recordedArguments(), std::vector{mailtoLink(draft)});

    std::filesystem::remove(bin.path() / "arguments");
    draft.body += "a";
    EXPECT_EQ(compose(draft), std::vector{MailDraftEvent::tooLong});
    EXPECT_FALSE(std::filesystem::exists(bin.path() / "arguments"));
}

// xdg-email ends non-zero when the mail application cannot be started or refuses the draft: the
// draft went nowhere, which the caller handles as no mail service at all.
TEST_F(MailDraftTest, ANonZeroExitMeansTheDraftWentNowhere)
{
    mailtoHandler("evolution.desktop");
    for (const int status : {1, 3, 4}) {
        xdgEmail(status);
        EXPECT_EQ(compose({"a@b.c", "s", "b"}), (std::vector{MailDraftEvent::handedOver, MailDraftEvent::unavailable}))
            << status;
    }
}

TEST_F(MailDraftTest, NoMailServiceWithoutXdgEmailOrWithoutAMailtoHandler)
{
    mailtoHandler("thunderbird.desktop");
    EXPECT_EQ(compose({"a@b.c", "s", "b"}), std::vector{MailDraftEvent::unavailable});

    xdgEmail(0);
    mailtoHandler("\n");
    EXPECT_EQ(compose({"a@b.c", "s", "b"}), std::vector{MailDraftEvent::unavailable});
    EXPECT_FALSE(std::filesystem::exists(bin.path() / "arguments"));
}

}  // namespace
}  // namespace velmora::platform::system
