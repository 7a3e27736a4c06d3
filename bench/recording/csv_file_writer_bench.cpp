// The CSV writer against what a user would write by hand: a loop of fprintf("%.17g") with an
// fflush after every row (the same bytes), an empty block posted to a serial queue (the caller's
// cost), and one snprintf of the visual-inertial row's format and values (checked once to give the
// row the writer stores).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "../support/side_by_side.h"
#include "VL/CSVFileWriter.h"
#include "VL/PoseAndOpticalInertialState.h"
#include "core/dispatch/dispatch_queue.h"
#include "sensor/inertial/pose_and_optical_inertial_state_that.h"

namespace {

std::string folder() {
    return "/tmp/vantorix-csv-bench-" + std::to_string(::getpid());
}

VL::Matrix4 pose(int k) {
    VL::Matrix4 m = VL::Matrix4::identity();
    m.atRowCol(0, 3) = 0.001f * k;
    m.atRowCol(1, 3) = 1.7f - 0.0003f * k;
    m.atRowCol(0, 1) = 0.1f;
    return m;
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// 100,000 matrix rows posted and written until finalizeWriting returns.
void BM_MatrixRows_vs_fprintf(benchmark::State& state) {
    constexpr int kRows = 100000;
    std::system(("mkdir -p " + folder()).c_str());
    const std::string ours = folder() + "/ours.csv", reference = folder() + "/reference.csv";
    const auto writeOurs = [&] {
        VL::CSVFileWriter writer;
        writer.startWritingToFile(ours.c_str());
        for (int k = 0; k < kRows; ++k) writer.writeMatrix4(pose(k), 10.0 + k / 30.0);
        writer.finalizeWriting();
    };
    const auto writeReference = [&] {
        std::FILE* file = std::fopen(reference.c_str(), "w");
        for (int k = 0; k < kRows; ++k) {
            const VL::Matrix4 m = pose(k);
            std::fprintf(file, "%.17g", 10.0 + k / 30.0);
            for (int r = 0; r < 4; ++r) {
                for (int c = 0; c < 4; ++c)
                    std::fprintf(file, ",%.17g", static_cast<double>(m.atRowCol(r, c)));
            }
            std::fputc('\n', file);
            std::fflush(file);
        }
        std::fclose(file);
    };
    writeOurs();
    writeReference();
    if (readAll(ours) != readAll(reference)) throw std::logic_error("the CSV rows differ from fprintf's");
    kv::bench::runSideBySide(state, writeOurs, writeReference);
    std::system(("rm -rf " + folder()).c_str());
}
BENCHMARK(BM_MatrixRows_vs_fprintf)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5);

// The caller's side of writeMatrix4 against posting an empty block to a serial queue.
void BM_WriteMatrix4CallerCost_vs_emptyBlock(benchmark::State& state) {
    VL::CSVFileWriter writer;  // no file: the queued rows are dropped, the caller's cost is the same
    const kv::cxx_dispatch_queue_t queue = kv::cxx_dispatch_queue_create("bench", nullptr);
    const VL::Matrix4 m = pose(1);
    kv::bench::runSideBySide(
        state, [&] { writer.writeMatrix4(m, 1.0); }, [&] { kv::cxx_dispatch_async(queue, 0, [] {}); });
    writer.finalizeWriting();
    kv::cxx_dispatch_sync(queue, [] {});
}
BENCHMARK(BM_WriteMatrix4CallerCost_vs_emptyBlock)->Repetitions(5);

void BM_VisualInertialRow_vs_snprintf(benchmark::State& state) {
    VL::CSVFileWriter writer(VL::CSVFileWriter::VisualInertialStates);
    writer.startWritingToFile("/dev/null");
    VL::PoseAndOpticalInertialState stateRecord;
    VL::PoseAndOpticalInertialState::That& s = *stateRecord.that();
    s.timestamp = 1234.5678;
    const double identity[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0.1, 0.2, 0.3};
    for (int i = 0; i < 12; ++i) s.worldFromDevice[i] = identity[i];
    for (int i = 0; i < 24; ++i) s.state[i] = 0.5 + i;
    char line[1024];
    const double* v = s.state;
    // The writer stores the translation in single precision.
    const double tx = static_cast<float>(s.worldFromDevice[9]),
                 ty = static_cast<float>(s.worldFromDevice[10]),
                 tz = static_cast<float>(s.worldFromDevice[11]);
    const auto format = [&] {
        return std::snprintf(line, sizeof line,
                             "%.16g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%."
                             "9g,%.9g,%.9g,%.9g,%.9g,"
                             "%.12g,%.12g,%.12g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g\n",
                             s.timestamp, tx, ty, tz, 1.0, 0.0, 0.0, 0.0, v[0], v[1], v[2], v[3], v[4], v[5],
                             v[9], v[10], v[11], v[12], v[13], v[14], v[6], v[7], v[8], v[21], v[18], v[19],
                             v[20], v[15], v[16], v[17], v[22], v[23]);
    };
    // Once, before timing: the row the writer stores is the formatted line.
    std::system(("mkdir -p " + folder()).c_str());
    const std::string path = folder() + "/states.csv";
    {
        VL::CSVFileWriter check(VL::CSVFileWriter::VisualInertialStates);
        check.startWritingToFile(path.c_str());
        VL::writeOpticalInertialState(check, stateRecord);
        check.finalizeWriting();
    }
    format();
    const std::string written = readAll(path), expected = line;
    std::system(("rm -rf " + folder()).c_str());
    if (written.size() < expected.size() ||
        written.compare(written.size() - expected.size(), expected.size(), expected) != 0)
        throw std::logic_error("the visual-inertial row differs from snprintf's");
    kv::bench::runSideBySide(
        state, [&] { VL::writeOpticalInertialState(writer, stateRecord); },
        [&] { benchmark::DoNotOptimize(format()); });
    writer.finalizeWriting();
}
BENCHMARK(BM_VisualInertialRow_vs_snprintf)->Repetitions(5);

}  // namespace
