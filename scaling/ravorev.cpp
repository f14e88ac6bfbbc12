/*
 * Turns interleaved 16-bit samples into floats with a slope and an offset per channel. The scales
 * travel as a little-endian blob: saveScalesToString writes it, and restoreScalesFromString checks
 * it and stores it as a set under a manager from createScalerManager. The set's number and channel
 * count then go to scaleAndSetBufferAttributes for each buffer, until deleteScalerManager drops
 * the manager with all its sets. Every manager lives in one shared table, and 0 reports failure
 * throughout.
 */
#include "scaling/ravorev.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <new>
#include <vector>

namespace {

constexpr uint32_t kMagic = 0x43535652;
constexpr uint32_t kVersion = 1;
// Magic, version and channel count, four bytes each.
constexpr int64_t kHeaderSize = 12;
// A slope and an offset, eight bytes each.
constexpr int64_t kChannelSize = 16;

struct ChannelScale {
    double slope;
    double offset;
};

using ScaleSet = std::vector<ChannelScale>;

struct Manager {
    // Sets are only appended, so a set's number holds as long as its manager does.
    std::vector<ScaleSet> sets;
};

struct ManagerTable {
    std::map<uint32_t, Manager> managers;
    uint32_t next = 1;
};

// Built on first use so that no start-up order matters; the callers' lock
// serialises every access.
ManagerTable& Table()
{
    static ManagerTable table;
    return table;
}

// The pointer stays good until that manager is erased, since a map does not move its entries when
// others come or go.
Manager* FindManager(uint32_t handle)
{
    auto& managers = Table().managers;
    auto it = managers.find(handle);
    return it == managers.end() ? nullptr : &it->second;
}

uint32_t ReadU32(const unsigned char* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void WriteU32(unsigned char* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

double ReadF64(const unsigned char* p)
{
    uint64_t bits = 0;
    for (int i = 7; i >= 0; --i)
        bits = bits << 8 | p[i];
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

void WriteF64(unsigned char* p, double v)
{
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<unsigned char>(bits >> (8 * i));
}

// Works in 64 bits so that a huge channel count cannot wrap; 2 channels take 12 + 16 * 2 = 44
// bytes.
int64_t BlobSize(int64_t channels)
{
    return kHeaderSize + kChannelSize * channels;
}

// Empty when the blob is damaged in any way the layout can detect.
ScaleSet ParseBlob(const unsigned char* blob, int32_t length)
{
    if (!blob || length < kHeaderSize)
        return {};
    if (ReadU32(blob) != kMagic || ReadU32(blob + 4) != kVersion)
        return {};
    uint32_t channels = ReadU32(blob + 8);
    // The exact length match also bounds the allocation below by the bytes really given.
    if (channels == 0 || BlobSize(channels) != length)
        return {};
    ScaleSet set(channels);
    for (uint32_t i = 0; i < channels; ++i) {
        const unsigned char* p = blob + kHeaderSize + kChannelSize * i;
        set[i] = {ReadF64(p), ReadF64(p + 8)};
        if (!std::isfinite(set[i].slope) || !std::isfinite(set[i].offset))
            return {};
    }
    return set;
}

} // namespace

extern "C" {

uint32_t createScalerManager()
{
    try {
        ManagerTable& table = Table();
        // Skip 0 and, once the counter has wrapped, handles still in use.
        while (table.next == 0 || table.managers.count(table.next))
            ++table.next;
        uint32_t handle = table.next++;
        table.managers.emplace(handle, Manager{});
        return handle;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

uint32_t restoreScalesFromString(uint32_t manager, const unsigned char* blob, int32_t length, uint32_t* value)
{
    if (value)
        *value = 0;
    try {
        Manager* m = FindManager(manager);
        if (!m)
            return 0;
        ScaleSet set = ParseBlob(blob, length);
        if (set.empty())
            return 0;
        uint32_t channels = static_cast<uint32_t>(set.size());
        m->sets.push_back(std::move(set));
        if (value)
            *value = channels;
        // The new size is the 1-based number of the set just added, which leaves 0 free for
        // failure.
        return static_cast<uint32_t>(m->sets.size());
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

int32_t scaleAndSetBufferAttributes(uint32_t manager, uint32_t scales, uint32_t value, int32_t scans,
                                    const void* raw, float* scaled)
{
    Manager* m = FindManager(manager);
    if (!m || scales == 0 || scales > m->sets.size() || scans <= 0 || !raw || !scaled)
        return 0;
    const ScaleSet& set = m->sets[scales - 1];
    // The caller's channel count must agree with the set, as it decides how much is read and
    // written: scans * channels samples.
    if (value != set.size())
        return 0;
    const unsigned char* in = static_cast<const unsigned char*>(raw);
    for (int32_t s = 0; s < scans; ++s) {
        for (const ChannelScale& c : set) {
            // Bytes FE FF join to 0xFFFE, which is -2 as a signed sample; slope 0.5 and offset 1
            // turn it into 0.
            int16_t sample = static_cast<int16_t>(uint16_t(in[0] | in[1] << 8));
            *scaled++ = static_cast<float>(sample * c.slope + c.offset);
            in += 2;
        }
    }
    return scans;
}

uint32_t deleteScalerManager(uint32_t manager)
{
    return Table().managers.erase(manager) ? 1 : 0;
}

int32_t saveScalesToString(int32_t channels, const double* slopes, const double* offsets, unsigned char* out,
                           int32_t capacity)
{
    if (channels < 1 || !slopes || !offsets || BlobSize(channels) > std::numeric_limits<int32_t>::max())
        return 0;
    for (int32_t i = 0; i < channels; ++i)
        if (!std::isfinite(slopes[i]) || !std::isfinite(offsets[i]))
            return 0;
    int32_t size = static_cast<int32_t>(BlobSize(channels));
    // With no buffer, or one too small, nothing is written and the size needed is returned, so a
    // caller can ask first with a null out.
    if (!out || capacity < size)
        return size;
    WriteU32(out, kMagic);
    WriteU32(out + 4, kVersion);
    WriteU32(out + 8, static_cast<uint32_t>(channels));
    for (int32_t i = 0; i < channels; ++i) {
        unsigned char* p = out + kHeaderSize + kChannelSize * i;
        WriteF64(p, slopes[i]);
        WriteF64(p + 8, offsets[i]);
    }
    return size;
}
}
