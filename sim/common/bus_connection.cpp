/*
 * Refuses a stopped or full private daemon before creating anything, then configures, starts and
 * waits for the connection; the first negative sd-bus result skips the remaining steps and becomes
 * the exception's text.
 */
#include "bus_connection.h"

#include <cstring>
#include <stdexcept>

namespace sim {

Vistrel::BusPtr connect_bus(const std::string& address, std::uint64_t call_timeout_usec) {
    check_daemon_running(address);
    check_room_for_connection(address);
    sd_bus* raw = nullptr;
    int r = sd_bus_new(&raw);
    Vistrel::BusPtr bus(raw);
    if (r >= 0 && (r = sd_bus_set_address(raw, address.c_str())) >= 0 &&
        (r = sd_bus_set_bus_client(raw, 1)) >= 0 &&
        (r = sd_bus_set_method_call_timeout(raw, call_timeout_usec)) >= 0) {
        r = sd_bus_start(raw);
    }
    // sd_bus_start returns before authentication and the Hello reply finish, so without this wait
    // a refused connection would surface only in later calls.
    if (r >= 0) {
        r = Vistrel::wait_until_ready(raw, call_timeout_usec);
    }
    if (r < 0) {
        throw std::runtime_error("Failed to connect to bus '" + address +
                                 "': " + std::strerror(-r));
    }
    return bus;
}

}  // namespace sim
