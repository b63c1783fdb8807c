// The opticsd sockets on one end of a socketpair, the test holding the other end.

#include "opticsd_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <csignal>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "log_capture.h"
#include "vistrel/unique_fd.h"

// Checks the opticsd sockets byte by byte: the exact lines they write for each command, and what
// they make of raw chunks sent to them. A fixture builds a socketpair for each test, hands one end
// to the socket under test and keeps the other for plain send and recv calls. Reads do not block
// and each parses a single chunk, so a test sends its bytes first and then reads. Results come
// back as return values, exceptions or entries in the captured log, and the tests pin down which
// failure takes which way. This printer stands outside the unnamed namespace so that GoogleTest
// finds it by argument-dependent lookup.
void PrintTo(const DioptreSocketResponse& r, std::ostream* os) {
    *os << "{" << r.move_id << ", cancelled " << r.cancelled << ", completed " << r.completed
        << "}";
}

namespace {

using namespace std::string_view_literals;

// A socketpair: `ours` goes to the socket under test, `peer` stays with the test.
template <typename Socket>
class SocketTest : public ::testing::Test {
  protected:
    explicit SocketTest(int type = SOCK_STREAM) : type_(type) {
        // A SIGPIPE would end the test binary: make sure nobody ignores it for us.
        std::signal(SIGPIPE, SIG_DFL);
        reopen();
    }

    // Starts over with a new pair and a new socket object, which also puts the f-number counter
    // back to 1. Table tests call it between cases.
    void reopen() {
        socket.reset();
        int fds[2];
        if (::socketpair(AF_UNIX, type_ | SOCK_CLOEXEC, 0, fds) != 0) {
            throw std::system_error(errno, std::generic_category(), "socketpair");
        }
        socket = std::make_unique<Socket>(fds[0]);
        peer = Vistrel::UniqueFd(fds[1]);
    }

    void peer_sends(std::string_view bytes) {
        // A failed ASSERT here returns from this helper alone; the calling test carries on.
        ASSERT_EQ(::send(peer.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }

    // Everything the socket under test has sent so far.
    std::string peer_receives() {
        std::string got;
        char buffer[4096];
        ssize_t n;
        // The test's end is a blocking descriptor, so without MSG_DONTWAIT the last recv would
        // hang once everything has been read.
        while ((n = ::recv(peer.get(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }

    // Kept so that reopen() makes the same kind of pair the fixture was built with.
    int type_;
    std::unique_ptr<Socket> socket;
    Vistrel::UniqueFd peer;
    LogCapture log;
};

using DioptreSocketTest = SocketTest<DioptreSocket>;
using FNumberSocketTest = SocketTest<FNumberSocket>;
using LightMeasureSocketTest = SocketTest<OpticsdSocket>;

// Each send is one record here, so the test sees how the lines were split into writes.
class DioptreCommandTest : public SocketTest<DioptreSocket> {
  protected:
    // SOCK_SEQPACKET keeps record boundaries; on a stream two quick writes would run together into
    // one recv.
    DioptreCommandTest() : SocketTest(SOCK_SEQPACKET) {}

    std::vector<std::string> records() {
        std::vector<std::string> got;
        // A record longer than the buffer would lose its tail. The longest line expected here, the
        // one with -FLT_MAX and the smallest id, takes 72 bytes.
        char buffer[256];
        ssize_t n;
        while ((n = ::recv(peer.get(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
            got.emplace_back(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }
};

TEST(OpticsdSocket, OwnsTheDescriptorAndMakesItNonBlocking) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    Vistrel::UniqueFd other(fds[1]);
    {
        OpticsdSocket socket(fds[0]);
        EXPECT_EQ(socket.fd(), fds[0]);
        EXPECT_TRUE(::fcntl(fds[0], F_GETFL) & O_NONBLOCK);
        EXPECT_TRUE(::fcntl(fds[0], F_GETFD) & FD_CLOEXEC) << "other flags are kept";
    }
    // Cleared first, so that an EBADF left from earlier cannot satisfy the check below.
    errno = 0;
    EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1) << "closed by the socket";
    EXPECT_EQ(errno, EBADF);
}

TEST(OpticsdSocket, BadDescriptorFailsWithItsErrno) {
    // A number that is certainly not open: one just closed.
    const int fd = ::dup(0);
    ASSERT_GE(fd, 0);
    ::close(fd);
    try {
        DioptreSocket socket(fd);
        FAIL() << "constructed on a closed descriptor";
    } catch (const std::runtime_error& e) {
        // 9 is EBADF on Linux. The whole text is compared, so the message must end with the
        // number.
        EXPECT_STREQ(e.what(), "Could not set fd to non-blocking mode, errno: 9");
    }
}

TEST_F(LightMeasureSocketTest, ReadReturnsExactlyTheBytesOfOneReadOfAtMost128) {
    const std::string long_chunk(200, 'a');
    // The sv suffix keeps all six bytes; as a plain C string the chunk would end at the NUL after
    // "ab".
    peer_sends("ab\0\xff\r\n"sv);
    EXPECT_EQ(socket->read(), "ab\0\xff\r\n"sv);
    peer_sends(long_chunk);
    // 200 bytes come out as 128 and then 72: what one read leaves stays queued in the kernel for
    // the next.
    EXPECT_EQ(socket->read(), long_chunk.substr(0, 128));
    EXPECT_EQ(socket->read(), long_chunk.substr(128));
    peer.reset();
    EXPECT_EQ(socket->read(), "") << "end of stream";
}

TEST_F(DioptreSocketTest, ReadOnAnEmptySocketThrowsEagain) {
    const auto expect_eagain = [](auto&& read) {
        try {
            read();
            ADD_FAILURE() << "read did not throw";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::error_code(EAGAIN, std::generic_category()));
            // Just the first 34 characters are compared, because std::system_error appends a
            // description of the error code to the message.
            EXPECT_EQ(std::string_view(e.what()).substr(0, 34),
                      "Failed to read from opticsd socket");
        }
    };
    expect_eagain([&] { socket->read(); });
    expect_eagain([&] { socket->read_move_responses(); });
    expect_eagain([&] { socket->read_light_measure(); });
}

TEST_F(DioptreCommandTest, MoveIsTheSpeedLineThenTheTargetLineInTwoWrites) {
    socket->move_dioptre(7, -0.5f, 1.0f);
    EXPECT_EQ(records(), (std::vector<std::string>{"SETDIOPTRESPEED 1.000000\r\n",
                                                   "SETDIOPTRE -0.500000 7\r\n"}));
}

TEST_F(DioptreCommandTest, ArgumentsArePrintedLikePrintfPercentF) {
    // The values cover the corners of %f: 1e-7 rounds to zero at six decimals, negative zero keeps
    // its sign, infinities and NaN become words, and -FLT_MAX needs 39 digits before the point.
    const struct {
        float value;
        std::int32_t move_id;
        std::string_view line;
    } cases[] = {
        {1.5f, 0, "SETDIOPTRE 1.500000 0\r\n"},
        {-0.25f, -5, "SETDIOPTRE -0.250000 -5\r\n"},
        {0.1f, 2147483647, "SETDIOPTRE 0.100000 2147483647\r\n"},
        {-0.0f, 1, "SETDIOPTRE -0.000000 1\r\n"},
        {1e-7f, 1, "SETDIOPTRE 0.000000 1\r\n"},
        {std::numeric_limits<float>::infinity(), 1, "SETDIOPTRE inf 1\r\n"},
        {-std::numeric_limits<float>::infinity(), 1, "SETDIOPTRE -inf 1\r\n"},
        {std::numeric_limits<float>::quiet_NaN(), 1, "SETDIOPTRE nan 1\r\n"},
        {-FLT_MAX, std::numeric_limits<std::int32_t>::min(),
         "SETDIOPTRE -340282346638528859811704183484516925440.000000 -2147483648\r\n"},
    };
    for (const auto& c : cases) {
        // The id comes first in the call but last in the line.
        socket->set_dioptre(c.move_id, c.value);
        EXPECT_EQ(records(), std::vector<std::string>{std::string(c.line)});
    }
    socket->set_dioptre_speed(FLT_MAX);
    EXPECT_EQ(records(), std::vector<std::string>{
                             "SETDIOPTRESPEED 340282346638528859811704183484516925440.000000\r\n"});
}

TEST_F(FNumberSocketTest, MoveIdsRunFromTwoTo1023ThenWrapToOne) {
    // The counter moves on before the line is written, so the first command carries 2 and no
    // command has carried the initial 1 yet.
    EXPECT_EQ(socket->move_id(), 1);
    socket->set_f_number(2.8f);
    EXPECT_EQ(peer_receives(), "SETF 2.800000 2\r\n");
    std::vector<std::int32_t> ids{socket->move_id()};
    // With the first command this makes 2046, two full rounds of 1023 ids, so the wrap is passed
    // twice.
    for (int i = 0; i < 2045; ++i) {
        socket->set_f_number(4.0f);
        ids.push_back(socket->move_id());
        // Empties the test's end now and then, so that unread lines do not fill the socket buffer.
        if (i % 200 == 0) {
            peer_receives();
        }
    }
    for (std::size_t n = 0; n < ids.size(); ++n) {
        // Index 0 gives 1 % 1023 + 1 = 2, index 1021 gives 1023, and index 1022 gives 1023 % 1023
        // + 1 = 1.
        ASSERT_EQ(ids[n], static_cast<std::int32_t>((n + 1) % 1023 + 1)) << "SETF number " << n + 1;
    }
    EXPECT_EQ(ids[1021], 1023);
    EXPECT_EQ(ids[1022], 1);
}

TEST_F(FNumberSocketTest, LineCarriesTheCounterEvenAfterAWrap) {
    // 1022 commands take the counter from 1 to 1023, so the next one is the first to wrap.
    for (int i = 0; i < 1022; ++i) {
        socket->set_f_number(1.0f);
        peer_receives();
    }
    socket->set_f_number(-1.25f);
    EXPECT_EQ(peer_receives(), "SETF -1.250000 1\r\n");
}

TEST_F(DioptreSocketTest, FullPeerBufferLogsOnceAndDropsTheLine) {
    const std::string filler(4096, 'x');
    // Sends through the tested socket's own descriptor, which its constructor made non-blocking;
    // the loop therefore ends with EAGAIN instead of hanging.
    while (::send(socket->fd(), filler.data(), filler.size(), MSG_NOSIGNAL) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
    log.entries.clear();
    // Both lines of the move are tried and dropped, each with its own entry and without an
    // exception. A full buffer is reported in the log, a closed peer by a throw.
    socket->move_dioptre(1, 1.0f, 1.0f);
    const CapturedLog eagain{
        2, "Failed to write to opticsd socket. Resource temporarily unavailable."};
    EXPECT_EQ(log.entries, (std::vector<CapturedLog>{eagain, eagain})) << "once per line";
}

TEST_F(FNumberSocketTest, DroppedLineStillAdvancesTheCounter) {
    const std::string filler(4096, 'x');
    while (::send(socket->fd(), filler.data(), filler.size(), MSG_NOSIGNAL) > 0) {
    }
    socket->set_f_number(2.0f);
    // The id is used up even though the line never left, so later commands do not reuse it.
    EXPECT_EQ(socket->move_id(), 2);
    EXPECT_EQ(log.entries.size(), 1u);
}

TEST_F(DioptreSocketTest, ClosedPeerThrowsInsteadOfRaisingSigpipe) {
    peer.reset();
    try {
        socket->set_dioptre(1, 0.0f);
        FAIL() << "write to a closed peer did not throw";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::error_code(EPIPE, std::generic_category()));
        EXPECT_EQ(std::string_view(e.what()).substr(0, 33), "Failed to write to opticsd socket");
    }
    // An error that is thrown is not logged as well.
    EXPECT_TRUE(log.entries.empty());
}

struct MoveCase {
    std::string_view chunk;
    std::vector<DioptreSocketResponse> responses;
    std::vector<CapturedLog> logs;
};

TEST_F(DioptreSocketTest, MoveResponsesOfOneRead) {
    // A response may sit anywhere in a line but needs plain digits and a closing \r\n, so "OK -1"
    // and "OK 1\n" give nothing. In an ERR line the first number is the code and the last the id,
    // with the message between them: "ERR 42 lens 2 stuck at 7 8" has id 8. Those two numbers are
    // logged as text, so twenty digits pass unchanged, while 2147483648 after OK is one too many
    // for an int32 and is skipped.
    const MoveCase cases[] = {
        {"OK 3\r\nCOMPLETE 3\r\n", {{3, false, false}, {3, false, true}}, {}},
        {"CANCEL 12\r\n", {{12, true, false}}, {}},
        {"ERR 4 Motor busy 9\r\n", {}, {{1, "Got ERR response 9 (code 4): Motor busy"}}},
        {"ERR 42 lens 2 stuck at 7 8\r\nOK 8\r\n",
         {{8, false, false}},
         {{1, "Got ERR response 8 (code 42): lens 2 stuck at 7"}}},
        {"ERR 1 a 2\r\nOK 5\r\nERR 3 b 4\r\n",
         {{5, false, false}},
         {{1, "Got ERR response 2 (code 1): a"}, {1, "Got ERR response 4 (code 3): b"}}},
        {"noise OK 1\r\n\xff\0 COMPLETE 2\r\ntrailing"sv,
         {{1, false, false}, {2, false, true}},
         {}},
        {"OK 2147483648\r\nOK 2147483647\r\n",
         {{2147483647, false, false}},
         {{2, "Skipped opticsd response with a move id out of range: OK 2147483648"}}},
        {"ERR 99999999999999999999 m 99999999999999999999\r\n",
         {},
         {{1, "Got ERR response 99999999999999999999 (code 99999999999999999999): m"}}},
        {"OK 1", {}, {}},
        {"OK -1\r\nOK 1\n", {}, {}},
    };
    // Starts with a stale entry and is passed to each case in turn, which shows that the call
    // replaces the vector's contents instead of appending.
    std::vector<DioptreSocketResponse> reused{{99, true, true}};
    for (const MoveCase& c : cases) {
        log.entries.clear();
        peer_sends(c.chunk);
        socket->read_move_responses(reused);
        EXPECT_EQ(reused, c.responses) << c.chunk;
        EXPECT_EQ(log.entries, c.logs) << c.chunk;
    }
}

TEST_F(DioptreSocketTest, LineSplitAcrossReadsIsSeenInNeither) {
    peer_sends("OK 1");
    EXPECT_TRUE(socket->read_move_responses().empty());
    // Nothing is carried over between reads: joined, the two pieces would read OK 12, but "2\r\n"
    // alone matches no response.
    peer_sends("2\r\n");
    EXPECT_TRUE(socket->read_move_responses().empty());
    // A line cut by the 128-byte limit is lost the same way.
    std::string chunk(124, ' ');
    // 124 blanks and "OK 7" fill the first 128 bytes exactly, so its \r\n falls into the second
    // read, where OK 8 is still whole.
    chunk += "OK 7\r\nOK 8\r\n";
    peer_sends(chunk);
    EXPECT_TRUE(socket->read_move_responses().empty());
    EXPECT_EQ(socket->read_move_responses(),
              (std::vector<DioptreSocketResponse>{{8, false, false}}));
}

TEST_F(DioptreSocketTest, EndOfStreamGivesNoResponses) {
    peer.reset();
    EXPECT_TRUE(socket->read_move_responses().empty());
}

struct FNumberCase {
    int commands;  // SETF lines written before the answer
    std::string_view chunk;
    bool acknowledged;
    std::int32_t move_id;
    std::vector<CapturedLog> logs;
};

TEST_F(FNumberSocketTest, AnswerForTheLastCommand) {
    // The first OK, IDLE or SKIP with the last command's id decides, and lines for other ids are
    // passed over. An ERR with that id is logged but does not stop the search, so the SKIP after
    // it still counts. 4294967298 is 2^32 + 2 and would turn into 2 if cut to 32 bits, a false
    // match for the first command; it is skipped with a log entry instead.
    const FNumberCase cases[] = {
        {1, "SKIP 2\r\n", false, 2, {}},
        {1, "OK 1\r\nIDLE 2\r\n", true, 2, {}},
        {1, "OK 2\r\n", true, 2, {}},
        {1, "OK 1\r\nOK 3\r\n", false, 0, {}},
        {1, "\n", false, 0, {}},
        {1, "OK 2\r\nSKIP 2\r\n", true, 2, {}},
        {1, "SKIP 2\r\nOK 2\r\n", false, 2, {}},
        {1, "OK 0000002\r\n", true, 2, {}},
        {1,
         "ERR 5 iris fault 2\r\nSKIP 2\r\n",
         false,
         2,
         {{1, "Got ERR response for move id 2 (code 5): iris fault"}}},
        {1,
         "OK 4294967298\r\nIDLE 2\r\n",
         true,
         2,
         {{2, "Skipped opticsd response with a move id out of range: OK 4294967298"}}},
        {2, "OK 2\r\n", false, 0, {}},
        {0, "IDLE 1\r\n", true, 1, {}},
    };
    for (const FNumberCase& c : cases) {
        // A fresh socket counts from 1 again, so the last id is commands + 1: after two commands
        // it is 3, and "OK 2" is a stale answer.
        reopen();
        for (int i = 0; i < c.commands; ++i) {
            socket->set_f_number(2.8f);
        }
        peer_receives();
        // Drops entries from the set-up, so that the comparison below sees what the read logged.
        log.entries.clear();
        const std::int32_t last = socket->move_id();
        peer_sends(c.chunk);
        const FNumberSocketResponse response = socket->read_f_number_response();
        EXPECT_EQ(response.acknowledged, c.acknowledged) << c.chunk << " after id " << last;
        EXPECT_EQ(response.move_id, c.move_id) << c.chunk << " after id " << last;
        EXPECT_EQ(log.entries, c.logs) << c.chunk;
    }
}

struct LightCase {
    std::string_view chunk;
    double value;  // NaN: no measure
    std::vector<CapturedLog> logs;
};

TEST_F(LightMeasureSocketTest, LightMeasures) {
    const double nan = std::nan("");
    // Numbers are read the way strtod does it: leading white space is skipped, hex and inf are
    // accepted, and text after the number is ignored. A lone "\r\n" means no measure and is not
    // logged, whereas two of them or a word are. Values too large or too small for a double give
    // NaN with a message of their own, not infinity or zero.
    const LightCase cases[] = {
        {"12.5\r\n", 12.5, {}},
        {"  -3e2 lux\r\n", -300.0, {}},
        {"\r\n17", 17.0, {}},
        {"0x10\r\n", 16.0, {}},
        {"7\0"
         "8\r\n"sv,
         7.0,
         {}},
        {"inf\r\n", std::numeric_limits<double>::infinity(), {}},
        {"\r\n", nan, {}},
        {"\r\n\r\n",
         nan,
         {{1, "Failed to read light measure from opticsd socket (response = \"\r\n\r\n\")"}}},
        {"dark\r\n",
         nan,
         {{1, "Failed to read light measure from opticsd socket (response = \"dark\r\n\")"}}},
        {"1e999\r\n",
         nan,
         {{2, "Light measure from opticsd socket out of range (response = \"1e999\r\n\")"}}},
        {"-1e999",
         nan,
         {{2, "Light measure from opticsd socket out of range (response = \"-1e999\")"}}},
        {"1e-999",
         nan,
         {{2, "Light measure from opticsd socket out of range (response = \"1e-999\")"}}},
    };
    for (const LightCase& c : cases) {
        log.entries.clear();
        peer_sends(c.chunk);
        const double value = socket->read_light_measure();
        // NaN compares unequal to itself, so EXPECT_EQ could not check these cases.
        if (std::isnan(c.value)) {
            EXPECT_TRUE(std::isnan(value)) << c.chunk << " gave " << value;
        } else {
            EXPECT_EQ(value, c.value) << c.chunk;
        }
        EXPECT_EQ(log.entries, c.logs) << c.chunk;
    }
}

TEST_F(LightMeasureSocketTest, PeerClosedLogsAnEmptyResponse) {
    peer.reset();
    // At end of stream the read yields an empty chunk, which is logged, unlike the bare line end
    // that stands for no measure.
    EXPECT_TRUE(std::isnan(socket->read_light_measure()));
    EXPECT_EQ(log.entries,
              (std::vector<CapturedLog>{
                  {1, "Failed to read light measure from opticsd socket (response = \"\")"}}));
}

}  // namespace
