#include "QV/XRIPCServer.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// The service end's shell is two pointers, a null one and then its record.
TEST(XRIPCServer, HoldsANullFieldThenItsRecord) {
    auto* record = reinterpret_cast<QV::XRIPCServer::That*>(0x1234);
    QV::XRIPCServer server(record);
    static_assert(sizeof(QV::XRIPCServer) == 2 * sizeof(void*), "a null field and the record pointer");
    void* fields[2];
    std::memcpy(fields, &server, sizeof fields);
    EXPECT_EQ(fields[0], nullptr);
    EXPECT_EQ(fields[1], static_cast<void*>(record));
}

}  // namespace
