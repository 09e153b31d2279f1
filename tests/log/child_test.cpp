// The harness's own promise: no fork while another thread runs, since the
// child may then deadlock on a lock that thread held (the leak checker at
// exit did, now and then). Refused at once, the fault cannot come back as
// a test that hangs only under load.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "log_support.h"

namespace {

TEST(ForkWithThreads, IsRefusedWhileAnotherThreadRuns) {
    std::promise<void> release;
    std::thread peer([done = release.get_future()]() mutable { done.wait(); });
    static ChildResult child;
    child = ChildResult();
    EXPECT_NONFATAL_FAILURE(child = runInChild([] { exit(3); }), "threads are running");
    EXPECT_NONFATAL_FAILURE(PeerProcess([] { return std::string("served"); }), "threads are running");
    release.set_value();
    peer.join();
    EXPECT_FALSE(child.exited) << "no child was made";

    child = runInChild([] { exit(3); });
    EXPECT_TRUE(child.exited) << "with the thread gone, the child runs";
    EXPECT_EQ(3, child.status);
    PeerProcess served([] { return std::string("served"); });
    EXPECT_EQ("served", served.wait());
}

}  // namespace
