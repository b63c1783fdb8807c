// The plug-in's sockets against the scripted opticsd peer.

#include "opticsd_peer.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <cmath>
#include <csignal>
#include <system_error>
#include <vector>

#include "log_capture.h"
#include "opticsd_socket.h"

namespace {

using opticsd_sim::FNumberAnswer;
using opticsd_sim::MoveAnswer;

// A timeout of 0 makes poll() return at once, so this tells what has arrived already and never
// waits. A hang-up without POLLIN counts as not readable.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// Gives a braced list a type: EXPECT_EQ deduces the types of its arguments, which it cannot do
// from bare braces.
std::vector<DioptreSocketResponse> responses(std::initializer_list<DioptreSocketResponse> list) {
    return list;
}

class DioptrePeerTest : public ::testing::Test {
  protected:
    opticsd_sim::DioptrePeer peer;
    // Must stay declared after peer, as members are built in that order and this one takes its
    // descriptor from it. release() gives up the temporary's hold, so the socket gets a descriptor
    // that is still open.
    DioptreSocket socket{peer.take_client_fd().release()};
    LogCapture log;
};

// Follows one move through both sides: the socket writes, pump() lets the peer handle what was
// written, and step() moves the peer's time on so that the move can end.
TEST_F(DioptrePeerTest, MoveIsAcceptedThenCompletedAfterAStep) {
    socket.move_dioptre(7, -0.5f, 2.0f);
    EXPECT_TRUE(readable(peer.fd()));
    // One call sends two commands, the speed ahead of the move it applies to.
    EXPECT_EQ(peer.pump(), 2u);
    EXPECT_EQ(peer.commands(),
              (std::vector<std::string>{"SETDIOPTRESPEED 2.000000", "SETDIOPTRE -0.500000 7"}));
    EXPECT_EQ(peer.speed(), 2.0f);
    // After the id come the cancelled and the completed flag: {7, false, false} is a move just
    // accepted, {7, false, true} the same move done.
    EXPECT_EQ(socket.read_move_responses(), responses({{7, false, false}}));
    EXPECT_TRUE(peer.moving());
    EXPECT_FALSE(readable(socket.fd()));

    peer.step();
    EXPECT_EQ(socket.read_move_responses(), responses({{7, false, true}}));
    EXPECT_FALSE(peer.moving());
    EXPECT_EQ(peer.dioptre(), -0.5f);
}

// The script is a queue, used up by one move command each: move 1 gets accept_only, 2 a cancel
// after two steps, 3 an error, 4 silence and 5 a completion after 0 steps.
TEST_F(DioptrePeerTest, ScriptedAnswersInCommandOrder) {
    peer.script({MoveAnswer::Kind::accept_only});
    peer.script({MoveAnswer::Kind::cancel, 2});
    peer.script({MoveAnswer::Kind::error});
    peer.script({MoveAnswer::Kind::ignore});
    peer.script({MoveAnswer::Kind::complete, 0});

    socket.set_dioptre(1, 1.0f);
    peer.pump();
    EXPECT_EQ(socket.read_move_responses(), responses({{1, false, false}}));
    peer.step();
    EXPECT_FALSE(readable(socket.fd())) << "accepted only: never finishes";

    socket.set_dioptre(2, 2.0f);
    peer.pump();
    EXPECT_EQ(socket.read_move_responses(), responses({{1, true, false}, {2, false, false}}))
        << "a new move cancels the one in flight";
    // The cancel is due after 2 steps, so this first one must bring nothing.
    peer.step();
    EXPECT_FALSE(readable(socket.fd()));
    peer.step();
    EXPECT_EQ(socket.read_move_responses(), responses({{2, true, false}}));
    EXPECT_EQ(peer.dioptre(), 0.0f) << "a cancelled move leaves the focus";

    // Three commands wait for a single pump. Move 3 shows up in the log alone, move 4 nowhere, and
    // move 5 is accepted and completed within the same pump, hence two responses with id 5.
    socket.set_dioptre(3, 3.0f);
    socket.set_dioptre(4, 4.0f);
    socket.set_dioptre(5, 5.0f);
    peer.pump();
    EXPECT_EQ(socket.read_move_responses(), responses({{5, false, false}, {5, false, true}}));
    EXPECT_EQ(log.entries,
              (std::vector<CapturedLog>{{1, "Got ERR response 3 (code 4): Motor busy"}}));
    EXPECT_EQ(peer.dioptre(), 5.0f);
}

TEST_F(DioptrePeerTest, MalformedCommandGetsAnError) {
    // Written raw, as set_dioptre() takes a float and could not send a word in its place. The
    // command carries no move id, and the error comes back with id 0.
    socket.write("SETDIOPTRE fast\r\n");
    peer.pump();
    EXPECT_TRUE(socket.read_move_responses().empty());
    EXPECT_EQ(log.entries,
              (std::vector<CapturedLog>{{1, "Got ERR response 0 (code 22): Malformed command"}}));
}

TEST_F(DioptrePeerTest, EitherSideClosing) {
    // With the default action, a SIGPIPE raised by writing to the closed peer would end the whole
    // test program. Getting an exception below therefore also shows that the write raises no
    // signal.
    std::signal(SIGPIPE, SIG_DFL);
    peer.close();
    EXPECT_TRUE(socket.read_move_responses().empty());
    EXPECT_THROW(socket.set_dioptre_speed(1.0f), std::system_error);

    opticsd_sim::DioptrePeer other;
    { DioptreSocket closed_early(other.take_client_fd().release()); }
    // The peer learns of the closed client end when it next pumps, not before.
    other.pump();
    EXPECT_TRUE(other.client_closed());
}

TEST(FNumberPeer, AnswersAsScripted) {
    LogCapture log;
    opticsd_sim::FNumberPeer peer;
    FNumberSocket socket(peer.take_client_fd().release());
    peer.script({FNumberAnswer::Kind::ok});
    peer.script({FNumberAnswer::Kind::skip});
    peer.script({FNumberAnswer::Kind::idle});
    peer.script({FNumberAnswer::Kind::other_id, 0, 5, "", 1});
    peer.script({FNumberAnswer::Kind::error});
    const struct {
        float f_number;
        bool acknowledged;
        std::int32_t move_id;
    } expected[] = {
        {2.8f, true, 2}, {4.0f, false, 3}, {5.6f, true, 4}, {8.0f, false, 0}, {11.0f, false, 0}};
    // Ids run from 2 to 6 over the five commands. The skipped one still reports its id 3 but is
    // not acknowledged; the last two, another move's answer and an error, both read as id 0.
    for (const auto& e : expected) {
        socket.set_f_number(e.f_number);
        peer.pump();
        EXPECT_EQ(peer.last_move_id(), socket.move_id());
        const FNumberSocketResponse r = socket.read_f_number_response();
        EXPECT_EQ(r.acknowledged, e.acknowledged) << e.f_number;
        EXPECT_EQ(r.move_id, e.move_id) << e.f_number;
    }
    EXPECT_EQ(peer.f_number(), 5.6f) << "only OK and IDLE move the iris";
    EXPECT_EQ(
        log.entries,
        (std::vector<CapturedLog>{{1, "Got ERR response for move id 6 (code 5): Iris fault"}}));
}

TEST(FNumberPeer, DelayedAnswerFallsDueAfterItsSteps) {
    opticsd_sim::FNumberPeer peer;
    FNumberSocket socket(peer.take_client_fd().release());
    // With nothing scripted the default answer applies, here due after 2 steps: the first leaves
    // the socket silent, the second makes it readable.
    peer.set_default_answer({FNumberAnswer::Kind::ok, 2});
    socket.set_f_number(2.0f);
    peer.pump();
    peer.step();
    EXPECT_FALSE(readable(socket.fd()));
    peer.step();
    ASSERT_TRUE(readable(socket.fd()));
    EXPECT_TRUE(socket.read_f_number_response().acknowledged);
}

TEST(LightMeasurePeer, ScriptedMeasuresOnePerStep) {
    LogCapture log;
    opticsd_sim::LightMeasurePeer peer;
    OpticsdSocket socket(peer.take_client_fd().release());
    peer.script(12.5);
    // A step without a value reads as NaN and logs nothing, while the negative measure after it
    // comes through unchanged.
    peer.script(std::nullopt);
    peer.script(-3.0);
    peer.step();
    EXPECT_EQ(socket.read_light_measure(), 12.5);
    peer.step();
    EXPECT_TRUE(std::isnan(socket.read_light_measure()));
    peer.step();
    EXPECT_EQ(socket.read_light_measure(), -3.0);
    peer.step();
    EXPECT_FALSE(readable(socket.fd())) << "script ran out";
    EXPECT_TRUE(log.entries.empty());
}

}  // namespace
