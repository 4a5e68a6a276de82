/*
 * Converts WAV files to interleaved floats and streams floats out as 32-bit float WAV. Reading
 * loads the whole file, walks its chunks to find the format and the samples, and converts only
 * after both are known. Writing puts down a header with zero sizes, appends samples while counting
 * their bytes, and fills in the sizes on close. The reader takes a zero data size as "up to the
 * end of the file", so it can read a recording that is still open.
 */
#include "apo/host/WavFile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace kavo::host {

namespace {

// The top byte is widened to unsigned first: shifted as an int, a value of 0x80 or more would
// reach the sign bit.
std::uint32_t le32(const std::uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24); }
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

bool fail(std::string* error, const char* message) {
    if (error) *error = message;
    return false;
}

void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// 12 bytes of RIFF/WAVE, 8 + 18 of fmt and 8 of the data chunk's head; the data size is thus the
// last four bytes, at offset 42.
constexpr long kHeaderBytes = 46;

void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

}  // namespace

bool readWav(const std::filesystem::path& path, WavAudio& out, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(error, "cannot open the file");
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
        return fail(error, "not a RIFF/WAVE file");
    std::uint16_t tag = 0, channels = 0, bits = 0;
    std::uint32_t rate = 0;
    const std::uint8_t* data = nullptr;
    std::size_t dataSize = 0;
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const std::uint32_t size = le32(&bytes[at + 4]);
        const std::uint8_t* body = &bytes[at + 8];
        // A chunk that claims more than the file holds is cut to what is there, so a truncated
        // recording still gives its samples.
        const std::size_t available = std::min<std::size_t>(size, bytes.size() - at - 8);
        if (std::memcmp(&bytes[at], "fmt ", 4) == 0 && available >= 16) {
            tag = le16(body);
            channels = le16(body + 2);
            rate = le32(body + 4);
            bits = le16(body + 14);
            // In an extensible fmt chunk the sub-format follows 16 basic bytes, the extension size
            // (2), the valid bits (2) and the channel mask (4), hence offset 24.
            if (tag == 0xFFFE && available >= 26) tag = le16(body + 24);  // the sub-format's first bytes
        } else if (std::memcmp(&bytes[at], "data", 4) == 0) {
            data = body;
            // The writer completes the sizes when it closes the file.
            dataSize = size == 0 ? bytes.size() - at - 8 : available;
            if (size == 0) break;
        }
        at += 8 + size + (size & 1);
    }
    if (!data || channels == 0 || rate == 0) return fail(error, "missing fmt or data chunk");
    const bool isFloat = tag == 3 && bits == 32;
    const bool isPcm = tag == 1 && (bits == 16 || bits == 24 || bits == 32);
    if (!isFloat && !isPcm) return fail(error, "unsupported sample format (16/24/32-bit PCM or 32-bit float)");
    const std::size_t width = bits / 8;
    // Whole frames only: 10 bytes of 16-bit stereo are 5 samples, 2 frames, so 4 samples are kept.
    // The format check above has ruled out a zero width.
    const std::size_t count = dataSize / width / channels * channels;
    out.rate = rate;
    out.channels = channels;
    out.samples.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* p = data + i * width;
        if (isFloat) {
            std::uint32_t u = le32(p);
            std::memcpy(&out.samples[i], &u, 4);
        } else if (bits == 16) {
            out.samples[i] = static_cast<std::int16_t>(le16(p)) / 32768.0f;
        } else if (bits == 24) {
            // The three bytes go into the upper 24 bits so that the shift back by 8 carries the
            // sign: FF FF FF becomes 0xFFFFFF00, then -1.
            const std::int32_t v = static_cast<std::int32_t>((p[0] << 8) | (p[1] << 16) | (std::uint32_t(p[2]) << 24)) >> 8;
            out.samples[i] = v / 8388608.0f;
        } else {
            // Divided as a double, which holds every 32-bit integer exactly, so rounding happens
            // once, in the cast to float.
            out.samples[i] = static_cast<float>(static_cast<std::int32_t>(le32(p)) / 2147483648.0);
        }
    }
    return true;
}

bool WavWriter::open(const std::filesystem::path& path, std::uint32_t rate, std::uint32_t channels) {
    // Completes a recording that is still open before its handle is replaced.
    close();
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) return false;
    channels_ = channels;
    dataBytes_ = 0;
    // A float format's fmt chunk carries the (empty) extension size: 18 bytes.
    std::uint8_t header[kHeaderBytes] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
    put32(header + 16, 18);
    put16(header + 20, 3);  // IEEE float
    put16(header + 22, static_cast<std::uint16_t>(channels));
    put32(header + 24, rate);
    // Bytes per second, then bytes per frame below: 48000 Hz stereo gives 384000 and 8.
    put32(header + 28, rate * channels * 4);
    put16(header + 32, static_cast<std::uint16_t>(channels * 4));
    put16(header + 34, 32);
    put16(header + 36, 0);
    std::memcpy(header + 38, "data", 4);
    return std::fwrite(header, 1, sizeof header, file_) == sizeof header;
}

bool WavWriter::write(const float* samples, std::size_t frames) {
    if (!file_) return false;
    const std::size_t n = frames * channels_;
    dataBytes_ += n * 4;
    return std::fwrite(samples, 4, n, file_) == n;  // little-endian host
}

bool WavWriter::flush() { return file_ && std::fflush(file_) == 0; }

// Returns true when nothing is open, so the destructor can follow an explicit close. A failed step
// clears ok but does not stop the rest, so the handle is released in each case.
bool WavWriter::close() {
    if (!file_) return true;
    // The RIFF sizes are 32-bit: a longer recording keeps its samples under the largest size.
    const std::uint64_t data = std::min<std::uint64_t>(dataBytes_, 0xFFFFFFFFu - kHeaderBytes);
    std::uint8_t size[4];
    bool ok = true;
    // The RIFF size leaves out its own 8-byte head: 1000 stereo frames are 8000 data bytes, so
    // 8038 here and 8000 in the data chunk.
    put32(size, static_cast<std::uint32_t>(kHeaderBytes - 8 + data));
    ok &= std::fseek(file_, 4, SEEK_SET) == 0 && std::fwrite(size, 1, 4, file_) == 4;
    put32(size, static_cast<std::uint32_t>(data));
    ok &= std::fseek(file_, kHeaderBytes - 4, SEEK_SET) == 0 && std::fwrite(size, 1, 4, file_) == 4;
    ok &= std::fclose(file_) == 0;
    file_ = nullptr;
    return ok;
}

}  // namespace kavo::host
