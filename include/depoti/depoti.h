// The Depot binding: its whole public API.
#pragma once

#include <depoti/brokers.h>
#include <depoti/calls.h>
#include <depoti/connection_state.h>
#include <depoti/export.h>
#include <depoti/in_process.h>
#include <depoti/interfaces.h>
#include <depoti/marshallers.h>
#include <depoti/pipelined.h>
#include <depoti/tostring.h>
#include <depoti/types.h>
#include <depoti/version.h>
