// A file that rows are only ever added to (the latency CSV files): O_APPEND puts every row at the
// end whatever else writes there, and the header is written only by the open that creates it.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>

namespace velmora::files {

class AppendOnlyFile {
public:
    // Opens `path` for appending, creating it (0600) with `header` first; the error says why the
    // file could be neither opened nor created. Only a regular file is taken: a FIFO (with a reader
    // or without), a socket or a device is refused at once (ReadError::notRegularFile), never waited
    // on for a reader.
    static std::expected<std::unique_ptr<AppendOnlyFile>, std::error_code> open(const std::filesystem::path& path,
                                                                                std::string_view header);
    ~AppendOnlyFile();
    AppendOnlyFile(const AppendOnlyFile&) = delete;
    AppendOnlyFile& operator=(const AppendOnlyFile&) = delete;

    // One write call for the whole row unless the kernel takes less; false when it failed.
    bool append(std::string_view bytes);

private:
    explicit AppendOnlyFile(int fd) : fd_(fd) { }
    int fd_;
};

}  // namespace velmora::files
