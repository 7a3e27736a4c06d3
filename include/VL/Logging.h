#pragma once

#include "VL/Export.h"

namespace VL {

// Chooses which lines the library emits: "ERROR" from 0, "WARNING" from 1, "INFO" from 2; a
// negative value silences everything. Only the low 8 bits are kept, as a signed byte (so 258
// means 2). The starting value is 2. Always returns true.
VL_EXPORT bool setConsoleLoggingVerbosity(int verbosity);

// Also writes every emitted line to the debug log file "kvdbg-<executable>.log" in
// "[AppDocuments]/kvc". The file is opened by the next emitted line, not by this call, and
// stays open until the library is unloaded; switching off only stops the lines going to it.
// When the folder or file cannot be made, file logging switches itself off again.
VL_EXPORT void setConsoleLoggingToWriteToFile(bool enabled);

}  // namespace VL
