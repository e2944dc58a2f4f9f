#pragma once

// Thread-pool helpers compiled into the plug-ins: split an index range into
// per-worker ranges, run them as tasks on the host's global work-stealing pool
// and wait for them while helping with the queued work.

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "zelmar/Exception.h"
#include "zelmar/Log.h"
#include "zelmar/thread/GlobalStealThreadPool.h"

namespace zel {

/// [first, second) with hardware_threads standing in for
/// std::thread::hardware_concurrency(), so that the fall-back for n = 0 can be
/// checked against any machine.
inline std::vector<std::pair<size_t, size_t>> parallelIndexRangeFor(size_t start, size_t end, size_t n,
                                                                  size_t hardware_threads) {
    std::vector<std::pair<size_t, size_t>> ranges;
    if (start >= end) {
        return ranges;
    }
    if (n == 0 && hardware_threads >= 2) {
        n = hardware_threads;
    }
    // Covers n = 0 on a machine that reports one or no hardware thread: no division by zero below.
    if (n < 2) {
        ranges.emplace_back(start, end);
        return ranges;
    }
    const size_t size = end - start;
    const size_t step = size / n;
    if (size >= n) {
        ranges.reserve(n + size % n);
        for (size_t k = 0; k < n; ++k) {
            ranges.emplace_back(start + k * step, start + (k + 1) * step);
        }
    } else {
        ranges.reserve(size);
    }
    for (size_t i = start + n * step; i < end; ++i) {
        ranges.emplace_back(i, i + 1);
    }
    return ranges;
}

/// The ranges that cover [start, end) for n workers (n = 0: the hardware threads).
inline std::vector<std::pair<size_t, size_t>> parallelIndexRange(size_t start, size_t end, size_t n) {
    return parallelIndexRangeFor(start, end, n, std::thread::hardware_concurrency());
}

/// The first future that is not ready, or null when all are.
template <typename Futures>
typename Futures::value_type* first_pending_future(Futures& futures) {
    for (auto& future : futures) {
        if (!future.valid()) {
            throw std::future_error(std::future_errc::no_state);
        }
        if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            return &future;
        }
    }
    return nullptr;
}

/// Returns when every future is ready, or early once the pool is done. While
/// one is not ready, the calling thread runs queued tasks itself, so a worker
/// waiting inside a task never blocks the work it waits for.
template <typename Futures>
void wait_for_all_non_blocking(GlobalStealThreadPool* tg, Futures& futures) {
    ZEL_ASSERT(tg);
    // A worker that starts to wait wakes as many sleepers as there are queued tasks.
    if (GlobalStealThreadPool::local_work_queue() &&
        GlobalStealThreadPool::thread_id() == std::this_thread::get_id() && !tg->m_done) {
        const int idle = tg->m_idle_num;
        if (idle > 0) {
            size_t queued = tg->m_master_work_queue.size();
            for (const auto& queue : tg->m_queues) {
                queued += queue->size();
            }
            if (queued != 0) {
                if (queued < static_cast<size_t>(idle)) {
                    for (size_t k = 0; k < queued; ++k) {
                        tg->m_cv.notify_one();
                    }
                } else {
                    tg->m_cv.notify_all();
                }
            }
        }
    }

    constexpr std::chrono::microseconds max_backoff(1000);
    std::chrono::microseconds backoff(1);
    int yields = 0;
    for (;;) {
        if (tg->m_done) {
            return;
        }
        auto* pending = first_pending_future(futures);
        if (!pending) {
            return;
        }
        if (tg->run_available_task_once()) {
            backoff = std::chrono::microseconds(1);
            yields = 0;
            continue;
        }
        if (tg->m_done) {
            return;
        }
        if (yields <= 7) {
            ::sched_yield();
            ++yields;
        } else {
            // Blocks on the task still running rather than sleeping: the wait ends the moment it
            // is done, and the backoff only bounds how long new queued work may wait for help.
            pending->wait_for(backoff);
            backoff = std::min(backoff * 2, max_backoff);
        }
    }
}

/// Runs body(first, last) for every range as one pool task each and returns the
/// tasks' results in range order (nothing for T = void). Returns or throws only
/// once no task of this call runs any more, since the tasks use the caller's
/// frame: the first stored exception in range order, or the submission's refusal.
///
/// Each range is taken exactly once, by its task or by the caller: when the pool
/// stops while the caller waits, ranges still queued would never run and their
/// futures would never be ready, so the caller runs them itself. When a
/// submission is refused, the ranges already queued are taken back unrun.
template <typename T, typename Body>
std::conditional_t<std::is_void_v<T>, void, std::vector<T>> run_ranges_on_pool(
    GlobalStealThreadPool* tg, const std::vector<std::pair<size_t, size_t>>& ranges, Body& body) {
    const size_t count = ranges.size();
    std::shared_ptr<std::atomic<bool>[]> taken(new std::atomic<bool>[count]());
    std::vector<std::future<T>> futures;
    futures.reserve(count);
    std::exception_ptr refusal;
    try {
        for (size_t r = 0; r < count; ++r) {
            futures.push_back(tg->submit([taken, r, range = ranges[r], &body]() -> T {
                if (taken[r].exchange(true)) {
                    return T();  // taken back by the caller: body's frame may be gone
                }
                return body(range.first, range.second);
            }));
        }
    } catch (...) {
        refusal = std::current_exception();
    }
    if (!refusal) {
        wait_for_all_non_blocking(tg, futures);
    }

    std::conditional_t<std::is_void_v<T>, char, std::vector<T>> results{};
    if constexpr (!std::is_void_v<T>) {
        results.reserve(futures.size());
    }
    std::exception_ptr failure;
    for (size_t r = 0; r < futures.size(); ++r) {
        try {
            if (taken[r].exchange(true)) {
                // A thread has started this range; its future is ready when it is done.
                if constexpr (std::is_void_v<T>) {
                    futures[r].get();
                } else {
                    results.push_back(futures[r].get());
                }
            } else if (!refusal) {
                if constexpr (std::is_void_v<T>) {
                    body(ranges[r].first, ranges[r].second);
                } else {
                    results.push_back(body(ranges[r].first, ranges[r].second));
                }
            }
        } catch (...) {
            if (!failure) {
                failure = std::current_exception();
            }
        }
    }
    if (refusal) {
        std::rethrow_exception(refusal);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    if constexpr (!std::is_void_v<T>) {
        return results;
    }
}

/// Calls f(i) once for every i in [start, end) and returns when all calls have
/// finished. Fewer than threshold indices run on the calling thread in
/// ascending order without touching the pool (by default: a single index);
/// otherwise each range of parallelIndexRange for the pool's worker count is
/// one task, and the first exception in range order reaches the caller.
template <typename FunctionType>
void global_parallel_for_index_void(size_t start, size_t end, FunctionType&& f, size_t threshold = 2) {
    if (start >= end) {
        return;
    }
    if (end - start < threshold) {
        for (size_t i = start; i < end; ++i) {
            f(i);
        }
        return;
    }
    GlobalStealThreadPool* tg = global_steal_thread_pool;
    ZEL_ASSERT(tg);
    const auto ranges = parallelIndexRange(start, end, tg->m_worker_num);
    auto body = [&f](size_t first, size_t last) {
        for (size_t i = first; i < last; ++i) {
            f(i);
        }
    };
    run_ranges_on_pool<void>(tg, ranges, body);
}

/// One pool task per index, a single index included; no inline case.
template <typename FunctionType>
void global_parallel_for_index_void_single(size_t start, size_t end, FunctionType&& f) {
    if (start >= end) {
        return;
    }
    GlobalStealThreadPool* tg = global_steal_thread_pool;
    ZEL_ASSERT(tg);
    std::vector<std::pair<size_t, size_t>> ranges;
    ranges.reserve(end - start);
    for (size_t i = start; i < end; ++i) {
        ranges.emplace_back(i, i + 1);
    }
    auto body = [&f](size_t first, size_t) { f(first); };
    run_ranges_on_pool<void>(tg, ranges, body);
}

/// As global_parallel_for_index_void for an f that returns a value: the results
/// in index order. A single index runs on the calling thread.
template <typename FunctionType, typename R = std::invoke_result_t<FunctionType, size_t>>
std::vector<R> global_parallel_for_index(size_t start, size_t end, FunctionType&& f) {
    std::vector<R> ret;
    if (start >= end) {
        return ret;
    }
    ret.reserve(end - start);
    if (end - start == 1) {
        ret.push_back(f(start));
        return ret;
    }
    GlobalStealThreadPool* tg = global_steal_thread_pool;
    ZEL_ASSERT(tg);
    const auto ranges = parallelIndexRange(start, end, tg->m_worker_num);
    auto body = [&f](size_t first, size_t last) {
        std::vector<R> part;
        part.reserve(last - first);
        for (size_t i = first; i < last; ++i) {
            part.push_back(f(i));
        }
        return part;
    };
    auto parts = run_ranges_on_pool<std::vector<R>>(tg, ranges, body);
    for (auto& part : parts) {
        for (auto& value : part) {
            ret.push_back(std::move(value));
        }
    }
    return ret;
}

/// The host's translation of msg, formatted with args at run time (fmt syntax).
template <typename... Args>
std::string htr(const std::string& msg, Args&&... args) {
    return fmt::format(fmt::runtime(lang_htr(msg)), std::forward<Args>(args)...);
}

}  // namespace zel
