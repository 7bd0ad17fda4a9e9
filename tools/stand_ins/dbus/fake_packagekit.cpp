#include "dbus/fake_packagekit.hpp"

#include <systemd/sd-bus.h>

#include <chrono>
#include <map>
#include <memory>

namespace velmora::testing {

namespace {

// One transaction object: its path, what it installs, and its percentage property.
struct Transaction {
    FakePackageKit* owner = nullptr;
    std::string path;
    std::string package;
    std::uint32_t percentage = 101;
    std::uint32_t status = 0;
    bool allowCancel = true;
    sd_bus_slot* slot = nullptr;
};

std::map<std::string, std::unique_ptr<Transaction>>& transactions()
{
    static std::map<std::string, std::unique_ptr<Transaction>> all;  // touched on the service thread only
    return all;
}

constexpr const char* transactionInterface = "org.freedesktop.PackageKit.Transaction";

void finish(Transaction& t, std::uint32_t exit)
{
    sd_bus_emit_signal(t.owner->bus(), t.path.c_str(), transactionInterface, "Finished", "uu", exit, 0u);
}

void setPercentage(Transaction& t, std::uint32_t percentage)
{
    t.percentage = percentage;
    sd_bus_emit_properties_changed(t.owner->bus(), t.path.c_str(), transactionInterface, "Percentage", nullptr);
}

int readCall(sd_bus_message* message, Transaction& t, const char* method)
{
    std::uint64_t flags = 0;
    int status = sd_bus_message_read(message, "t", &flags);
    if (status < 0)
        return status;
    char** strings = nullptr;
    status = sd_bus_message_read_strv(message, &strings);
    if (status < 0)
        return status;
    std::string argument = strings != nullptr && strings[0] != nullptr ? strings[0] : "";
    for (char** s = strings; s != nullptr && *s != nullptr; ++s)
        free(*s);
    free(strings);
    t.owner->record({method, flags, argument});
    return 0;
}

int resolve(sd_bus_message* message, void* userdata, sd_bus_error*)
{
    auto& t = *static_cast<Transaction*>(userdata);
    if (int status = readCall(message, t, "Resolve"); status < 0)
        return status;
    const std::string name = t.owner->calls().back().argument;
    int status = sd_bus_reply_method_return(message, "");
    if (name == "installed-pkg")
        sd_bus_emit_signal(t.owner->bus(), t.path.c_str(), transactionInterface, "Package", "uss", 1u,
                           "installed-pkg;1.0;all;installed", "");
    else if (name == "available-pkg" || name == "denied-pkg" || name == "slow-pkg")
        sd_bus_emit_signal(t.owner->bus(), t.path.c_str(), transactionInterface, "Package", "uss", 2u,
                           (name + ";1.0;all;debian").c_str(), "");
    finish(t, 1);
    return status;
}

int install(sd_bus_message* message, void* userdata, sd_bus_error*)
{
    auto& t = *static_cast<Transaction*>(userdata);
    if (int status = readCall(message, t, "InstallPackages"); status < 0)
        return status;
    const std::string id = t.owner->calls().back().argument;
    t.package = id.substr(0, id.find(';'));
    int status = sd_bus_reply_method_return(message, "");
    t.owner->installStarted_ = true;
    if (t.package == "available-pkg") {
        setPercentage(t, 30);
        setPercentage(t, 101);
        setPercentage(t, 80);
        finish(t, 1);
    } else if (t.package == "denied-pkg") {
        sd_bus_emit_signal(t.owner->bus(), t.path.c_str(), transactionInterface, "ErrorCode", "us", 48u,
                           "not authorised");
        finish(t, 2);
    } else if (t.package == "slow-pkg") {
        setPercentage(t, 10);
    } else {
        finish(t, 2);
    }
    return status;
}

void emitPackage(Transaction& t, std::uint32_t info, const std::string& id)
{
    sd_bus_emit_signal(t.owner->bus(), t.path.c_str(), transactionInterface, "Package", "uss", info, id.c_str(), "");
}

int searchFiles(sd_bus_message* message, void* userdata, sd_bus_error*)
{
    auto& t = *static_cast<Transaction*>(userdata);
    if (int status = readCall(message, t, "SearchFiles"); status < 0)
        return status;
    const std::string owner = t.owner->fileOwner(t.owner->calls().back().argument);
    int status = sd_bus_reply_method_return(message, "");
    if (!owner.empty())
        emitPackage(t, 1, owner);
    finish(t, 1);
    return status;
}

int refreshCache(sd_bus_message* message, void* userdata, sd_bus_error*)
{
    auto& t = *static_cast<Transaction*>(userdata);
    int force = 0;
    if (int status = sd_bus_message_read(message, "b", &force); status < 0)
        return status;
    t.owner->record({"RefreshCache", static_cast<std::uint64_t>(force), ""});
    int status = sd_bus_reply_method_return(message, "");
    setPercentage(t, 100);
    finish(t, 1);
    return status;
}

int getUpdates(sd_bus_message* message, void* userdata, sd_bus_error*)
{
    auto& t = *static_cast<Transaction*>(userdata);
    std::uint64_t filter = 0;
    if (int status = sd_bus_message_read(message, "t", &filter); status < 0)
        return status;
    t.owner->record({"GetUpdates", filter, ""});
    int status = sd_bus_reply_method_return(message, "");
    for (const auto& id : t.owner->offeredUpdates())
        emitPackage(t, 5, id);  // a normal update
    finish(t, 1);
    return status;
}

int updatePackages(sd_bus_message* message, void* userdata, sd_bus_error*)
{
    auto& t = *static_cast<Transaction*>(userdata);
    if (int status = readCall(message, t, "UpdatePackages"); status < 0)
        return status;
    const auto call = t.owner->calls().back();
    t.package = call.argument.substr(0, call.argument.find(';'));
    int status = sd_bus_reply_method_return(message, "");
    constexpr std::uint64_t simulate = 1u << 2;
    constexpr std::uint64_t onlyDownload = 1u << 3;
    if (call.flags & simulate) {
        emitPackage(t, 11, call.argument);  // updating
        finish(t, 1);
        return status;
    }
    t.owner->installStarted_ = true;
    if (const auto marker = t.package.rfind("-error-"); marker != std::string::npos) {
        const auto code = static_cast<std::uint32_t>(std::stoul(t.package.substr(marker + 7)));
        sd_bus_emit_signal(t.owner->bus(), t.path.c_str(), transactionInterface, "ErrorCode", "us", code, "failed");
        finish(t, 2);
    } else if (t.package == "stalling-pkg") {
        setPercentage(t, 10);
    } else if (t.package == "lock-held-pkg" && !(call.flags & onlyDownload)) {
        // Another tool holds the package lock: the install waits without a word until cancelled
        // or scripted.
        t.owner->installPath = t.path;
    } else {
        setPercentage(t, 42);
        setPercentage(t, 100);
        finish(t, 1);
    }
    return status;
}

int cancel(sd_bus_message* message, void* userdata, sd_bus_error*)
{
    auto& t = *static_cast<Transaction*>(userdata);
    t.owner->record({"Cancel", 0, t.package});
    if (!t.allowCancel)
        return sd_bus_reply_method_errorf(message, "org.freedesktop.PackageKit.Transaction.CannotCancel",
                                          "cannot cancel now");
    int status = sd_bus_reply_method_return(message, "");
    sd_bus_emit_signal(t.owner->bus(), t.path.c_str(), transactionInterface, "ErrorCode", "us", 17u, "cancelled");
    finish(t, 3);
    return status;
}

int setHints(sd_bus_message* message, void*, sd_bus_error*) { return sd_bus_reply_method_return(message, ""); }

int percentage(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata, sd_bus_error*)
{
    return sd_bus_message_append(reply, "u", static_cast<Transaction*>(userdata)->percentage);
}

int statusProperty(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata, sd_bus_error*)
{
    return sd_bus_message_append(reply, "u", static_cast<Transaction*>(userdata)->status);
}

int allowCancelProperty(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                        sd_bus_error*)
{
    return sd_bus_message_append(reply, "b", int{static_cast<Transaction*>(userdata)->allowCancel});
}

const sd_bus_vtable transactionVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("SetHints", "as", "", setHints, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Resolve", "tas", "", resolve, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("InstallPackages", "tas", "", install, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SearchFiles", "tas", "", searchFiles, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("RefreshCache", "b", "", refreshCache, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetUpdates", "t", "", getUpdates, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("UpdatePackages", "tas", "", updatePackages, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Cancel", "", "", cancel, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("Percentage", "u", percentage, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Status", "u", statusProperty, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("AllowCancel", "b", allowCancelProperty, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_SIGNAL("Package", "uss", 0),
    SD_BUS_SIGNAL("ErrorCode", "us", 0),
    SD_BUS_SIGNAL("Finished", "uu", 0),
    SD_BUS_SIGNAL("ItemProgress", "suu", 0),
    SD_BUS_VTABLE_END,
};

int createTransaction(sd_bus_message* message, void* userdata, sd_bus_error*)
{
    auto* owner = static_cast<FakePackageKit*>(userdata);
    auto t = std::make_unique<Transaction>();
    t->owner = owner;
    t->path = "/org/freedesktop/PackageKit/t" + std::to_string(++owner->nextTransaction);
    sd_bus_add_object_vtable(owner->bus(), &t->slot, t->path.c_str(), transactionInterface, transactionVtable, t.get());
    const std::string path = t->path;
    transactions()[path] = std::move(t);
    return sd_bus_reply_method_return(message, "o", path.c_str());
}

const sd_bus_vtable managerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("CreateTransaction", "", "o", createTransaction, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace

FakePackageKit::FakePackageKit(const std::string& busAddress) : address_(busAddress)
{
    thread_ = std::thread([this] { serve(); });
    for (int i = 0; i < 100 && !ready_; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

FakePackageKit::~FakePackageKit()
{
    stop_ = true;
    thread_.join();
}

void FakePackageKit::record(Call call)
{
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
}

void FakePackageKit::setFileOwner(std::string path, std::string packageId)
{
    std::lock_guard lock(mutex_);
    owners_.emplace_back(std::move(path), std::move(packageId));
}

void FakePackageKit::offerUpdate(std::string packageId)
{
    std::lock_guard lock(mutex_);
    updates_.push_back(std::move(packageId));
}

std::string FakePackageKit::fileOwner(const std::string& path) const
{
    std::lock_guard lock(mutex_);
    for (const auto& [file, owner] : owners_)
        if (file == path)
            return owner;
    return {};
}

std::vector<std::string> FakePackageKit::offeredUpdates() const
{
    std::lock_guard lock(mutex_);
    return updates_;
}

namespace {

Transaction* installTransaction(FakePackageKit& owner)
{
    const auto found = transactions().find(owner.installPath);
    return found == transactions().end() ? nullptr : found->second.get();
}

}  // namespace

void FakePackageKit::script(std::function<void()> change)
{
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(change));
}

bool FakePackageKit::scriptDone() const
{
    std::lock_guard lock(mutex_);
    return script_.empty();
}

void FakePackageKit::runScript()
{
    std::vector<std::function<void()>> changes;
    {
        std::lock_guard lock(mutex_);
        changes.swap(script_);
    }
    for (auto& change : changes)
        change();
}

void FakePackageKit::setInstallStatus(std::uint32_t status)
{
    script([this, status] {
        if (auto* t = installTransaction(*this)) {
            t->status = status;
            sd_bus_emit_properties_changed(bus_, t->path.c_str(), transactionInterface, "Status", nullptr);
        }
    });
}

void FakePackageKit::setInstallAllowCancel(bool allow)
{
    script([this, allow] {
        if (auto* t = installTransaction(*this)) {
            t->allowCancel = allow;
            sd_bus_emit_properties_changed(bus_, t->path.c_str(), transactionInterface, "AllowCancel", nullptr);
        }
    });
}

void FakePackageKit::setInstallPercentage(std::uint32_t percentage)
{
    script([this, percentage] {
        if (auto* t = installTransaction(*this))
            setPercentage(*t, percentage);
    });
}

void FakePackageKit::reportInstallItemProgress(std::uint32_t status, std::uint32_t percentage)
{
    script([this, status, percentage] {
        if (auto* t = installTransaction(*this))
            sd_bus_emit_signal(bus_, t->path.c_str(), transactionInterface, "ItemProgress", "suu",
                               (t->package + ";1.3.0-1;amd64;velmora-stable").c_str(), status, percentage);
    });
}

void FakePackageKit::finishInstall(std::uint32_t exit)
{
    script([this, exit] {
        if (auto* t = installTransaction(*this))
            finish(*t, exit);
    });
}

std::vector<FakePackageKit::Call> FakePackageKit::calls() const
{
    std::lock_guard lock(mutex_);
    return calls_;
}

void FakePackageKit::serve()
{
    sd_bus* bus = nullptr;
    sd_bus_slot* managerSlot = nullptr;
    if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, address_.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_start(bus) < 0 ||
        sd_bus_add_object_vtable(bus, &managerSlot, "/org/freedesktop/PackageKit", "org.freedesktop.PackageKit",
                                 managerVtable, this) < 0 ||
        sd_bus_request_name(bus, "org.freedesktop.PackageKit", 0) < 0) {
        sd_bus_unref(bus);
        return;
    }
    bus_ = bus;
    ready_ = true;
    while (!stop_) {
        runScript();
        int processed = sd_bus_process(bus, nullptr);
        if (processed < 0)
            break;
        if (processed == 0)
            sd_bus_wait(bus, 50'000);
    }
    for (auto& [path, t] : transactions())
        sd_bus_slot_unref(t->slot);
    transactions().clear();
    sd_bus_slot_unref(managerSlot);
    sd_bus_flush_close_unref(bus);
}

}  // namespace velmora::testing
