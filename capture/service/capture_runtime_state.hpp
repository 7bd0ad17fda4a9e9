#pragma once
// Where the capture service's two-phase path stands: nothing, a producer prepared and held back,
// or a two-phase producer feeding the pipeline (its gate closed once a switch began).

#include "capture/source_control/source_control_types.hpp"

#include <cstdint>
#include <variant>

namespace velmora::capture {

struct CaptureRuntimeState {
    struct Prepared {
        Uuid targetAssignmentID{};
        bool gateClosed = true;
        friend bool operator==(const Prepared&, const Prepared&) = default;
    };
    struct ProducerActive {
        Uuid assignmentID{};
        std::int64_t captureInterruptionGenerationSnapshot = 0;
        bool gateOpen = true;
        friend bool operator==(const ProducerActive&, const ProducerActive&) = default;
    };
    struct None {
        friend bool operator==(const None&, const None&) = default;
    };

    std::variant<Prepared, ProducerActive, None> value{None{}};

    bool isNone() const { return std::holds_alternative<None>(value); }
    const Prepared* prepared() const { return std::get_if<Prepared>(&value); }
    const ProducerActive* producerActive() const { return std::get_if<ProducerActive>(&value); }
    ProducerActive* producerActive() { return std::get_if<ProducerActive>(&value); }

    friend bool operator==(const CaptureRuntimeState&, const CaptureRuntimeState&) = default;
};

}  // namespace velmora::capture
