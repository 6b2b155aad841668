// Live heap bytes of the whole process, counted by the binary's own operator new and delete
// (linked in from live_heap.cpp), so a probe can say what a structure keeps: the reading after
// building it less the reading before.
#pragma once

namespace bench_support {

// Bytes currently allocated through operator new, as malloc_usable_size reports each block.
long long live_heap_bytes() noexcept;

}  // namespace bench_support
