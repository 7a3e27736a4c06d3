#pragma once

// The library is built with hidden visibility; only what is marked here is exported.
#if defined(VANTORIX_BUILDING_LIBRARY)
#define VL_EXPORT __attribute__((visibility("default")))
#else
#define VL_EXPORT
#endif
