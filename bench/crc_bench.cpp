// Checksum speed: xmodem_calc_crc on whole blocks, beside the bit-by-bit definition of
// CRC-16/XMODEM. Prints GB/s per core as "bytes_per_second".
#include "xmodem.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace {

// The definition, one bit at a time: the yardstick the table-driven version is checked against.
std::uint16_t crc_bitwise(const std::uint8_t *data, std::size_t length)
{
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < length; ++i) {
        // The byte enters at the high end because the bits are consumed most significant first.
        crc = static_cast<std::uint16_t>(crc ^ (data[i] << 8));
        for (int bit = 0; bit < 8; ++bit) {
            // When the top bit is set it leaves with the shift and the polynomial is folded in:
            // 0x8000 becomes 0x10000, then 0x11021, and the cast keeps 0x1021.
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        }
    }
    return crc;
}

// The length seeds the generator, so a given length yields the same bytes on every run and timings
// stay comparable. The whole data array is filled, whatever the length.
mf::xmodem_msg random_block(std::size_t length)
{
    mf::xmodem_msg msg{};
    std::mt19937 random(length);
    for (auto &byte : msg.data) {
        byte = static_cast<std::uint8_t>(random());
    }
    msg.type =
        length == 1024 ? mf::_xmodem_msg_type::START_OF_1K_HEADER : mf::_xmodem_msg_type::START_OF_HEADER;
    msg.data_length = length;
    return msg;
}

void BM_xmodem_calc_crc(benchmark::State &state)
{
    const mf::xmodem_msg msg = random_block(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(&msg);
        // The result is consumed here; otherwise the compiler could drop the call as unused.
        benchmark::DoNotOptimize(mf::xmodem_calc_crc(&msg));
    }
    // Counts block length times iterations, from which the library derives the rate.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_xmodem_calc_crc)->Arg(1024)->Arg(128);

void BM_crc_bitwise(benchmark::State &state)
{
    const mf::xmodem_msg msg = random_block(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(&msg);
        benchmark::DoNotOptimize(crc_bitwise(msg.data, msg.data_length));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_crc_bitwise)->Arg(1024);

// A fast wrong checksum is worth nothing: compare with the definition before timing anything.
bool same_as_definition()
{
    // A character array without a terminating NUL, so sizeof is 9. 0x31C3 is the standard check
    // value for these digits.
    static const std::uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    if (mf::xmodem_calc_crc(check, sizeof check) != 0x31C3 || crc_bitwise(check, sizeof check) != 0x31C3) {
        return false;
    }
    // Every length takes a prefix of the same 1024-byte block. Zero must give the initial value 0;
    // the others sit on or next to 8, 128 and 1024.
    for (std::size_t length : {0, 1, 7, 8, 9, 127, 128, 1023, 1024}) {
        const mf::xmodem_msg msg = random_block(1024);
        if (mf::xmodem_calc_crc(msg.data, length) != crc_bitwise(msg.data, length)) {
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (!same_as_definition()) {
        std::fprintf(stderr, "xmodem_calc_crc disagrees with the bit-by-bit definition\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    // Initialize has already removed the flags it knows, so leftovers end the run.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
