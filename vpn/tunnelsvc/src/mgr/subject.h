// A minimal observer pair: a Subject keeps its observers in subscription order under a mutex it
// is given (shared with its owner's other state), and notifyAll calls each of them with that
// mutex held.
#pragma once

#include "common/rv_mutex.h"

#include <vector>

namespace vpncmgr {

class Subject;

class Observer {
public:
    // Subscribes the new observer to subject (when given).
    explicit Observer(Subject* subject);
    virtual ~Observer();

    Observer(const Observer&) = delete;
    Observer& operator=(const Observer&) = delete;

    virtual void notify() = 0;
    // Only what some of the observer's own were marked as owed; nothing by default.
    virtual void notifyOwed() {}
};

class Subject {
public:
    explicit Subject(RVMutex* mutex);
    virtual ~Subject();

    Subject(const Subject&) = delete;
    Subject& operator=(const Subject&) = delete;

    void subscribe(Observer* observer);
    // Removes every entry equal to observer.
    void unSubscribe(Observer* observer);
    // notify() of every observer in subscription order, with the mutex held.
    void notifyAll();
    // notifyOwed() of every observer in the same way.
    void notifyOwedAll();

private:
    RVMutex* mutex;
    std::vector<Observer*> observers;
};

} // namespace vpncmgr
