/*
 * Checks that Subject notifies in subscription order, that an observer subscribed twice is
 * notified twice, and that unSubscribe removes every entry of that observer and does nothing for
 * one that is not subscribed.
 */
#include "tunnelsvc/src/mgr/subject.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vpncmgr::Observer;
using vpncmgr::Subject;

class NamedObserver : public Observer {
public:
    NamedObserver(Subject* subject, std::string name, std::string* heard)
        : Observer(subject), name(std::move(name)), heard(heard)
    {
    }
    void notify() override { *heard += name; }

private:
    std::string name;
    std::string* heard;
};

TEST(Subject, NotifiesInSubscriptionOrderAndUnsubscribesEveryEntry)
{
    RVMutex mutex;
    Subject subject(&mutex);
    std::string heard;
    NamedObserver a(&subject, "a", &heard); // subscribed by its constructor
    // With a null subject the Observer constructor subscribes nothing, so b joins only through the
    // explicit call.
    NamedObserver b(nullptr, "b", &heard);
    subject.subscribe(&b);
    subject.subscribe(&a);

    subject.notifyAll();
    // a from its constructor, then b, then a again.
    EXPECT_EQ(heard, "aba");

    subject.unSubscribe(&a);
    heard.clear();
    subject.notifyAll();
    EXPECT_EQ(heard, "b");

    subject.unSubscribe(&a); // not subscribed any more: nothing changes
    subject.unSubscribe(&b);
    heard.clear();
    subject.notifyAll();
    EXPECT_EQ(heard, "");
}

} // namespace
