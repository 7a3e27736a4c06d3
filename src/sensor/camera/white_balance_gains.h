/*
 * Holds three gains that read as unknownFloat() until they are set.
 */
#pragma once

#include "VL/WhiteBalanceGains.h"
#include "core/math/nan.h"

struct VL::WhiteBalanceGains::That {
    float red = kv::unknownFloat();
    float green = kv::unknownFloat();
    float blue = kv::unknownFloat();
};
