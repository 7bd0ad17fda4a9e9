#include "platform/defaults/user_defaults.hpp"

#include <openssl/evp.h>

#include <boost/json.hpp>

#include "platform/files/files.hpp"
#include "platform/log/log.hpp"

namespace velmora::defaults {

namespace {

std::string encodeBase64(std::string_view bytes)
{
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(written));
    return out;
}

std::optional<std::string> decodeBase64(std::string_view text)
{
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::string out(3 * (text.size() / 4), '\0');
    int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (written < 0) {
        return std::nullopt;
    }
    // EVP_DecodeBlock counts padding as zero bytes.
    size_t padding = 0;
    if (!text.empty() && text.back() == '=') {
        padding = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
    }
    out.resize(static_cast<size_t>(written) - padding);
    return out;
}

boost::json::value encodeEntry(const Value& value)
{
    boost::json::object entry;
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>) {
                entry["type"] = "bool";
                entry["value"] = v;
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                entry["type"] = "integer";
                entry["value"] = v;
            } else if constexpr (std::is_same_v<T, double>) {
                entry["type"] = "double";
                entry["value"] = v;
            } else if constexpr (std::is_same_v<T, std::string>) {
                entry["type"] = "string";
                entry["value"] = v;
            } else {
                entry["type"] = "data";
                entry["value"] = encodeBase64(v.bytes);
            }
        },
        value);
    return entry;
}

std::optional<Value> decodeEntry(const boost::json::value& raw)
{
    const auto* entry = raw.if_object();
    if (entry == nullptr) {
        return std::nullopt;
    }
    const auto* type = entry->if_contains("type");
    const auto* value = entry->if_contains("value");
    if (type == nullptr || value == nullptr || !type->is_string()) {
        return std::nullopt;
    }
    std::string_view kind = type->get_string();
    if (kind == "bool" && value->is_bool()) {
        return Value{value->get_bool()};
    }
    if (kind == "integer" && value->is_int64()) {
        return Value{value->get_int64()};
    }
    if (kind == "integer" && value->is_uint64() && value->get_uint64() <= INT64_MAX) {
        return Value{static_cast<std::int64_t>(value->get_uint64())};
    }
    if (kind == "double" && value->is_number()) {
        return Value{value->to_number<double>()};
    }
    if (kind == "string" && value->is_string()) {
        return Value{std::string(value->get_string())};
    }
    if (kind == "data" && value->is_string()) {
        if (auto bytes = decodeBase64(value->get_string())) {
            return Value{Data{std::move(*bytes)}};
        }
    }
    return std::nullopt;
}

}  // namespace

UserDefaults::UserDefaults(std::filesystem::path file, Writer writer)
    : file_(std::move(file)), writer_(std::move(writer))
{
    if (!writer_) {
        writer_ = [](const std::filesystem::path& path, std::string_view bytes) {
            if (auto dir = files::ensureDirectory(path.parent_path()); !dir) {
                return dir;
            }
            return files::writeFileAtomically(path, bytes, 0600);
        };
    }
    auto content = files::readFile(file_);
    if (!content) {
        if (content.error() == std::errc::no_such_file_or_directory) {
            status_ = LoadStatus::missing;
            return;
        }
        // Not the content's fault: the file stays where it is, untouched, and nothing replaces it.
        status_ = LoadStatus::readFailed;
        loadError_ = content.error();
        log::error(log::Category::recovery, "defaults load failed error={}", loadError_.value());
        return;
    }
    boost::system::error_code ec;
    auto parsed = boost::json::parse(*content, ec);
    if (ec || !parsed.is_object()) {
        status_ = LoadStatus::unreadable;
        contentToKeepAside_ = std::move(*content);
        return;
    }
    status_ = LoadStatus::loaded;
    for (const auto& member : parsed.get_object()) {
        // One damaged entry costs that entry only.
        if (auto value = decodeEntry(member.value())) {
            values_.emplace(std::string(member.key()), std::move(*value));
        }
    }
}

LoadStatus UserDefaults::loadStatus() const
{
    std::lock_guard lock(mutex_);
    return status_;
}

std::error_code UserDefaults::loadError() const
{
    std::lock_guard lock(mutex_);
    return loadError_;
}

std::optional<Value> UserDefaults::value(std::string_view key) const
{
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) {
        return std::nullopt;
    }
    return it->second;
}

namespace {
template <class T>
std::optional<T> as(const std::optional<Value>& value)
{
    if (value && std::holds_alternative<T>(*value)) {
        return std::get<T>(*value);
    }
    return std::nullopt;
}
}  // namespace

std::optional<bool> UserDefaults::boolean(std::string_view key) const { return as<bool>(value(key)); }
std::optional<std::int64_t> UserDefaults::integer(std::string_view key) const { return as<std::int64_t>(value(key)); }
std::optional<std::string> UserDefaults::string(std::string_view key) const { return as<std::string>(value(key)); }
std::optional<Data> UserDefaults::data(std::string_view key) const { return as<Data>(value(key)); }

std::optional<double> UserDefaults::number(std::string_view key) const
{
    auto stored = value(key);
    if (auto d = as<double>(stored)) {
        return d;
    }
    if (auto i = as<std::int64_t>(stored)) {
        return static_cast<double>(*i);
    }
    return std::nullopt;
}

std::expected<void, std::error_code> UserDefaults::set(std::string_view key, Value value)
{
    std::lock_guard lock(mutex_);
    auto next = values_;
    next.insert_or_assign(std::string(key), std::move(value));
    return commit(std::move(next));
}

std::expected<void, std::error_code> UserDefaults::remove(std::string_view key)
{
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) {
        return {};
    }
    auto next = values_;
    next.erase(std::string(key));
    return commit(std::move(next));
}

namespace {

// The first of "<file>.unreadable", "<file>.unreadable.1", ... that nothing occupies yet.
std::expected<std::filesystem::path, std::error_code> freeAsideName(const std::filesystem::path& file)
{
    for (int index = 0;; ++index) {
        auto aside = file;
        aside += index == 0 ? std::string(".unreadable") : ".unreadable." + std::to_string(index);
        std::error_code ec;
        const auto status = std::filesystem::symlink_status(aside, ec);
        if (status.type() == std::filesystem::file_type::not_found) {
            return aside;
        }
        if (ec) {
            return std::unexpected(ec);
        }
    }
}

}  // namespace

std::expected<void, std::error_code> UserDefaults::commit(std::map<std::string, Value, std::less<>> next)
{
    if (status_ == LoadStatus::readFailed) {
        return std::unexpected(loadError_);
    }
    boost::json::object document;
    for (const auto& [key, value] : next) {
        document[key] = encodeEntry(value);
    }
    if (auto written = writeKeepingAside(boost::json::serialize(document)); !written) {
        return written;
    }
    values_ = std::move(next);
    return {};
}

std::expected<void, std::error_code> UserDefaults::writeKeepingAside(std::string_view bytes)
{
    if (!contentToKeepAside_) {
        return writer_(file_, bytes);
    }
    // The old content goes aside through the writer too, so a writer that writes nothing touches
    // nothing; and the copy is taken back when the new file is not written, so the old file
    // stays the only trace of a failed write.
    auto aside = freeAsideName(file_);
    if (!aside) {
        return std::unexpected(aside.error());
    }
    if (auto kept = writer_(*aside, *contentToKeepAside_); !kept) {
        return kept;
    }
    if (auto written = writer_(file_, bytes); !written) {
        std::error_code ignored;
        std::filesystem::remove(*aside, ignored);
        return written;
    }
    contentToKeepAside_.reset();
    log::info(log::Category::recovery, "defaults unreadable content kept aside");
    return {};
}

}  // namespace velmora::defaults
