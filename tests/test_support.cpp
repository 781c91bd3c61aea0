// The harness itself: what it signals and ends once a tree's first process has been collected,
// when the members left in its group may outlive it and its number may be reused.
#include "proctest.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace proctest;

namespace {

// A shell that leaves a sleeper in its group and ends; the sleeper's pid, held by `fd`.
pid_t collected_with_one_left(Process &p, int &fd)
{
    if (!p.wait_for("\n") || p.wait_exit() != Exit::with_code(0))
        return 0;
    pid_t left = std::stoi(p.out());
    fd = static_cast<int>(syscall(SYS_pidfd_open, left, 0));
    return fd >= 0 && proc_info(left) && proc_info(left)->pgrp == p.pid() ? left : 0;
}

bool ended(int fd)
{
    pollfd in{fd, POLLIN, 0};
    return poll(&in, 1, 10000) == 1;
}

const Options kLeavesASleeper{.argv = {"sh", "-c", "sleep 1000 & echo $!"}, .path = "/bin/sh"};

}  // namespace

TEST(Harness, AGroupSignalAfterTheLeadersCollectionReachesTheMembersLeft)
{
    Process p(kLeavesASleeper);
    int fd = -1;
    const pid_t left = collected_with_one_left(p, fd);
    ASSERT_NE(left, 0) << p.transcript();
    p.send(SIGTERM);  // harmless: the leader's number may be another process's by now
    p.send_group(SIGTERM);
    EXPECT_TRUE(ended(fd));
    EXPECT_EQ(p.orphan_exits(1)[left], Exit::by_signal(SIGTERM));
    close(fd);
}

TEST(Harness, TheMembersLeftAfterTheLeadersCollectionEndWithTheProcess)
{
    int fd = -1;
    {
        Process p(kLeavesASleeper);
        ASSERT_NE(collected_with_one_left(p, fd), 0) << p.transcript();
    }
    EXPECT_TRUE(ended(fd));
    close(fd);
}
