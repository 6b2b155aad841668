// Folding text for comparing without case (host::unicode_lower), as the message protection and the
// repairs fold what members write and name: a 30-byte chat line in ASCII and the same length with an
// accented letter and an emoji, a channel name, and a 100-character line in Cyrillic (the most the
// message protection keeps of a text). Beside them, two lines of the same kind compared in place
// (host::equal_folded) as the mention score compares an author's texts: parting at their last
// characters, and equal but for case.
#include "host/text.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

const std::string kAscii = "see you all at the meeting!! 1";                         // 30 bytes
const std::string kAccentAndEmoji = "on se voit au café demain🎉";                     // 30 bytes
const std::string kChannelName = "Général-Chat";
const std::string kCyrillic =
    "Привет всем! Сегодня вечером встречаемся в голосовом канале, не забудьте взять хорошее настроение";

void fold(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        std::string folded = host::unicode_lower(text);
        benchmark::DoNotOptimize(folded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_FoldAscii30(benchmark::State& state) { fold(state, kAscii); }
void BM_FoldAccentAndEmoji30(benchmark::State& state) { fold(state, kAccentAndEmoji); }
void BM_FoldChannelName(benchmark::State& state) { fold(state, kChannelName); }
void BM_FoldCyrillic100(benchmark::State& state) { fold(state, kCyrillic); }

void compare(benchmark::State& state, const std::string& a, const std::string& b) {
    for (auto _ : state) benchmark::DoNotOptimize(host::equal_folded(a, b));
}

void BM_CompareCyrillicPartingAtTheEnd(benchmark::State& state) {
    compare(state, kCyrillic + " 1300000000000000001", kCyrillic + " 1300000000000000002");
}
void BM_CompareCyrillicEqualButForCase(benchmark::State& state) {
    compare(state, kCyrillic, host::unicode_lower(kCyrillic));
}

BENCHMARK(BM_CompareCyrillicPartingAtTheEnd);
BENCHMARK(BM_CompareCyrillicEqualButForCase);

BENCHMARK(BM_FoldAscii30);
BENCHMARK(BM_FoldAccentAndEmoji30);
BENCHMARK(BM_FoldChannelName);
BENCHMARK(BM_FoldCyrillic100);

}  // namespace

BENCHMARK_MAIN();
