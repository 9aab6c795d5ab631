#pragma once
// The encoder's worker threads: one pool per process, whose idle workers sleep (they never spin, so
// they leave the cores to other work between steps).
#include <cstddef>
#include <functional>

namespace tavrin::embeddings::parallel {

// Runs job(0) ... job(count - 1) on the pool's workers and the calling thread, and returns when
// all have finished; the first exception a job throws is rethrown here after the others finish.
// Several threads may call it at once. count <= 1 runs on the calling thread alone.
void run(std::size_t count, const std::function<void(std::size_t)>& job);

// Threads that run() uses, the caller included. Default: the machine's hardware threads.
std::size_t threads();
// Sets the thread count for runs that start afterwards (at least 1).
void set_threads(std::size_t count);

}  // namespace tavrin::embeddings::parallel
