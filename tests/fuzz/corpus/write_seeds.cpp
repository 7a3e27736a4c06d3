// Writes the fuzz targets' seed corpora with the formats' own writers, one folder per target:
//   fuzz_write_seeds <corpus folder>
// The seeds are committed; run this again when a format changes.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/files/byte_buffer.h"
#include "mesh/mesh_data.h"
#include "mesh/ply_file.h"
#include "sensor/codecs/disparity16_codec.h"
#include "sensor/codecs/shift11_codec.h"
#include "sensor/frames/depth_frame_data.h"
#include "sensor/frames/depth_frame_shared_memory.h"
#include "sensor/frames/depth_sensor_frame.h"
#include "sensor/frames/disparity_sensor_frame.h"
#include "sensor/frames/shift_sensor_frame.h"

namespace {

// True only if the file opened, took every byte and closed without error. fclose stands left of &&
// so that it also runs after a short write, and its result counts because buffered bytes may reach
// the disk only then.
bool writeFile(const std::string& path, const std::uint8_t* bytes, std::size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(bytes, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

// Passes the string's own length, so zero bytes inside binary content are written too.
bool writeFile(const std::string& path, const std::string& text) {
    return writeFile(path, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Two triangles over four corners, the last one raised to z = 0.5. With colours, the colour,
// normal and texture arrays get one entry per vertex, so both the bare and the full set of arrays
// end up in the seeds.
kv::MeshData smallMesh(bool colours) {
    kv::MeshData mesh;
    mesh.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0.5f}};
    mesh.faces = {{0, 1, 2}, {1, 3, 2}};
    if (colours) {
        mesh.colors = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}};
        mesh.normals = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
        mesh.uvTextureCoords = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    }
    mesh.timestamp = 12.5;
    return mesh;
}

// A depth frame of 4 x 2 pixels with a raw frame of the given kind and its images.
std::unique_ptr<kv::DepthFrameData> depthFrame(std::unique_ptr<kv::SensorFrame> raw) {
    auto data = std::make_unique<kv::DepthFrameData>();
    const VL::Intrinsics camera(4, 2, 100, 100, 2, 1, 0, 0, 0, 0, 0);
    data->metadata.depthIntrinsics = data->metadata.sensorIntrinsics = camera;
    data->metadata.depthParameters[0] = 6.5f;
    data->metadata.depthParameters[1] = 90;
    data->metadata.depthParameters[2] = 0.078f;
    data->metadata.depthFormatCode = 1;
    data->metadata.extrinsicsEntries[3].registered = 1;
    data->metadata.extrinsicsEntries[3].tx = 0.25f;
    // The metadata is complete by now, because the test pattern is made from it. The pattern must
    // be filled in before the move, which leaves raw null, and the depth image is computed after
    // it, once the frame owns its raw data. A null raw gives a frame with metadata but no images.
    if (raw) {
        raw->fillTestPattern(data->metadata);
        data->rawFrame = std::move(raw);
        data->computeDepthImage(0);
        data->hasDepthImage = data->hasRawValueImage = true;
    }
    return data;
}

}  // namespace

// Exits with 2 on wrong usage, 1 if a seed failed and 0 if all were written.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    const std::string root = argv[1];
    // Each step below has the form ok = step && ok, with the step on the left. It therefore runs
    // even after an earlier failure, and one bad seed does not keep the others from being written.
    bool ok = true;
    for (const char* target : {"mesh_serialization_fuzz", "ply_file_fuzz", "obj_reader_fuzz",
                               "depth_frame_records_fuzz", "depth_codecs_fuzz"}) {
        // The error is not looked at here: a folder that could not be made shows up when the files
        // in it fail to open.
        std::error_code error;
        std::filesystem::create_directories(root + "/" + target, error);
    }

    // Meshes: the tagged records, PLY as written, OBJ text as the reader's tests spell it.
    for (int colours = 0; colours < 2; ++colours) {
        kv::ByteBuffer records;
        ok = smallMesh(colours != 0).serialize(records) && ok;
        ok = writeFile(root + "/mesh_serialization_fuzz/mesh" + std::to_string(colours), records.data,
                       records.size) &&
             ok;
        ok = kv::writePlyAscii(smallMesh(colours != 0),
                               root + "/ply_file_fuzz/mesh" + std::to_string(colours) + ".ply") &&
             ok;
    }
    // The body after the header is 36 zero bytes, three vertices of three 4-byte floats, then 13
    // bytes for the face: a count of 3 and the indices 0, 1 and 2 as little-endian ints. The
    // explicit 13 is needed because a string built from the bare literal would end at its first
    // zero byte.
    ok = writeFile(root + "/ply_file_fuzz/binary.ply",
                   std::string("ply\nformat binary_little_endian 1.0\nelement vertex 3\nproperty float x\n"
                               "property float y\nproperty float z\nelement face 1\n"
                               "property list uchar int vertex_indices\nend_header\n") +
                       std::string(36, '\0') + std::string("\x03\0\0\0\0\x01\0\0\0\x02\0\0\0", 13)) &&
         ok;
    // Corners are written as position/texture/normal. The four positions each have their own
    // texture coordinate, and all corners share the one normal.
    ok = writeFile(root + "/obj_reader_fuzz/quad.obj",
                   "# two triangles\nv 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0.5\nvt 0 0\nvt 1 0\nvt 0 1\nvt 1 1\n"
                   "vn 0 0 1\nf 1/1/1 2/2/1 3/3/1\nf 2/2/1 4/4/1 3/3/1\n") &&
         ok;
    // Negative indices count back from the latest vertex, so with three vertices -3 -2 -1 means 1
    // 2 3. The second face has four corners and names vertex 1 twice.
    ok = writeFile(root + "/obj_reader_fuzz/negative.obj",
                   "v 0 0 0\nv 1 0 0\nv 0 1 0\nf -3 -2 -1\nf 1 2 3 1\n") &&
         ok;

    // Depth frames: the tagged record and the shared-memory layout, for each raw frame kind.
    std::unique_ptr<kv::SensorFrame> raws[] = {nullptr, std::make_unique<kv::DepthSensorFrame>(),
                                               std::make_unique<kv::ShiftSensorFrame>(),
                                               std::make_unique<kv::DisparitySensorFrame>()};
    // Kind 0 is the frame without raw data. Each entry of raws is moved out once, so the array
    // holds nothing usable after the loop.
    for (int kind = 0; kind < 4; ++kind) {
        std::unique_ptr<kv::DepthFrameData> data = depthFrame(std::move(raws[kind]));
        kv::ByteBuffer record;
        ok = data->serialize(record) && ok;
        ok = writeFile(root + "/depth_frame_records_fuzz/record" + std::to_string(kind), record.data,
                       record.size) &&
             ok;
        // The first call, with no buffer, returns the size the layout needs. The second call fills
        // a buffer of exactly that size, so the two must see the same unchanged frame.
        std::vector<std::uint8_t> layout(kv::writeDepthFrameToSharedMemory(*data, nullptr, 0));
        kv::writeDepthFrameToSharedMemory(*data, layout.data(), layout.size());
        ok = writeFile(root + "/depth_frame_records_fuzz/shared" + std::to_string(kind), layout.data(),
                       layout.size()) &&
             ok;
    }

    // Depth codecs: two bytes of sample count, then a coded stream of that many samples.
    const std::vector<std::uint16_t> samples = {0, 1, 2, 2047, 1024, 1024, 1024, 7, 0, 0, 0, 300, 301, 299};
    // The buffer starts at the capacity for this many samples and is then cut to the length the
    // encoder returns, so no unused tail gets into the seed. The samples stay within 11 bits, 0 to
    // 2047.
    std::vector<std::uint8_t> shift(kv::shift11EncodedCapacity(samples.size()));
    shift.resize(kv::encodeShift11(samples.data(), samples.size(), shift.data(), shift.size()));
    kv::ByteBuffer disparity;
    // These samples span the full 16 bits and mix large jumps, steps of one and a repeat.
    const std::vector<std::uint16_t> wide = {0, 65535, 256, 257, 258, 40000, 40000, 40001, 12, 0};
    kv::encodeDisparity16(wide.data(), wide.size(), disparity);
    // The fuzz target reads the count high byte first, so the 14 shift samples begin with 00 0E
    // and the 10 disparity samples with 00 0A. Two bytes hold counts up to 65535.
    const auto counted = [](std::size_t count, const std::uint8_t* bytes, std::size_t size) {
        std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(count >> 8),
                                         static_cast<std::uint8_t>(count)};
        out.insert(out.end(), bytes, bytes + size);
        return out;
    };
    const std::vector<std::uint8_t> shiftSeed = counted(samples.size(), shift.data(), shift.size());
    const std::vector<std::uint8_t> disparitySeed = counted(wide.size(), disparity.data, disparity.size);
    ok = writeFile(root + "/depth_codecs_fuzz/shift11", shiftSeed.data(), shiftSeed.size()) && ok;
    ok = writeFile(root + "/depth_codecs_fuzz/disparity16", disparitySeed.data(), disparitySeed.size()) && ok;

    if (!ok) std::fprintf(stderr, "could not write every seed under %s\n", root.c_str());
    return ok ? 0 : 1;
}
