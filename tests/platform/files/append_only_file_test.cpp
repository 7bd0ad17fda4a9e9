#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/files/append_only_file.hpp"
#include "platform/files/files.hpp"
#include "test_support/temp_dir.hpp"

namespace velmora::files {
namespace {

std::string contents(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// A stored path may name anything; only a regular file (or a link to one) takes rows. A FIFO
// without a reader would block a plain open for writing for good: the open must end at once.
TEST(AppendOnlyFile, TakesOnlyARegularFileAndNeverWaitsOnAFifo)
{
    TempDir dir;
    const auto fifo = dir.path() / "stats.csv";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    // With a reader, a blocking open succeeds: the file's kind decides, not the lack of a reader.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    {
        const auto opened = AppendOnlyFile::open(fifo, "header\n");
        ASSERT_FALSE(opened) << "a FIFO with a reader was taken";
        EXPECT_EQ(opened.error(), ReadError::notRegularFile);
        char byte = 0;
        EXPECT_LE(::read(reader, &byte, 1), 0) << "the header went into the FIFO";
    }
    ::close(reader);

    // Without one, it is refused at once for what it is, instead of waiting for a reader.
    const auto unread = AppendOnlyFile::open(fifo, "header\n");
    ASSERT_FALSE(unread);
    EXPECT_EQ(unread.error(), ReadError::notRegularFile) << unread.error().message();

    // Nor a socket, which no open takes either.
    const auto socketPath = dir.path() / "socket.csv";
    const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listening, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.string().size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socketPath.c_str());
    ASSERT_EQ(::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const auto socket = AppendOnlyFile::open(socketPath, "header\n");
    ::close(listening);
    ASSERT_FALSE(socket);
    EXPECT_EQ(socket.error(), ReadError::notRegularFile) << socket.error().message();

    // A device is no statistics file either.
    const auto device = AppendOnlyFile::open("/dev/null", "header\n");
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error(), ReadError::notRegularFile);
}

TEST(AppendOnlyFile, CreatesWithTheHeaderAndAppendsToWhatExists)
{
    TempDir dir;
    const auto path = dir.path() / "stats.csv";
    {
        auto created = AppendOnlyFile::open(path, "header\n");
        ASSERT_TRUE(created);
        ASSERT_TRUE((*created)->append("row 1\n"));
    }
    struct stat info { };
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Through a link to the regular file as well: rows follow, no second header.
    const auto link = dir.path() / "link.csv";
    std::filesystem::create_symlink(path, link);
    {
        auto reopened = AppendOnlyFile::open(link, "header\n");
        ASSERT_TRUE(reopened);
        ASSERT_TRUE((*reopened)->append("row 2\n"));
    }
    EXPECT_EQ(contents(path), "header\nrow 1\nrow 2\n");

    const auto missing = AppendOnlyFile::open(dir.path() / "missing" / "stats.csv", "header\n");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace velmora::files
