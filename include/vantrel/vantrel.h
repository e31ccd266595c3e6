#pragma once

// Everything the Vantrel library offers.
#include "vantrel/address.h"
#include "vantrel/exception.h"
#include "vantrel/stringbuffer.h"
