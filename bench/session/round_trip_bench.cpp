// Latency of one round trip on the Low channel with the stand-in service in a second process
// (a 12-byte request, a 512-byte pose reply), against the bare floor of any cross-process
// exchange: a ping-pong of one shared futex word between the same two processes.
//
// The benchmark runs a fixed number of exchanges of each kind and reports the median latency of
// one exchange in microseconds ("pingpong_median_us", "roundtrip_median_us") and the ratio of
// the round trip's median to the ping-pong's ("ratio").

#include <benchmark/benchmark.h>

#include "standin_peer.h"
#include "session/ipc_round_trip.h"
#include "session/ipc_wire.h"
#include "session/system_wide_objects.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

constexpr int kExchanges = 20000;
using benchsupport::medianMicroseconds;
using benchsupport::Peer;
using benchsupport::peer;
using benchsupport::pingPongOnce;

// One pose call as the session makes it, the priority's machine-wide mutex held and the pose
// copied out of the reply; its latency in microseconds, negative when it failed.
double roundTripOnce(Peer& p, double time) {
    kv::BufferPair& low = p.channels->serviceControl(kv::channelIndexOfPriority(kv::XRIPCPriorityLow));
    const kv::ArgumentWriter writer = [time](unsigned char*& cursor) -> size_t {
        if (cursor) {
            const uint32_t frame = 0;
            std::memcpy(cursor, &frame, 4);
            std::memcpy(cursor + 4, &time, 8);
            cursor += 12;
        }
        return 12;
    };
    unsigned char pose[kv::kXRIPCPoseSize];
    const auto start = std::chrono::steady_clock::now();
    {
        QV::SystemWideMutexScopedLock lock(kv::systemWideMutexForPriority(kv::XRIPCPriorityLow));
        kv::XRIPCReply reply;
        if (!kv::sendRequestAndReceiveReply(p.channels->shouldDisconnect, low.input, low.output,
                                            kv::XRIPCReadLastWorldPose, writer, reply) ||
            reply.tid != kv::XRIPCReturnPose || reply.size < sizeof pose)
            return -1;
        std::memcpy(pose, reply.payload, sizeof pose);
    }
    benchmark::DoNotOptimize(pose);
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

// The two alternate, so that both see the same load on the machine; the counters give both
// medians and their ratio.
void BM_RoundTripLowPoseVersusFutexPingPong(benchmark::State& state) {
    Peer& p = peer();
    if (!p.ready) return state.SkipWithError("the stand-in service did not start");
    std::vector<double> pingPongs, roundTrips;
    pingPongs.reserve(kExchanges);
    roundTrips.reserve(kExchanges);
    double time = 1.0;
    for (auto _ : state) {
        pingPongs.push_back(pingPongOnce(p));
        const double latency = roundTripOnce(p, time);
        if (latency < 0) return state.SkipWithError("the round trip failed");
        roundTrips.push_back(latency);
        time += 1.0;
    }
    const double pingPong = medianMicroseconds(pingPongs);
    const double roundTrip = medianMicroseconds(roundTrips);
    state.counters["pingpong_median_us"] = pingPong;
    state.counters["roundtrip_median_us"] = roundTrip;
    state.counters["ratio"] = roundTrip / pingPong;
}

BENCHMARK(BM_RoundTripLowPoseVersusFutexPingPong)->Iterations(kExchanges)->Unit(benchmark::kMicrosecond);

}  // namespace
