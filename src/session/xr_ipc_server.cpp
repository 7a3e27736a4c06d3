/*
 * Stores the record the caller passes in and leaves reserved null.
 */
#include "QV/XRIPCServer.h"

namespace QV {

XRIPCServer::XRIPCServer(That* record) : reserved(nullptr), that(record) {}

}  // namespace QV
