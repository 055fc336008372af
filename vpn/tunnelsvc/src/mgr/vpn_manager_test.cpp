#include "tunnelsvc/src/mgr/vpn_manager.h"

#include "mgr_test_doubles.h"
#include "test_support.h"
#include "tunnelsvc/src/logs/logs.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <optional>
#include <thread>

namespace {

using mgrtest::RecordingController;
using mgrtest::RecordingWorker;
using vpncmgr::Subject;
using vpncmgr::VpnManager;
using Calls = std::vector<std::string>;

// A registry over a recording worker; controllers live in one array, so their address order is
// their slot order.
class Registry : public ::testing::Test {
protected:
    RVMutex subjectMutex;
    Subject subject{&subjectMutex};
    RecordingWorker worker;
    std::optional<VpnManager> manager{std::in_place, &subject, &worker, nullptr};
    std::array<std::optional<RecordingController>, 4> slots;

    RecordingController& add(std::size_t slot, const std::string& user, bool eligible,
                             std::int64_t uid = RecordingController::kUnknownUid)
    {
        auto& ctrl = slots.at(slot).emplace(&worker, user, eligible, user.substr(0, 1) + std::to_string(slot), uid);
        manager->insertVcc(user, &*slots.at(slot));
        return ctrl;
    }
    // The controller in slot starts a connection (the worker makes it the owner).
    void connectFrom(std::size_t slot)
    {
        uint32_t id = 0;
        ASSERT_EQ(slots.at(slot)->connect(&id, "gw", "joe", "pw", false), 0);
    }
    std::string ownerTag()
    {
        const auto* owner = dynamic_cast<const RecordingController*>(worker.currentOwner());
        return owner ? owner->tag : "none";
    }
    std::size_t registered(const std::string& user)
    {
        zanto::tiny::ZCommonGuard<RVMutex> guard(VpnManager::getMutex());
        auto* entry = manager->getVpnUser(user);
        return entry ? entry->size() : 0;
    }
};

// Whatever happens to the connection, the worker hears last that the controller has left, and
// a connection the worker refused to hand over or disconnect (the persistent connection) is
// nobody's afterwards, never the deleted controller's.
TEST_F(Registry, OwnerHandOverWhenAControllerLeaves)
{
    struct Member {
        const char* user;
        bool eligible;
    };
    struct Case {
        const char* name;
        std::vector<Member> members; // slot order = address order
        int ownerSlot;               // -1: no owner (the persistent connection)
        std::size_t leaving;
        bool persistent;             // the worker refuses owner changes
        Calls expectedCalls;
        std::string expectedOwner;
    };
    const Case cases[] = {
        {"same user takes over", {{"alice", true}, {"alice", true}}, 0, 0, false, {"changeOwner(a1,1)", "left(a0)"}, "a1"},
        {"other user cannot inherit", {{"alice", true}, {"bob", true}}, 0, 0, false,
         {"disconnect(1,0)", "changeOwner(none,1)", "left(a0)"}, "none"},
        {"watcher of same user cannot inherit", {{"alice", true}, {"alice", false}}, 0, 0, false,
         {"disconnect(1,0)", "changeOwner(none,1)", "left(a0)"}, "none"},
        {"first eligible by address", {{"alice", true}, {"alice", false}, {"alice", true}, {"alice", true}},
         0, 0, false, {"changeOwner(a2,1)", "left(a0)"}, "a2"},
        {"owner in the middle", {{"alice", true}, {"alice", true}, {"alice", true}}, 1, 1, false,
         {"changeOwner(a0,1)", "left(a1)"}, "a0"},
        {"non-owner leaves", {{"alice", true}, {"alice", true}}, 0, 1, false, {"left(a1)"}, "a0"},
        {"other user's controller leaves", {{"alice", true}, {"bob", true}}, 0, 1, false, {"left(b1)"}, "a0"},
        {"no owner", {{"alice", true}, {"bob", true}}, -1, 0, false, {"left(a0)"}, "none"},
        {"last controller of all", {{"alice", true}}, 0, 0, false,
         {"disconnect(1,0)", "changeOwner(none,1)", "left(a0)"}, "none"},
        {"hand-over refused while persistent", {{"alice", true}, {"alice", true}}, 0, 0, true,
         {"changeOwner(a1,1)", "left(a0)"}, "none"},
        {"disconnect refused while persistent", {{"alice", true}}, 0, 0, true,
         {"disconnect(1,0)", "changeOwner(none,1)", "left(a0)"}, "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        manager.emplace(&subject, &worker, nullptr);
        worker.reset();
        for (auto& slot : slots)
            slot.reset();
        for (std::size_t i = 0; i < c.members.size(); ++i)
            add(i, c.members[i].user, c.members[i].eligible);
        if (c.ownerSlot >= 0)
            connectFrom(c.ownerSlot);
        worker.setRefuseOwnerChanges(c.persistent);
        worker.takeCalls();

        EXPECT_TRUE(manager->removeVcc(&*slots.at(c.leaving)));
        EXPECT_EQ(worker.takeCalls(), c.expectedCalls);
        EXPECT_EQ(ownerTag(), c.expectedOwner);
        manager.reset();
    }
}

TEST_F(Registry, UsersLeaveTheRegistryWithTheirLastController)
{
    auto& a0 = add(0, "alice", true);
    auto& a1 = add(1, "alice", true);
    manager->insertVcc("alice", &a1); // a second insert of the same controller adds nothing
    EXPECT_EQ(registered("alice"), 2u);
    EXPECT_TRUE(manager->removeVcc(&a0));
    EXPECT_EQ(registered("alice"), 1u);
    EXPECT_TRUE(manager->removeVcc(&a1));
    zanto::tiny::ZCommonGuard<RVMutex> guard(VpnManager::getMutex());
    EXPECT_EQ(manager->getVpnUser("alice"), nullptr);
}

TEST_F(Registry, RemovingAnUnregisteredControllerChangesNothing)
{
    auto& a0 = add(0, "alice", true);
    connectFrom(0);
    worker.takeCalls();
    RecordingController strangerOfKnownUser(&worker, "alice", true, "s");
    RecordingController strangerOfUnknownUser(&worker, "carol", true, "c");
    EXPECT_FALSE(manager->removeVcc(&strangerOfKnownUser));
    EXPECT_FALSE(manager->removeVcc(&strangerOfUnknownUser));
    EXPECT_TRUE(manager->removeVcc(&a0));
    worker.takeCalls();
    EXPECT_FALSE(manager->removeVcc(&a0)); // twice
    EXPECT_EQ(worker.takeCalls(), Calls{});
}

TEST_F(Registry, StatusChangesReachEveryControllerWithItsOwnFreshRecord)
{
    add(2, "bob", true);
    add(0, "carol", false);
    add(3, "alice", true);
    add(1, "alice", true);
    connectFrom(1);
    worker.setRecordStatusCalls(true);

    subject.notifyAll();
    // Users by name, each user's controllers by address.
    EXPECT_EQ(worker.takeCalls(), (Calls{"getStatus(a1)", "getStatus(a3)", "getStatus(b2)", "getStatus(c0)"}));
    for (std::size_t i = 0; i < slots.size(); ++i) {
        auto statuses = slots[i]->receivedStatuses();
        ASSERT_EQ(statuses.size(), 1u) << i;
        const auto& s = statuses[0];
        EXPECT_EQ(s.isOwner, i == 1) << i;
        EXPECT_EQ(std::string(s.user), slots[i]->getUserName());
        EXPECT_EQ(s.vpnId, 1u);
        // What the worker did not fill is zero.
        EXPECT_EQ(s.errorCode, 0u);
        EXPECT_EQ(s.server[0], 0);
        EXPECT_FALSE(s.persistent);
    }

    // A destroyed registry no longer listens.
    manager.reset();
    subject.notifyAll();
    EXPECT_EQ(slots[0]->receivedStatuses().size(), 1u);
}

// A program whose registration was taken is owed its status: the owed pass sends it to that
// controller alone, once, on behalf of its program's uid; a fan-out meanwhile pays it.
TEST_F(Registry, AnOwedStatusGoesOnceToItsControllerAlone)
{
    add(0, "alice", true, 1000);
    add(1, "alice", true, 1000);
    add(2, "bob", false, 1001);
    connectFrom(0);
    worker.setRecordStatusCalls(true);
    const auto received = [&] {
        std::vector<std::size_t> counts;
        for (std::size_t i = 0; i < 3; ++i)
            counts.push_back(slots[i]->receivedStatuses().size());
        return counts;
    };

    slots[1]->oweStatus();
    slots[2]->oweStatus();
    subject.notifyOwedAll();
    EXPECT_EQ(worker.takeCalls(), (Calls{"getStatus(a1)", "getStatus(b2)"}));
    EXPECT_EQ(received(), (std::vector<std::size_t>{0, 1, 1}));
    EXPECT_FALSE(slots[1]->receivedStatuses()[0].isOwner); // its own view
    EXPECT_EQ(slots[1]->statusCallers(), std::vector<std::int64_t>{1000});
    EXPECT_EQ(slots[2]->statusCallers(), std::vector<std::int64_t>{1001});
    subject.notifyOwedAll();
    EXPECT_EQ(worker.takeCalls(), Calls{});

    slots[0]->oweStatus();
    subject.notifyAll();
    EXPECT_EQ(received(), (std::vector<std::size_t>{1, 2, 2}));
    worker.takeCalls();
    subject.notifyOwedAll();
    EXPECT_EQ(worker.takeCalls(), Calls{});
    EXPECT_EQ(received(), (std::vector<std::size_t>{1, 2, 2}));
}

// A notification goes to the other programs of the sender's user, with broadcast to those of
// every user, but only to programs of the sender's own local user unless root sends it. A
// program whose local user is unknown reaches no one and is reached only by root's.
TEST_F(Registry, NotificationsGoToTheOtherControllers)
{
    struct Case {
        std::size_t sender;
        bool broadcast;
        std::array<bool, 4> reached;
    };
    // slots: alice 0 and 1 (uid 1000), bob 2 (uid unknown), root 3 (uid 0)
    const Case cases[] = {
        {0, false, {false, true, false, false}},
        {0, true, {false, true, false, false}},
        {2, false, {false, false, false, false}},
        {2, true, {false, false, false, false}},
        {3, false, {false, false, false, false}},
        {3, true, {true, true, true, false}},
    };
    for (const Case& c : cases) {
        manager.emplace(&subject, &worker, nullptr);
        add(0, "alice", true, 1000);
        add(1, "alice", false, 1000);
        add(2, "bob", true);
        add(3, "root", true, 0);
        EXPECT_EQ(manager->notifyVCC("note", c.broadcast, &*slots[c.sender]), 0);
        for (std::size_t i = 0; i < slots.size(); ++i) {
            const auto notes = slots[i]->receivedNotes();
            EXPECT_EQ(notes, c.reached[i] ? std::vector<std::string>{"note"} : std::vector<std::string>{})
                << "sender " << c.sender << " broadcast " << c.broadcast << " slot " << i;
        }
    }
}

TEST_F(Registry, EachStepOfTheRegistryLeavesADebugLine)
{
    zt::test::TempDir temp;
    {
        vpncmgr::Logs logs;
        ASSERT_TRUE(logs.logsInit(temp.path(), 10000000));
        manager.emplace(&subject, &worker, &logs);
        auto& a0 = add(0, "alice", true);
        auto& a1 = add(1, "alice", true);
        auto& b2 = add(2, "bob", true);
        connectFrom(0);
        RecordingController stranger(&worker, "carol", true, "c");
        EXPECT_FALSE(manager->removeVcc(&stranger));
        EXPECT_TRUE(manager->removeVcc(&a0));
        EXPECT_TRUE(manager->removeVcc(&a1));
        EXPECT_TRUE(manager->removeVcc(&b2));
        manager.reset();
    }
    const std::vector<std::string> expected = {
        "New VCC created with new user alice.",
        "New VCC created for user alice.",
        "New VCC created with new user bob.",
        "User while removing VCC was not found.",
        "VCC for user alice is removing.",
        "Changing owner to different VCC, user alice has it.",
        "VCC for user alice is removing.",
        "Disconnected call: VCC is removing, user alice has no other VCC.",
        "All VCC of user alice were removed.",
        "VCC for user bob is removing.",
        "All VCC of user bob were removed.",
    };
    const std::string log = zt::test::readFile(temp.file("debug.log"));
    std::size_t from = 0;
    for (const std::string& line : expected) {
        const std::size_t at = log.find("{vpnMgr} " + line + "\n", from);
        ASSERT_NE(at, std::string::npos) << "missing or out of order: " << line << "\n" << log;
        from = at + line.size();
    }
}

// The registry's threads at once, in the service's lock order: controllers arrive and leave on
// client threads while a worker thread fans statuses out under the subject's mutex and an owner
// keeps connecting.
TEST_F(Registry, ControllersComeAndGoWhileStatusesFanOut)
{
    constexpr int kRounds = 200;
    std::atomic<bool> done{false};
    std::thread fanOut([&] {
        while (!done.load())
            subject.notifyAll();
    });

    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
        clients.emplace_back([&, t] {
            const std::string user = t % 2 ? "alice" : "bob";
            for (int round = 0; round < kRounds; ++round) {
                RecordingController* first = new RecordingController(&worker, user, true, "x");
                RecordingController* second = new RecordingController(&worker, user, round % 2 == 0, "y");
                manager->insertVcc(user, first);
                manager->insertVcc(user, second);
                uint32_t id = 0;
                first->connect(&id, "gw", user, "pw", false);
                manager->notifyVCC("hi", round % 3 == 0, first);
                EXPECT_TRUE(manager->removeVcc(first));
                EXPECT_TRUE(manager->removeVcc(second));
                delete first;
                delete second;
            }
        });
    }
    for (auto& client : clients)
        client.join();
    done = true;
    fanOut.join();

    EXPECT_EQ(registered("alice"), 0u);
    EXPECT_EQ(registered("bob"), 0u);
}

} // namespace
