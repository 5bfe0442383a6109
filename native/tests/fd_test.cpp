/*
 * Tests the descriptor helpers and ASCII case folding. fd_guard must close its descriptor exactly
 * once after moves. open_socket must give close-on-exec, non-blocking sockets. wake_fd stays
 * readable from a notify until drain. The ascii functions fold only ASCII letters.
 */
#include "quorvi/fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include "quorvi/ascii.hpp"

namespace {

// F_GETFD fails with -1 on a closed descriptor, which makes it an openness check.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A zero timeout makes poll report readability at once without blocking.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

TEST(FdGuard, ClosesOnceAfterAMove) {
    int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    quorvi::fd_guard a(raw);
    quorvi::fd_guard b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
    quorvi::fd_guard c;
    c = std::move(b);
    // Neither move closed the descriptor; only the reset of the last owner does.
    EXPECT_TRUE(is_open(raw));
    c.reset();
    EXPECT_FALSE(is_open(raw));
}

TEST(OpenSocket, IsCloseOnExecAndNonBlocking) {
    quorvi::fd_guard s = quorvi::open_socket(AF_INET, SOCK_DGRAM);
    ASSERT_TRUE(s);
    EXPECT_TRUE(::fcntl(s.get(), F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(s.get(), F_GETFL) & O_NONBLOCK);
}

TEST(WakeFd, ReadableFromNotifyUntilDrain) {
    quorvi::wake_fd w("wake");
    EXPECT_TRUE(::fcntl(w.fd(), F_GETFD) & FD_CLOEXEC);
    EXPECT_FALSE(readable(w.fd()));
    w.notify();
    // Two notifies are cleared by one drain; the descriptor does not count them.
    w.notify();
    EXPECT_TRUE(readable(w.fd()));
    w.drain();
    EXPECT_FALSE(readable(w.fd()));
}

TEST(Ascii, FoldsOnlyAsciiLetters) {
    EXPECT_TRUE(quorvi::ascii::iequals("CAM.Local", "cam.local"));
    EXPECT_FALSE(quorvi::ascii::iequals("cam", "cams"));
    EXPECT_FALSE(quorvi::ascii::iequals("\xc3\x84", "\xc3\xa4"));  // not ASCII: compared as bytes
    EXPECT_TRUE(quorvi::ascii::istarts_with("Wi-Fi 2", "wi-fi"));
    EXPECT_FALSE(quorvi::ascii::istarts_with("en", "eth"));
    EXPECT_EQ(quorvi::ascii::lowered("Quorvi-3.LOCAL"), "quorvi-3.local");
    EXPECT_EQ(quorvi::ascii::uppered("ip_address-\xc3\xa4"), "IP_ADDRESS-\xc3\xa4");
}

}  // namespace
