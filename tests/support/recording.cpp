/*
 * Turns a recording file into a Recording in memory. The whole file is unpacked first, through
 * liblzma or by reading an already unpacked copy, and a cursor then walks the bytes strictly
 * forward, so the order of reads in the loader is the file layout. Open, format and truncation
 * failures leave as std::runtime_error. The bitwise comparison of doubles at the end is
 * independent of loading.
 */
#include "recording.h"

#ifndef QM47_RECORDINGS_UNPACKED_DIR
#include <lzma.h>
#endif

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace qm47test {

namespace {

std::vector<uint8_t> readFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot open recording " + path);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

#ifdef QM47_RECORDINGS_UNPACKED_DIR
// Builds without liblzma (Windows) read the copy the build unpacked: same name without ".xz".
std::vector<uint8_t> decompressXz(const std::string& path)
{
    // Without a separator find_last_of gives npos, and npos + 1 wraps to 0, which keeps the whole
    // name.
    std::string name = path.substr(path.find_last_of("/\\") + 1);
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".xz") == 0) name.resize(name.size() - 3);
    return readFile(std::string(QM47_RECORDINGS_UNPACKED_DIR) + "/" + name);
}
#else
std::vector<uint8_t> decompressXz(const std::string& path)
{
    std::vector<uint8_t> packed = readFile(path);

    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_stream_decoder(&strm, UINT64_MAX, 0) != LZMA_OK) throw std::runtime_error("lzma init failed");
    std::vector<uint8_t> out;
    uint8_t buffer[1 << 16];
    strm.next_in = packed.data();
    strm.avail_in = packed.size();
    lzma_ret ret = LZMA_OK;
    // All input is supplied up front, hence LZMA_FINISH; a truncated stream ends the loop with an
    // error code instead of LZMA_STREAM_END.
    while (ret == LZMA_OK) {
        strm.next_out = buffer;
        strm.avail_out = sizeof buffer;
        ret = lzma_code(&strm, LZMA_FINISH);
        // avail_out is what remains unused, so only the bytes written in this round are appended.
        out.insert(out.end(), buffer, buffer + (sizeof buffer - strm.avail_out));
    }
    lzma_end(&strm);
    if (ret != LZMA_STREAM_END) throw std::runtime_error("corrupt xz stream in " + path);
    return out;
}
#endif

// Keeps a reference to the bytes, so the vector must outlive the cursor. Values are copied in host
// byte order.
class Cursor {
public:
    Cursor(const std::vector<uint8_t>& data, const std::string& path) : data_(data), path_(path) {}
    void read(void* dst, size_t n)
    {
        if (pos_ + n > data_.size()) throw std::runtime_error("truncated recording " + path_);
        std::memcpy(dst, data_.data() + pos_, n);
        pos_ += n;
    }
    double f64()
    {
        double v;
        read(&v, sizeof v);
        return v;
    }
    uint32_t u32()
    {
        uint32_t v;
        read(&v, sizeof v);
        return v;
    }
    std::vector<double> f64s(size_t n)
    {
        std::vector<double> v(n);
        read(v.data(), n * sizeof(double));
        return v;
    }

private:
    const std::vector<uint8_t>& data_;
    std::string path_;
    size_t pos_ = 0;
};

} // namespace

Recording loadRecording(const std::string& path)
{
    const std::vector<uint8_t> data = decompressXz(path);
    Cursor c(data, path);
    char magic[8];
    c.read(magic, sizeof magic);
    if (std::memcmp(magic, "QM47REC1", 8) != 0) throw std::runtime_error("not a recording: " + path);
    const uint32_t calls = c.u32();
    const uint32_t inputs = c.u32();
    const uint32_t outputs = c.u32();
    c.u32(); // reserved
    if (inputs != 51 || outputs != 40) throw std::runtime_error("unexpected array sizes in " + path);

    Recording rec;
    rec.startTime = c.f64();
    rec.initInputs = c.f64s(inputs);
    rec.initOutputs = c.f64s(outputs);
    rec.parameterBlock.resize(100);
    c.read(rec.parameterBlock.data(), 100);
    // The 100-byte block ends at offset 860; these 4 bytes bring the call records to 864, a
    // multiple of 8.
    uint8_t pad[4];
    c.read(pad, 4);
    rec.calls.resize(calls);
    // Each record is 1 + 51 + 1 + 40 = 93 doubles, 744 bytes.
    for (RecordedCall& call : rec.calls) {
        call.time = c.f64();
        call.inputs = c.f64s(inputs);
        call.stepped = c.f64() == 1.0;
        call.outputs = c.f64s(outputs);
    }
    return rec;
}

bool sameDouble(double a, double b)
{
    // Tested first because NaNs can differ in sign or payload bits.
    if (std::isnan(a) && std::isnan(b)) return true;
    return std::memcmp(&a, &b, sizeof a) == 0;
}

} // namespace qm47test
