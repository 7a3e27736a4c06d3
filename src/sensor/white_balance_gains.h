/*
 * Defines the storage for three colour gains, each starting as kv::unknownFloat().
 */
#pragma once

#include "VL/WhiteBalanceGains.h"
#include "sensor/unknown_value.h"

struct VL::WhiteBalanceGains::That {
    float red = kv::unknownFloat();
    float green = kv::unknownFloat();
    float blue = kv::unknownFloat();
};
