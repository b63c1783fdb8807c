#pragma once

// opticsd's side of its three sockets, for tests and for the optics simulator.
//
// Each peer makes a socketpair and hands one end out (take_client_fd: give it to the
// plug-in's socket object, or to the optics service that passes it on). Its own end is
// non-blocking and nothing happens behind the caller's back:
//   - pump() takes in every command available, answers it as scripted and sends what the
//     socket accepts (the rest stays queued for the next pump or step);
//   - step() advances simulated time by one step: moves in flight progress, delayed
//     answers fall due, scripted light measures go out.
// An event loop polls fd() for readability and calls pump(); it calls step() on its own
// clock. A peer is driven by one thread at a time and takes no locks.
//
// Answers by default: a focus move gets "OK" at once and "COMPLETE" one step later (a new
// move first cancels the one in flight); an f-number command gets "OK" at once. Scripts
// set the answer for the next commands one by one; the default takes over when they run
// out. Malformed command lines get "ERR 22 Malformed command 0".

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vistrel/unique_fd.h"

namespace opticsd_sim {

class PeerSocket {
  public:
    PeerSocket();
    virtual ~PeerSocket() = default;
    PeerSocket(const PeerSocket&) = delete;
    PeerSocket& operator=(const PeerSocket&) = delete;

    // The other end, once; later calls give an invalid descriptor.
    Vistrel::UniqueFd take_client_fd();
    // Our end: readable when commands have arrived.
    int fd() const { return own_.get(); }

    // Reads what is available, handles the complete lines, flushes. Returns the number of
    // lines handled.
    std::size_t pump();
    virtual void step();

    // Queues bytes as they are (no line end added) and flushes.
    void send_raw(std::string_view bytes);
    std::size_t queued_output() const { return output_.size(); }

    // Closes our end: the client sees end of stream and its writes fail with EPIPE.
    void close();
    // The client end was closed (end of stream or a failed send).
    bool client_closed() const { return client_closed_; }

    // Every byte received, and every complete line without its CR LF.
    const std::string& received() const { return received_; }
    const std::vector<std::string>& commands() const { return commands_; }

  protected:
    virtual void on_command(std::string_view line) = 0;
    // Queues one line, CR LF added.
    void answer(std::string_view line);
    void flush();

  private:
    Vistrel::UniqueFd own_;
    Vistrel::UniqueFd client_;
    std::string input_;
    std::string output_;
    std::string received_;
    std::vector<std::string> commands_;
    bool client_closed_ = false;
};

struct MoveAnswer {
    enum class Kind {
        complete,     // OK now, COMPLETE after `steps` steps (0: at once)
        cancel,       // OK now, CANCEL after `steps` steps; the focus stays
        accept_only,  // OK now, never finishes on its own
        error,        // ERR <error_code> <error_message> <id>, no move
        ignore,       // no answer, no move
    };
    Kind kind = Kind::complete;
    int steps = 1;
    int error_code = 4;
    std::string error_message = "Motor busy";
};

// The dioptre socket: SETDIOPTRESPEED and SETDIOPTRE in, OK/CANCEL/COMPLETE/ERR out.
class DioptrePeer : public PeerSocket {
  public:
    void set_default_answer(MoveAnswer answer) { default_answer_ = std::move(answer); }
    // The answer to the next SETDIOPTRE not yet scripted.
    void script(MoveAnswer answer) { scripted_.push_back(std::move(answer)); }

    void step() override;

    float dioptre() const { return dioptre_; }
    float speed() const { return speed_; }
    bool moving() const { return in_flight_.has_value(); }
    std::optional<std::int32_t> move_in_flight() const;
    std::optional<float> target_in_flight() const;
    // Ends the move in flight now, for a model that decides when it settles: COMPLETE (the
    // focus takes the target) or CANCEL. Nothing without a move in flight.
    void finish_move(bool completed);

  protected:
    void on_command(std::string_view line) override;

  private:
    struct Move {
        std::int32_t id;
        float target;
        MoveAnswer::Kind kind;
        int steps_left;
    };
    void finish_if_due();

    MoveAnswer default_answer_;
    std::deque<MoveAnswer> scripted_;
    std::optional<Move> in_flight_;
    float dioptre_ = 0.0f;
    float speed_ = 1.0f;
};

struct FNumberAnswer {
    enum class Kind {
        ok,        // OK <id>; the iris takes the value
        idle,      // IDLE <id>; the iris takes the value
        skip,      // SKIP <id>
        error,     // ERR <error_code> <error_message> <id>
        other_id,  // OK <other_id>: an answer that is not for this command
        ignore,    // no answer
    };
    Kind kind = Kind::ok;
    int steps = 0;  // answer after this many steps (0: at once)
    int error_code = 5;
    std::string error_message = "Iris fault";
    std::int32_t other_id = 0;
};

// The f-number socket: SETF in, OK/IDLE/SKIP/ERR out.
class FNumberPeer : public PeerSocket {
  public:
    void set_default_answer(FNumberAnswer answer) { default_answer_ = std::move(answer); }
    void script(FNumberAnswer answer) { scripted_.push_back(std::move(answer)); }

    void step() override;

    float f_number() const { return f_number_; }
    // The move id of the last SETF received, 0 before the first.
    std::int32_t last_move_id() const { return last_move_id_; }

  protected:
    void on_command(std::string_view line) override;

  private:
    struct Pending {
        std::int32_t id;
        float f_number;
        FNumberAnswer answer;
    };
    void send_answer(const Pending& pending);

    FNumberAnswer default_answer_;
    std::deque<FNumberAnswer> scripted_;
    std::deque<Pending> pending_;
    float f_number_ = 0.0f;
    std::int32_t last_move_id_ = 0;
};

// The light-measure socket: one measure line per send; the library writes nothing here.
class LightMeasurePeer : public PeerSocket {
  public:
    // "<value printed with %f>" CR LF.
    void send_measure(double value);
    // A line that is only CR LF: no measure.
    void send_no_measure() { send_raw("\r\n"); }
    // What step() sends, one entry per step (nothing: a line without a measure).
    void script(std::optional<double> measure) { scripted_.push_back(measure); }

    void step() override;

  protected:
    void on_command(std::string_view) override {}

  private:
    std::deque<std::optional<double>> scripted_;
};

}  // namespace opticsd_sim
