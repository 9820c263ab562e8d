// Marks an engine-internal header; every header under engine/src includes it.
// Only the engine's private include path (engine/src) resolves this name: the
// engine's own sources find it, and so do the tests, benchmarks and fuzzer that
// link transcribe_internal. Anywhere else the include fails, so code outside
// the engine cannot build on its internals, however it names the header.
#pragma once
