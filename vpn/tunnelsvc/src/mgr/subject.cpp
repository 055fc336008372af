#include "tunnelsvc/src/mgr/subject.h"

#include <algorithm>

namespace vpncmgr {

using Guard = zanto::tiny::ZCommonGuard<RVMutex>;

Observer::Observer(Subject* subject)
{
    if (subject)
        subject->subscribe(this);
}

Observer::~Observer() = default;

Subject::Subject(RVMutex* mutex) : mutex(mutex) {}

Subject::~Subject() = default;

void Subject::subscribe(Observer* observer)
{
    Guard guard(mutex);
    observers.push_back(observer);
}

void Subject::unSubscribe(Observer* observer)
{
    Guard guard(mutex);
    std::erase(observers, observer);
}

void Subject::notifyAll()
{
    Guard guard(mutex);
    // Indexed: an observer may subscribe or unsubscribe others from inside notify (the mutex is
    // recursive), which would invalidate iterators.
    for (std::size_t i = 0; i < observers.size(); ++i)
        observers[i]->notify();
}

void Subject::notifyOwedAll()
{
    Guard guard(mutex);
    for (std::size_t i = 0; i < observers.size(); ++i)
        observers[i]->notifyOwed();
}

} // namespace vpncmgr
