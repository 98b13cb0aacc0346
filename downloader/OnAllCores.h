#pragma once

#include <QtGlobal>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace kalvuna {

// Calls work(i) for every i of [0, count), on every core at once (up to 8 threads); each thread
// takes the next i, so that a few large files do not leave the other cores idle.
template <typename Work>
void OnAllCores(qsizetype count, const Work &work)
{
    const qsizetype threads = std::clamp<qsizetype>(std::thread::hardware_concurrency(), 1, 8);
    std::atomic<qsizetype> next{0};
    const auto take = [&] {
        for (qsizetype i; (i = next.fetch_add(1)) < count;)
            work(i);
    };
    std::vector<std::thread> helpers;
    for (qsizetype t = 1; t < std::min(threads, count); ++t)
        helpers.emplace_back(take);
    take();
    for (std::thread &helper : helpers)
        helper.join();
}

} // namespace kalvuna
