#include "providers/operation/submission_lease.hpp"

#include <utility>

namespace velmora::providers {

namespace {

void runAll(std::vector<std::function<void()>>& handlers)
{
    for (auto& handler : handlers) {
        if (handler)
            handler();
    }
}

void takeHandlers(std::map<std::uint64_t, std::function<void()>>& from, std::vector<std::function<void()>>& into)
{
    for (auto& [id, handler] : from)
        into.push_back(std::move(handler));
    from.clear();
}

}  // namespace

std::shared_ptr<ScreenRunAdmissionGate> ScreenRunAdmissionGate::make(Uuid runID)
{
    return std::shared_ptr<ScreenRunAdmissionGate>(new ScreenRunAdmissionGate(runID));
}

bool ScreenRunAdmissionGate::isOpen() const
{
    std::lock_guard lock(mutex_);
    return open_;
}

std::shared_ptr<DataPlaneSubmissionLease> ScreenRunAdmissionGate::makeLease(std::function<bool()> onSubmit)
{
    const Uuid leaseID = platform::randomUuid();
    {
        std::lock_guard lock(mutex_);
        if (!open_)
            return nullptr;
        leases_.emplace(leaseID, LeaseState{});
    }
    return std::shared_ptr<DataPlaneSubmissionLease>(
        new DataPlaneSubmissionLease(weak_from_this(), leaseID, leaseID, std::move(onSubmit), nullptr));
}

bool ScreenRunAdmissionGate::runWhileOpen(const std::function<void()>& work)
{
    std::lock_guard lock(mutex_);
    if (!open_)
        return false;
    if (work)
        work();
    return true;
}

void ScreenRunAdmissionGate::close()
{
    std::vector<std::function<void()>> handlers;
    {
        std::unordered_map<Uuid, LeaseState> closed;
        {
            std::lock_guard lock(mutex_);
            open_ = false;
            closed.swap(leases_);
        }
        for (auto& [id, state] : closed)
            takeHandlers(state.cancellationHandlers, handlers);
    }
    runAll(handlers);
}

SubmissionAdmission ScreenRunAdmissionGate::admit(const Uuid& leaseID, const Uuid& submissionID,
                                                  const std::function<bool()>& onSubmit,
                                                  const std::function<void()>* start)
{
    std::exception_ptr startError;
    {
        std::lock_guard lock(mutex_);
        if (!open_)
            return SubmissionAdmission::refused;
        const auto entry = leases_.find(leaseID);
        if (entry == leases_.end())
            return SubmissionAdmission::refused;
        auto& submitted = entry->second.submittedIDs;
        if (!submitted.contains(submissionID)) {
            // A refused identifier is not recorded, so the next admission asks again.
            if (!onSubmit || !onSubmit())
                return SubmissionAdmission::refused;
            submitted.insert(submissionID);
        }
        if (start && *start) {
            try {
                (*start)();
            } catch (...) {
                startError = std::current_exception();
            }
        }
    }
    if (startError)
        std::rethrow_exception(startError);
    return SubmissionAdmission::admitted;
}

std::size_t ScreenRunAdmissionGate::cancellationHandlerCount() const
{
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& [id, state] : leases_)
        count += state.cancellationHandlers.size();
    return count;
}

CancellationHandlerRegistration ScreenRunAdmissionGate::addCancellationHandler(const Uuid& leaseID,
                                                                               std::function<void()> handler)
{
    {
        std::lock_guard lock(mutex_);
        const auto entry = leases_.find(leaseID);
        if (open_ && entry != leases_.end()) {
            const auto handlerID = nextHandlerID_++;
            entry->second.cancellationHandlers.emplace(handlerID, std::move(handler));
            return CancellationHandlerRegistration(weak_from_this(), leaseID, handlerID);
        }
    }
    // A refused handler is dropped here, after the lock.
    return {};
}

void ScreenRunAdmissionGate::withdrawCancellationHandler(const Uuid& leaseID, std::uint64_t handlerID)
{
    std::function<void()> withdrawn;
    std::lock_guard lock(mutex_);
    const auto entry = leases_.find(leaseID);
    if (entry == leases_.end())
        return;
    const auto handler = entry->second.cancellationHandlers.find(handlerID);
    if (handler == entry->second.cancellationHandlers.end())
        return;
    withdrawn = std::move(handler->second);
    entry->second.cancellationHandlers.erase(handler);
    // Declared before the lock, the withdrawn handler is destroyed after it.
}

std::vector<std::function<void()>> ScreenRunAdmissionGate::remove(const Uuid& leaseID)
{
    std::vector<std::function<void()>> handlers;
    std::optional<LeaseState> removed;
    std::lock_guard lock(mutex_);
    const auto entry = leases_.find(leaseID);
    if (entry != leases_.end()) {
        takeHandlers(entry->second.cancellationHandlers, handlers);
        removed.emplace(std::move(entry->second));
        leases_.erase(entry);
    }
    return handlers;
}

CancellationHandlerRegistration::CancellationHandlerRegistration(CancellationHandlerRegistration&& other) noexcept
    : gate_(std::move(other.gate_)), leaseID_(other.leaseID_), handlerID_(std::exchange(other.handlerID_, 0))
{
}

CancellationHandlerRegistration&
CancellationHandlerRegistration::operator=(CancellationHandlerRegistration&& other) noexcept
{
    if (this != &other) {
        withdraw();
        gate_ = std::move(other.gate_);
        leaseID_ = other.leaseID_;
        handlerID_ = std::exchange(other.handlerID_, 0);
    }
    return *this;
}

CancellationHandlerRegistration::~CancellationHandlerRegistration() { withdraw(); }

void CancellationHandlerRegistration::withdraw()
{
    const auto handlerID = std::exchange(handlerID_, 0);
    if (handlerID == 0)
        return;
    if (const auto gate = gate_.lock())
        gate->withdrawCancellationHandler(leaseID_, handlerID);
}

DataPlaneSubmissionLease::DataPlaneSubmissionLease(std::weak_ptr<ScreenRunAdmissionGate> gate, Uuid leaseID,
                                                   Uuid defaultSubmissionID, std::function<bool()> onSubmit,
                                                   std::shared_ptr<DataPlaneSubmissionLease> parent)
    : gate_(std::move(gate)), leaseID_(leaseID), defaultSubmissionID_(defaultSubmissionID),
      onSubmit_(std::move(onSubmit)), parent_(std::move(parent))
{
}

std::shared_ptr<DataPlaneSubmissionLease>
DataPlaneSubmissionLease::makeChild(std::shared_ptr<DataPlaneSubmissionLease> parent, Uuid defaultSubmissionID)
{
    const Uuid leaseID = parent->leaseID_;
    return std::shared_ptr<DataPlaneSubmissionLease>(new DataPlaneSubmissionLease(
        {}, leaseID, defaultSubmissionID, [] { return true; }, std::move(parent)));
}

DataPlaneSubmissionLease::~DataPlaneSubmissionLease()
{
    if (parent_)
        return;
    if (const auto gate = gate_.lock()) {
        // Released handlers are dropped unrun, outside the gate's lock.
        auto dropped = gate->remove(leaseID_);
    }
}

const DataPlaneSubmissionLease& DataPlaneSubmissionLease::root() const
{
    const DataPlaneSubmissionLease* lease = this;
    while (lease->parent_)
        lease = lease->parent_.get();
    return *lease;
}

SubmissionAdmission DataPlaneSubmissionLease::admitSubmission(const Uuid& submissionID)
{
    const auto& rootLease = root();
    const auto gate = rootLease.gate_.lock();
    if (!gate)
        return SubmissionAdmission::refused;
    return gate->admit(rootLease.leaseID_, submissionID, rootLease.onSubmit_, nullptr);
}

SubmissionAdmission DataPlaneSubmissionLease::admitAndResume(const Uuid& submissionID,
                                                             const std::function<void()>& resume)
{
    const auto& rootLease = root();
    const auto gate = rootLease.gate_.lock();
    if (!gate)
        return SubmissionAdmission::refused;
    return gate->admit(rootLease.leaseID_, submissionID, rootLease.onSubmit_, &resume);
}

SubmissionAdmission DataPlaneSubmissionLease::admitAndLaunch(const Uuid& submissionID,
                                                             const std::function<void()>& launch)
{
    return admitAndResume(submissionID, launch);
}

CancellationHandlerRegistration DataPlaneSubmissionLease::addCancellationHandler(std::function<void()> handler)
{
    const auto& rootLease = root();
    const auto gate = rootLease.gate_.lock();
    if (!gate)
        return {};
    return gate->addCancellationHandler(rootLease.leaseID_, std::move(handler));
}

void DataPlaneSubmissionLease::cancel()
{
    const auto& rootLease = root();
    const auto gate = rootLease.gate_.lock();
    if (!gate)
        return;
    auto handlers = gate->remove(rootLease.leaseID_);
    runAll(handlers);
}

bool DataPlaneSubmissionLease::rejectsSubmission(const Uuid& submissionID)
{
    return admitSubmission(submissionID) == SubmissionAdmission::refused;
}

}  // namespace velmora::providers
