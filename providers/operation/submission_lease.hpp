// Admission of outgoing submissions of one screen-translation run: every submission goes out under
// a lease of the run's gate, and closing the gate stops the run's data plane at once, cancelling
// the work in flight under every lease.
#pragma once

#include "core/translation/translation_engine.hpp"
#include "providers/envelope/operation_envelope.hpp"

#include <boost/uuid/uuid_hash.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace velmora::providers {

class DataPlaneSubmissionLease;
class ScreenRunAdmissionGate;

// Named results, so that a refusal cannot be read as success.
enum class SubmissionAdmission { admitted, refused };
enum class CancellationRegistration { accepted, refused };

// A cancellation handler's place under its lease, held by the request it cancels for as long as
// that request runs: destroying it (or withdraw()) takes the handler back unrun, so handlers do not
// pile up under a lease that lives for a whole run. Holds its gate weakly.
class CancellationHandlerRegistration {
public:
    CancellationHandlerRegistration() = default;
    CancellationHandlerRegistration(CancellationHandlerRegistration&& other) noexcept;
    CancellationHandlerRegistration& operator=(CancellationHandlerRegistration&& other) noexcept;
    ~CancellationHandlerRegistration();

    CancellationRegistration status() const
    {
        return handlerID_ != 0 ? CancellationRegistration::accepted : CancellationRegistration::refused;
    }
    bool accepted() const { return status() == CancellationRegistration::accepted; }
    // Takes the handler back unless it has run or the lease is gone; later calls do nothing.
    void withdraw();

private:
    friend class ScreenRunAdmissionGate;
    CancellationHandlerRegistration(std::weak_ptr<ScreenRunAdmissionGate> gate, Uuid leaseID, std::uint64_t handlerID)
        : gate_(std::move(gate)), leaseID_(leaseID), handlerID_(handlerID)
    {
    }

    std::weak_ptr<ScreenRunAdmissionGate> gate_;
    Uuid leaseID_{};
    std::uint64_t handlerID_ = 0;  // 0: refused or withdrawn
};

// Shared by the run's owner and, weakly, by every lease of the run.
class ScreenRunAdmissionGate : public std::enable_shared_from_this<ScreenRunAdmissionGate> {
public:
    static std::shared_ptr<ScreenRunAdmissionGate> make(Uuid runID);
    ScreenRunAdmissionGate(const ScreenRunAdmissionGate&) = delete;
    ScreenRunAdmissionGate& operator=(const ScreenRunAdmissionGate&) = delete;

    const Uuid& runID() const { return runID_; }
    bool isOpen() const;

    // A new root lease whose `onSubmit` decides each new submission identifier (asked under the
    // gate's lock: it must be short and must not call back into the gate); none once closed.
    std::shared_ptr<DataPlaneSubmissionLease> makeLease(std::function<bool()> onSubmit);

    // Runs `work` under the gate's lock, only while the gate is open, so that a close cannot fall
    // between the check and the work; true when it ran. `work` must be short and must not call
    // back into the gate.
    [[nodiscard]] bool runWhileOpen(const std::function<void()>& work);

    // Closes the gate for good and runs every cancellation handler of every lease once, after the
    // lock is released. A second close does nothing.
    void close();

    // Handlers registered and not yet run, released or withdrawn, over every lease (diagnostics).
    std::size_t cancellationHandlerCount() const;

private:
    friend class DataPlaneSubmissionLease;
    friend class CancellationHandlerRegistration;

    struct LeaseState {
        std::unordered_set<Uuid> submittedIDs;
        std::map<std::uint64_t, std::function<void()>> cancellationHandlers;  // in registration order
    };

    explicit ScreenRunAdmissionGate(Uuid runID) : runID_(runID) { }

    // `start`, when given, runs under the lock once the submission is admitted; its error is
    // passed on after the lock is released.
    SubmissionAdmission admit(const Uuid& leaseID, const Uuid& submissionID, const std::function<bool()>& onSubmit,
                              const std::function<void()>* start);
    CancellationHandlerRegistration addCancellationHandler(const Uuid& leaseID, std::function<void()> handler);
    void withdrawCancellationHandler(const Uuid& leaseID, std::uint64_t handlerID);
    // Removes the lease's entry; the handlers are handed back to run or drop outside the lock.
    std::vector<std::function<void()>> remove(const Uuid& leaseID);

    const Uuid runID_;
    mutable std::mutex mutex_;
    bool open_ = true;
    std::uint64_t nextHandlerID_ = 1;
    std::unordered_map<Uuid, LeaseState> leases_;
};

// Shared by reference between the holders of one admission. A root lease is made by its gate; a
// child lease (one request sent under a lease that was handed on) acts through its root. A root
// lease that goes away releases its entry, dropping its handlers without running them.
class DataPlaneSubmissionLease final : public core::DataPlaneSubmissionAdmitting {
public:
    // A child of `parent` with its own default submission identifier.
    static std::shared_ptr<DataPlaneSubmissionLease> makeChild(std::shared_ptr<DataPlaneSubmissionLease> parent,
                                                               Uuid defaultSubmissionID);
    ~DataPlaneSubmissionLease() override;
    DataPlaneSubmissionLease(const DataPlaneSubmissionLease&) = delete;
    DataPlaneSubmissionLease& operator=(const DataPlaneSubmissionLease&) = delete;

    const Uuid& leaseID() const { return leaseID_; }
    Uuid defaultSubmissionID() const override { return defaultSubmissionID_; }

    // Admitted while the gate is open and the root lease registered: an identifier admitted
    // before is admitted again at once; a new one only when the root's `onSubmit` agrees.
    [[nodiscard]] SubmissionAdmission admitSubmission(const Uuid& submissionID);
    // Admission and the start of the work under one hold of the gate's lock, so that a close
    // cannot fall between them: `resume` (a prepared network request) runs only when admitted.
    [[nodiscard]] SubmissionAdmission admitAndResume(const Uuid& submissionID, const std::function<void()>& resume);
    // The same for a prepared helper process; an error of the launch is thrown after the lock is
    // released, and the submission stays admitted.
    [[nodiscard]] SubmissionAdmission admitAndLaunch(const Uuid& submissionID, const std::function<void()>& launch);

    // Adds a handler that cancels one piece of work under the lease; it runs at most once, when the
    // lease is cancelled or the gate closes, outside the gate's lock, unless the work withdraws it
    // first by letting go of the registration when it ends. A handler must be safe on work not yet
    // started or already finished, and must not own this lease. Refused (an empty registration)
    // once the lease is retired or the gate closed.
    [[nodiscard]] CancellationHandlerRegistration addCancellationHandler(std::function<void()> handler);

    // Retires the lease and runs its handlers; the gate and its other leases go on.
    void cancel();

    // The translation engines' view: true when the submission is refused.
    bool rejectsSubmission(const Uuid& submissionID) override;

private:
    friend class ScreenRunAdmissionGate;

    DataPlaneSubmissionLease(std::weak_ptr<ScreenRunAdmissionGate> gate, Uuid leaseID, Uuid defaultSubmissionID,
                             std::function<bool()> onSubmit, std::shared_ptr<DataPlaneSubmissionLease> parent);

    const DataPlaneSubmissionLease& root() const;

    const std::weak_ptr<ScreenRunAdmissionGate> gate_;
    const Uuid leaseID_;
    const Uuid defaultSubmissionID_;
    const std::function<bool()> onSubmit_;
    const std::shared_ptr<DataPlaneSubmissionLease> parent_;
};

}  // namespace velmora::providers
