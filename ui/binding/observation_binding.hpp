// Binds a view to the properties it shows: every change of them within one turn of Qt's event
// loop becomes one queued refresh. Destroying the binding (or its context object) ends it.
#pragma once

#include "runtime/observation.hpp"

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <vector>

namespace velmora::ui {

template <class Property>
class ObservationBinding {
public:
    // `refresh` runs on `context`'s thread, after the changes of the current turn.
    ObservationBinding(runtime::ObservationRegistrar<Property>& registrar, std::vector<Property> properties,
                       QObject* context, std::function<void()> refresh)
        : pending_(std::make_shared<bool>(false))
    {
        QPointer<QObject> guard(context);
        std::weak_ptr<bool> pending = pending_;
        subscription_ = registrar.observe(std::move(properties), [guard, pending, refresh](Property) {
            auto flag = pending.lock();
            if (!flag || *flag || !guard)
                return;
            *flag = true;
            QMetaObject::invokeMethod(
                guard.data(),
                [pending, refresh] {
                    auto still = pending.lock();
                    if (!still)
                        return;
                    *still = false;
                    refresh();
                },
                Qt::QueuedConnection);
        });
    }

private:
    std::shared_ptr<bool> pending_;
    typename runtime::ObservationRegistrar<Property>::Subscription subscription_;
};

}  // namespace velmora::ui
