// The updater's check of the image before the tty is opened: md5_to_end over an image in memory
// (a memfd: what a cached image costs, without the medium), 64 KiB at a time as the updater reads
// it. Prints MB/s as "bytes_per_second" (per core, from CPU time; wall time beside it).
#include "fd.h"
#include "package.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <random>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

// A memfd holding `size` bytes that look random, positioned at 0.
mf::Fd image_in_memory(std::size_t size)
{
    mf::Fd fd(::memfd_create("md5-bench-image", MFD_CLOEXEC));
    std::mt19937 random(static_cast<unsigned>(size));
    std::vector<char> chunk(1 << 20);
    for (std::size_t written = 0; fd && written < size;) {
        for (char &byte : chunk) {
            byte = static_cast<char>(random());
        }
        const std::size_t count = std::min(chunk.size(), size - written);
        if (::write(fd.get(), chunk.data(), count) != static_cast<ssize_t>(count)) {
            fd.reset();
        }
        written += count;
    }
    if (fd && ::lseek(fd.get(), 0, SEEK_SET) != 0) {
        fd.reset();
    }
    return fd;
}

void BM_md5_to_end(benchmark::State &state)
{
    const auto size = static_cast<std::size_t>(state.range(0));
    const mf::Fd image = image_in_memory(size);
    if (!image) {
        state.SkipWithError("no memfd for the image");
        return;
    }
    int error = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(mf::md5_to_end(image.get(), error));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_md5_to_end)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

// A fast wrong digest is worth nothing: known digests (RFC 1321) first, and the position put back.
bool digests_are_right()
{
    const struct {
        const char *text;
        const char *md5;
    } known[] = {{"", "d41d8cd98f00b204e9800998ecf8427e"},
                 {"abc", "900150983cd24fb0d6963f7d28e17f72"},
                 {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"}};
    for (const auto &k : known) {
        mf::Fd fd(::memfd_create("md5-bench-check", MFD_CLOEXEC));
        const std::string text = k.text;
        if (!fd || ::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
            ::lseek(fd.get(), 0, SEEK_SET) != 0) {
            return false;
        }
        int error = 0;
        if (mf::md5_to_end(fd.get(), error) != k.md5 || ::lseek(fd.get(), 0, SEEK_CUR) != 0) {
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (!digests_are_right()) {
        std::fprintf(stderr, "md5_to_end disagrees with the known digests\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
