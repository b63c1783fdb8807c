/*
 * A triggered input carrying a value is reduced to one byte, 0 or 1, and written to the cache; a
 * run without either does nothing.
 */
#include "mae_writer.h"

#include <cstring>

#include "port_types.h"
#include "vistrel/log.h"

static_assert(sizeof(datacache_api_mae_type) == 1);

namespace {

constexpr std::uint32_t mae_data_capacity = 256;

}  // namespace

MAEWriter::MAEWriter(std::string name, const Vistrel::BlockConfiguration& config)
    : Vistrel::Block(std::move(name), config, ports),
      writer_("mae_data", mae_data_capacity, config.getInt("channel", 0)) {
    bind_port(mae_compensation_status_in_, "mae_compensation_status_in");
}

bool MAEWriter::process() {
    if (!mae_compensation_status_in_->is_triggered()) {
        return true;
    }
    const bool* status = mae_compensation_status_in_->get();
    if (status == nullptr) {
        return true;
    }
    // Read as a byte: a producer from another library may hand over any non-zero value.
    unsigned char byte = 0;
    // Loading a bool whose byte is neither 0 nor 1 is undefined behaviour, so the byte is copied
    // without being read as a bool. A byte of 2, for example, is stored as status 1.
    std::memcpy(&byte, status, 1);
    datacache_api_mae_type record{};
    record.status = byte != 0 ? 1 : 0;
    // A failed write is only logged: the run still succeeds and the value is not kept for another
    // attempt.
    if (!writer_.write(record, 0, 0)) {
        Vistrel::ilog(1) << "Failed to write to datacache";
    }
    return true;
}
