#include "providers/operation/submission_lease.hpp"


namespace velmora::providers {

namespace {

void runAll(std::vector<std::function<void()>>& handlers)
{
    for (auto& handler : handlers) {
        if (handler)
            handler();
    }
}

} // namespace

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
        for (auto& [id, state] : closed) {
            for (auto& handler : state.cancellationHandlers)
                handlers.push_back(std::move(handler));
        }
    }
    runAll(handlers);
}

SubmissionAdmission ScreenRunAdmissionGate::admit(const Uuid& leaseID, const Uuid& submissionID,
                                                  const std::function<bool()>& onSubmit, const std::function<void()>* start)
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

CancellationRegistration ScreenRunAdmissionGate::addCancellationHandler(const Uuid& leaseID, std::function<void()> handler)
{
    {
        std::lock_guard lock(mutex_);
        const auto entry = leases_.find(leaseID);
        if (open_ && entry != leases_.end()) {
            entry->second.cancellationHandlers.push_back(std::move(handler));
            return CancellationRegistration::accepted;
        }
    }
    // A refused handler is dropped here, after the lock.
    return CancellationRegistration::refused;
}

std::vector<std::function<void()>> ScreenRunAdmissionGate::remove(const Uuid& leaseID)
{
    std::vector<std::function<void()>> handlers;
    std::optional<LeaseState> removed;
    std::lock_guard lock(mutex_);
    const auto entry = leases_.find(leaseID);
    if (entry != leases_.end()) {
        handlers.swap(entry->second.cancellationHandlers);
        removed.emplace(std::move(entry->second));
        leases_.erase(entry);
    }
    return handlers;
}

DataPlaneSubmissionLease::DataPlaneSubmissionLease(std::weak_ptr<ScreenRunAdmissionGate> gate, Uuid leaseID,
                                                   Uuid defaultSubmissionID, std::function<bool()> onSubmit,
                                                   std::shared_ptr<DataPlaneSubmissionLease> parent)
    : gate_(std::move(gate)), leaseID_(leaseID), defaultSubmissionID_(defaultSubmissionID), onSubmit_(std::move(onSubmit)),
      parent_(std::move(parent))
{
}

std::shared_ptr<DataPlaneSubmissionLease> DataPlaneSubmissionLease::makeChild(std::shared_ptr<DataPlaneSubmissionLease> parent,
                                                                              Uuid defaultSubmissionID)
{
    const Uuid leaseID = parent->leaseID_;
    return std::shared_ptr<DataPlaneSubmissionLease>(
        new DataPlaneSubmissionLease({}, leaseID, defaultSubmissionID, [] { return true; }, std::move(parent)));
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

SubmissionAdmission DataPlaneSubmissionLease::admitAndResume(const Uuid& submissionID, const std::function<void()>& resume)
{
    const auto& rootLease = root();
    const auto gate = rootLease.gate_.lock();
    if (!gate)
        return SubmissionAdmission::refused;
    return gate->admit(rootLease.leaseID_, submissionID, rootLease.onSubmit_, &resume);
}

SubmissionAdmission DataPlaneSubmissionLease::admitAndLaunch(const Uuid& submissionID, const std::function<void()>& launch)
{
    return admitAndResume(submissionID, launch);
}

CancellationRegistration DataPlaneSubmissionLease::addCancellationHandler(std::function<void()> handler)
{
    const auto& rootLease = root();
    const auto gate = rootLease.gate_.lock();
    if (!gate)
        return CancellationRegistration::refused;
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

} // namespace velmora::providers
