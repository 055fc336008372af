#include "client/linux/TunnelQt/qt_main_thread_queue.h"

#include <QMetaObject>

namespace tunnelqt {

void QtMainThreadQueue::post(std::function<void()> task)
{
    // A queued invocation on context_ runs the task in that object's thread's event loop.
    QMetaObject::invokeMethod(&context_, [task = std::move(task)] { task(); }, Qt::QueuedConnection);
}

} // namespace tunnelqt
