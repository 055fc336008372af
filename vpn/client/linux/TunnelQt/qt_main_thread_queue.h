// The main-thread queue of the Qt programs: a posted task runs in the Qt event loop of the
// thread that made the queue (the main thread). Tasks still queued when the queue goes are
// dropped.
#pragma once

#include "client/linux/TunnelPaneCore/main_thread_queue.h"

#include <QObject>

namespace tunnelqt {

class QtMainThreadQueue : public tunnelpane::MainThreadQueue {
public:
    QtMainThreadQueue() = default;
    QtMainThreadQueue(const QtMainThreadQueue&) = delete;
    QtMainThreadQueue& operator=(const QtMainThreadQueue&) = delete;

    // Safe from any thread.
    void post(std::function<void()> task) override;

private:
    QObject context_; // lives in the main thread; its deletion drops queued tasks
};

} // namespace tunnelqt
