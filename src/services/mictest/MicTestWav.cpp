/*
 * Writes 32-bit float WAV files. Both public functions reduce their input to a block of bytes and
 * pass it to one writer, which builds the header, writes both parts and removes the file if a step
 * fails. Sample values are neither converted nor checked.
 */
#include "services/mictest/MicTestWav.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace kavo::mictest {

namespace {

// Least significant byte first, as RIFF requires, whatever the machine's own order: 0x01020304 is
// stored as 04 03 02 01.
void put32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void put16(unsigned char* p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

bool writeWav(const std::string& wavPath, const char* data, uint32_t bytes, int sampleRate, uint16_t channels) {
    unsigned char h[44];
    std::memcpy(h, "RIFF", 4);
    // The RIFF size does not count its own first 8 bytes: 44 - 8 = 36, plus the data.
    put32(h + 4, bytes + 36);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, 3);  // IEEE float
    put16(h + 22, channels);
    put32(h + 24, uint32_t(sampleRate));
    // Bytes per second: 48000 Hz in stereo gives 48000 * 2 * 4 = 384000.
    put32(h + 28, uint32_t(sampleRate) * channels * 4u);
    put16(h + 32, uint16_t(channels * 4u));
    put16(h + 34, 32);
    std::memcpy(h + 36, "data", 4);
    put32(h + 40, bytes);
    std::FILE* f = std::fopen(wavPath.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(h, 1, sizeof h, f) == sizeof h;
    ok = ok && (bytes == 0 || std::fwrite(data, 1, bytes, f) == bytes);
    // The call stands before "&& ok" so that flush and close run even after a failed write; a full
    // disk may show only here.
    ok = std::fflush(f) == 0 && ok;
    ok = std::fclose(f) == 0 && ok;
    // No short file left for the page to play (a device node in its place is left alone).
    std::error_code ec;
    if (!ok && std::filesystem::is_regular_file(wavPath, ec)) std::filesystem::remove(wavPath, ec);
    return ok;
}

}  // namespace

bool writeWavFromRawF32(const std::string& rawPath, const std::string& wavPath, int sampleRate, uint16_t channels) {
    std::ifstream in(rawPath, std::ios::binary);
    if (!in) return false;
    const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return false;
    return writeWav(wavPath, raw.data(), uint32_t(raw.size()), sampleRate, channels);
}

bool writeWavF32(const std::string& wavPath, const std::vector<float>& samples, int sampleRate, uint16_t channels) {
    return writeWav(wavPath, reinterpret_cast<const char*>(samples.data()), uint32_t(samples.size() * 4), sampleRate,
                    channels);
}

}  // namespace kavo::mictest
