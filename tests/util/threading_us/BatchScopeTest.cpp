#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "util/threading_us/BatchScope.h"

namespace veyra::util {
namespace {

// Something that gathers work and sends it on once per batch, as the packet path's users do.
struct Gatherer {
    std::vector<std::string>* log = nullptr;
    std::string name;
    int gathered = 0;
    static void Flush(void* self) {
        auto* g = static_cast<Gatherer*>(self);
        g->log->push_back(g->name + ":" + std::to_string(g->gathered));
        g->gathered = 0;
    }
    // Returns false when the work had to be done now.
    bool Add(const std::shared_ptr<Gatherer>& owner) {
        ++gathered;
        if (BatchScope::Defer(owner, this, &Gatherer::Flush)) return true;
        Flush(this);
        return false;
    }
};

std::shared_ptr<Gatherer> MakeGatherer(std::vector<std::string>& log, const std::string& name) {
    auto g = std::make_shared<Gatherer>();
    g->log = &log;
    g->name = name;
    return g;
}

TEST(BatchScopeTest, WithoutAScopeNothingIsPutOff) {
    std::vector<std::string> log;
    auto a = MakeGatherer(log, "a");
    EXPECT_FALSE(BatchScope::Open());
    EXPECT_FALSE(a->Add(a));
    EXPECT_FALSE(a->Add(a));
    EXPECT_EQ(log, (std::vector<std::string>{"a:1", "a:1"}));
}

TEST(BatchScopeTest, EachObjectFlushesOnceWhenTheOutermostScopeClosesInRegistrationOrder) {
    std::vector<std::string> log;
    auto a = MakeGatherer(log, "a");
    auto b = MakeGatherer(log, "b");
    {
        BatchScope outer;
        EXPECT_TRUE(b->Add(b));
        {
            BatchScope inner;
            EXPECT_TRUE(a->Add(a));
            EXPECT_TRUE(b->Add(b));
        }
        // An inner scope's close is not the end of the batch.
        EXPECT_TRUE(log.empty());
        EXPECT_TRUE(a->Add(a));
        EXPECT_TRUE(BatchScope::Open());
    }
    EXPECT_FALSE(BatchScope::Open());
    EXPECT_EQ(log, (std::vector<std::string>{"b:2", "a:2"}));
    // The next batch starts empty.
    log.clear();
    {
        BatchScope again;
        a->Add(a);
    }
    EXPECT_EQ(log, (std::vector<std::string>{"a:1"}));
}

TEST(BatchScopeTest, AGoneOwnerIsNotFlushedAndAnEmptyOwnerIsRefused) {
    std::vector<std::string> log;
    auto a = MakeGatherer(log, "a");
    {
        BatchScope scope;
        EXPECT_TRUE(a->Add(a));
        a.reset();  // the object goes away before the batch ends
    }
    EXPECT_TRUE(log.empty());
    Gatherer loose;
    loose.log = &log;
    BatchScope scope;
    EXPECT_FALSE(BatchScope::Defer(std::weak_ptr<const void>(), &loose, &Gatherer::Flush));
}

// Deferred answers what Defer would for an object already registered, without registering:
// only inside a scope, only for an object of this batch whose owner lives, never after its flush.
TEST(BatchScopeTest, DeferredTellsARegisteredObjectWithALiveOwner) {
    std::vector<std::string> log;
    auto a = MakeGatherer(log, "a");
    auto b = MakeGatherer(log, "b");
    EXPECT_FALSE(BatchScope::Deferred(a.get()));
    {
        BatchScope scope;
        EXPECT_FALSE(BatchScope::Deferred(a.get()));
        EXPECT_TRUE(a->Add(a));
        EXPECT_TRUE(b->Add(b));
        EXPECT_TRUE(BatchScope::Deferred(a.get()));
        EXPECT_TRUE(BatchScope::Deferred(b.get()));
        std::thread other([&] { EXPECT_FALSE(BatchScope::Deferred(a.get())); });
        other.join();
        Gatherer* gone = b.get();
        b.reset();
        EXPECT_FALSE(BatchScope::Deferred(gone));  // the owner went: the caller does the work now
        BatchScope::FlushNow();
        EXPECT_FALSE(BatchScope::Deferred(a.get()));  // flushed: the next packet registers again
        EXPECT_TRUE(a->Add(a));
        EXPECT_TRUE(BatchScope::Deferred(a.get()));
    }
    EXPECT_FALSE(BatchScope::Deferred(a.get()));
    EXPECT_EQ(log, (std::vector<std::string>{"a:1", "a:1"}));
}

TEST(BatchScopeTest, AFlushMayPutOffMoreAndFlushNowRunsThePendingWork) {
    std::vector<std::string> log;
    auto a = MakeGatherer(log, "a");
    auto b = MakeGatherer(log, "b");
    struct Chain {
        std::shared_ptr<Gatherer> next;
        static void Flush(void* self) {
            auto* chain = static_cast<Chain*>(self);
            chain->next->Add(chain->next);
        }
    };
    auto chain = std::make_shared<Chain>();
    chain->next = b;
    {
        BatchScope scope;
        a->Add(a);
        BatchScope::FlushNow();
        EXPECT_EQ(log, (std::vector<std::string>{"a:1"}));
        EXPECT_TRUE(BatchScope::Defer(chain, chain.get(), &Chain::Flush));
    }
    // The flush's own registration ran in the same closing.
    EXPECT_EQ(log, (std::vector<std::string>{"a:1", "b:1"}));
}

TEST(BatchScopeTest, ScopesBelongToTheirThread) {
    std::vector<std::string> log;
    auto a = MakeGatherer(log, "a");
    BatchScope scope;
    bool openThere = true;
    bool deferredThere = true;
    std::thread other([&] {
        openThere = BatchScope::Open();
        std::vector<std::string> otherLog;
        auto g = MakeGatherer(otherLog, "g");
        deferredThere = g->Add(g);
    });
    other.join();
    EXPECT_FALSE(openThere);
    EXPECT_FALSE(deferredThere);
}

}  // namespace
}  // namespace veyra::util
