#pragma once

// What a plug-in includes.
#include "vistrel/block.h"
#include "vistrel/bus.h"
#include "vistrel/configuration.h"
#include "vistrel/datatype.h"
#include "vistrel/debug.h"
#include "vistrel/init_tools.h"
#include "vistrel/log.h"
#include "vistrel/port.h"
#include "vistrel/port_table.h"
#include "vistrel/pstore.h"
#include "vistrel/registry.h"
#include "vistrel/superblock.h"
#include "vistrel/version.h"
