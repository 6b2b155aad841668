// Error answers as the REST client reads them (RestClient::raise_for, retry_after_of): any status
// and any body, deep and wide ones included. The input is
//   [status: 2 bytes, big-endian][repeat: 2 bytes][length: 1 byte][head][length][A][length][B][core]
// and the body is the head, A repeated, the core, then B repeated: `{"a":` and `}` nest the core
// tens of thousands of levels deep, `"k":{"_errors":[]},` widens an object, from inputs of a few
// bytes. Checked, besides the sanitizers: raise_for throws only HTTPException (never for a 2xx),
// with a bounded text; retry_after_of reads a wait within [0, an hour].
#include "host/clock.hpp"
#include "host/errors.hpp"
#include "host/rest_client.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

constexpr std::size_t kMaxRepeat = 60000;
// Bodies up to this size: deep enough (a 5-byte level repeated 60,000 times) and quick to run.
constexpr std::size_t kMaxBody = 1u << 20;

[[noreturn]] void fail(const char* what, double value = 0) {
    std::fprintf(stderr, "rest_errors: %s (%.17g)\n", what, value);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto byte = [&]() -> unsigned {
        if (in.empty()) return 0;
        const auto b = static_cast<unsigned char>(in.front());
        in.remove_prefix(1);
        return b;
    };
    auto text = [&]() {
        const std::size_t n = std::min<std::size_t>(byte(), in.size());
        std::string out(in.substr(0, n));
        in.remove_prefix(n);
        return out;
    };
    host::RestResponse r;
    r.status = static_cast<int>((byte() << 8) | byte()) % 1000;
    std::size_t repeat = ((byte() << 8) | byte()) % (kMaxRepeat + 1);
    const std::string head = text(), before = text(), after = text();
    if (!before.empty() || !after.empty()) repeat = std::min(repeat, kMaxBody / (before.size() + after.size()));
    r.body.reserve(head.size() + (before.size() + after.size()) * repeat + in.size());
    r.body += head;
    for (std::size_t i = 0; i < repeat; ++i) r.body += before;
    r.body += in;
    for (std::size_t i = 0; i < repeat; ++i) r.body += after;
    if (r.status == 429) r.headers["Retry-After"] = std::string(in.substr(0, 8));

    try {
        host::RestClient::raise_for(r);
        if (r.status < 200 || r.status >= 300) fail("raise_for let an error status through", r.status);
    } catch (const host::HTTPException& e) {
        if (r.status >= 200 && r.status < 300) fail("raise_for threw for a 2xx", r.status);
        // The message, and at most the errors' share of lines beside it.
        if (std::string_view(e.what()).size() > r.body.size() + 32 * 1024) fail("an error text beyond its bound");
    } catch (...) {
        fail("raise_for threw something other than HTTPException", r.status);
    }
    if (auto wait = host::RestClient::retry_after_of(r))
        if (!(*wait >= 0 && *wait <= host::kLongestNamedWait.count())) fail("retry_after_of read an unbounded wait", *wait);
    return 0;
}
