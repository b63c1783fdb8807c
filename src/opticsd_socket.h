#pragma once

// The sockets to the optics daemon opticsd: dioptre (focus), f-number (iris) and light
// measure. Each object owns a descriptor handed over by the optics service, switches it to
// non-blocking mode and closes it when destroyed. Commands are single text lines; every
// read is one read(2) of at most 128 bytes, parsed on its own, so a line split across two
// reads is seen in neither. Nothing here waits or keeps bytes between reads.
//
// The objects take no locks: they are used from the process() of the blocks that hold them.
// A DioptreSocket is shared by the outbound block (writes) and the inbound block (reads).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "opticsd_matcher.h"

class OpticsdSocket {
  public:
    static constexpr std::size_t max_read_size = 128;

    // Takes ownership of `fd`; throws std::runtime_error when it cannot be made
    // non-blocking (the descriptor is closed then too).
    explicit OpticsdSocket(int fd);
    virtual ~OpticsdSocket();
    OpticsdSocket(const OpticsdSocket&) = delete;
    OpticsdSocket& operator=(const OpticsdSocket&) = delete;

    int fd() const { return fd_; }

    // One read(2) of at most 128 bytes; empty at end of stream. Throws std::system_error
    // on any failure, EAGAIN included.
    std::string read();

    // One send(2) with MSG_NOSIGNAL. EAGAIN is logged and the line dropped; any other
    // failure throws std::system_error. A partial send is not completed.
    void write(std::string_view line);

    // One read, converted as strtod does; NaN when there is no usable measure.
    double read_light_measure();

    // The conversion read_light_measure applies to the bytes it read.
    static double parse_light_measure(std::string_view chunk);

  protected:
    // Reads into `buffer` (max_read_size bytes, plus one for the terminating NUL it
    // writes) and returns the bytes read.
    std::string_view read_chunk(char* buffer);

  private:
    int fd_;
};

// 8 bytes: move id, then the two flags.
struct DioptreSocketResponse {
    std::int32_t move_id;
    bool cancelled;
    bool completed;

    bool operator==(const DioptreSocketResponse&) const = default;
};
static_assert(sizeof(DioptreSocketResponse) == 8);

struct FNumberSocketResponse {
    bool acknowledged;
    std::int32_t move_id;
};

class DioptreSocket : public OpticsdSocket {
  public:
    explicit DioptreSocket(int fd);

    void set_dioptre_speed(float speed);
    void set_dioptre(std::int32_t move_id, float dioptre);
    // The speed line, then the target line: two writes.
    void move_dioptre(std::int32_t move_id, float dioptre, float speed);

    // The responses found in one read, in arrival order; ERR lines are logged.
    std::vector<DioptreSocketResponse> read_move_responses();
    // The same, replacing the contents of `responses` so that its storage is reused.
    void read_move_responses(std::vector<DioptreSocketResponse>& responses);

    // The parsing step of read_move_responses, on a chunk already read.
    void parse_move_responses(std::string_view chunk,
                              std::vector<DioptreSocketResponse>& responses) const;

  private:
    opticsd::StatusLinePattern ok_pattern_;
    opticsd::ErrorLinePattern err_pattern_;
};

class FNumberSocket : public OpticsdSocket {
  public:
    explicit FNumberSocket(int fd);

    // Advances the move id (2, 3, ..., 1023, 1, 2, ...) and writes the SETF line with it.
    void set_f_number(float f_number);

    // The answer to the last SETF found in one read; (false, 0) when there is none.
    FNumberSocketResponse read_f_number_response();

    // The parsing step of read_f_number_response, on a chunk already read.
    FNumberSocketResponse parse_f_number_response(std::string_view chunk) const;

    // The id carried by the last SETF (1 before the first).
    std::int32_t move_id() const { return move_id_counter_; }

  private:
    std::int32_t move_id_counter_ = 1;
    opticsd::StatusLinePattern ok_pattern_;
    opticsd::ErrorLinePattern err_pattern_;
};
