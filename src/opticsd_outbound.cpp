// OpticsdOutbound (see the header): focus moves, f-number requests and the day/night
// environment, out to opticsd and the optics service.

#include "opticsd_outbound.h"

#include <algorithm>
#include <cmath>

#include "port_types.h"
#include "vistrel/init_tools.h"
#include "vistrel/log.h"

static_assert(sizeof(dioptre_ctrl) == 12 && offsetof(dioptre_ctrl, move_id) == 8);
static_assert(sizeof(f_number) == 4);

namespace {

constexpr const char* kDayNightInterface = "com.velk.DayNight1";

}  // namespace

OpticsdOutbound::OpticsdOutbound(std::string name, const Vistrel::BlockConfiguration& config,
                                 OpticsDataSource* source, DioptreSocket* dioptre_socket)
    : Vistrel::Block(std::move(name), config, ports),
      dioptre_socket_(dioptre_socket),
      dbus_service_(config.getString("dbus_service")),
      dbus_object_(config.getString("dbus_object")) {
    bind_port(dioptre_ctrl_in_, "dioptre_ctrl_in");
    bind_port(f_number_in_, "f_number_in");
    bind_port(daynight_environment_in_, "daynight_environment_in");
    bind_port(optics_reset_done_in_, "optics_reset_done_in");
    if (const std::optional<std::int32_t> handle = source->getFNumberHandle()) {
        f_number_socket_ = std::make_unique<FNumberSocket>(*handle);
        f_number_socket_port_ =
            make_fdport("f_number_socket", f_number_socket_->fd(), Vistrel::EVENT_READABLE);
    }
}

OpticsdOutbound::~OpticsdOutbound() {
    // The pending reply is never delivered to a block that is gone.
    set_environment_slot_.reset();
}

bool OpticsdOutbound::process() {
    if (dioptre_socket_ != nullptr && dioptre_ctrl_in_->is_triggered()) {
        if (const dioptre_ctrl* request = dioptre_ctrl_in_->get()) {
            dioptre_socket_->move_dioptre(request->move_id, request->dioptre, request->speed);
        }
    }

    const bool* reset = optics_reset_done_in_->get();
    const bool reset_done = reset != nullptr && *reset;
    if (f_number_socket_ && f_number_in_->is_triggered()) {
        if (const f_number* request = f_number_in_->get()) {
            const float v = request->value;
            float reference = -1.0f;
            float scale = 1.0f;
            if (reset_done && last_f_number_acked_ == last_f_number_sent_) {
                reference = last_f_number_acked_;
                scale = std::fabs(last_f_number_acked_);
            } else {
                last_f_number_acked_ = -1.0f;
            }
            const float difference = std::fabs(v - reference);
            last_f_number_sent_ = v;
            const float tolerance = std::min(std::fabs(v), scale) * 0.001f;
            // Written so that a NaN anywhere sends the command.
            if (!(tolerance >= difference)) {
                f_number_socket_->set_f_number(v);
            }
        }
    }

    if (f_number_socket_port_ != nullptr && f_number_socket_port_->is_triggered()) {
        if (f_number_socket_->read_f_number_response().acknowledged) {
            last_f_number_acked_ = last_f_number_sent_;
        }
    }

    if (const bool* day = daynight_environment_in_->get()) {
        if (!(environment_state_sent_ && *environment_state_sent_ == *day)) {
            send_environment(*day);
        }
    }
    return true;
}

void OpticsdOutbound::send_environment(bool day) {
    // A newer state drops the reply of the call still pending.
    set_environment_slot_.reset();
    Vistrel::Bus* bus = Vistrel::get_tools().bus;
    sd_bus* connection = bus != nullptr ? bus->get_bus() : nullptr;
    if (connection == nullptr) {
        // A host without a bus: there is no service to tell, and no later run can reach
        // one, so this is said once instead of on every run.
        if (!told_no_bus_) {
            Vistrel::ilog(2) << "Failed to call SetEnvironmentState.\n";
            told_no_bus_ = true;
        }
        return;
    }
    sd_bus_slot* slot = nullptr;
    const int r = sd_bus_call_method_async(
        connection, &slot, dbus_service_.c_str(), dbus_object_.c_str(), kDayNightInterface,
        "SetEnvironmentState", on_set_environment_reply, this, "s", day ? "day" : "night");
    if (r < 0) {
        // A connection that has closed (its daemon gone) refuses every later call too: that
        // is said once, as for no bus at all, not on every run.
        const bool closed = sd_bus_is_open(connection) <= 0;
        if (!closed || !told_closed_) {
            Vistrel::ilog(2) << "Failed to call SetEnvironmentState.\n";
        }
        told_closed_ = told_closed_ || closed;
        return;
    }
    set_environment_slot_.reset(slot);
    environment_state_sent_ = day;
}

int OpticsdOutbound::on_set_environment_reply(sd_bus_message* reply, void* userdata,
                                              sd_bus_error*) {
    auto* self = static_cast<OpticsdOutbound*>(userdata);
    if (sd_bus_message_is_method_error(reply, nullptr) > 0) {
        const sd_bus_error* error = sd_bus_message_get_error(reply);
        Vistrel::ilog(2) << "Error when calling SetEnvironmentState: "
                         << (error != nullptr && error->message != nullptr ? error->message : "")
                         << "\n";
        // The next run sends the current state again.
        self->environment_state_sent_.reset();
    }
    // sd-bus holds its own reference while the handler runs.
    self->set_environment_slot_.reset();
    return 0;
}
