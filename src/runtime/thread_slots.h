// The readers' worker threads: a fixed table of slots, each empty or holding
// one thread. A slot is joined before it is reused, and every slot is joined
// when the table goes, so no worker outlives the reader that started it.
#pragma once

#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

namespace zarkload {

// `count` thread slots, all empty at first.
class thread_slots {
public:
    explicit thread_slots(size_t count) : threads_(count) {}
    ~thread_slots() {
        for (size_t s = 0; s < threads_.size(); ++s) join(s);
    }
    thread_slots(const thread_slots &) = delete;
    thread_slots &operator=(const thread_slots &) = delete;

    size_t size() const { return threads_.size(); }
    bool holds_thread(size_t slot) const { return threads_[slot].joinable(); }

    // Waits for the slot's thread, if any, and empties the slot.
    void join(size_t slot) {
        if (threads_[slot].joinable()) threads_[slot].join();
    }

    // Starts `work` on a new thread in `slot`. REQUIRES: the slot is empty.
    // `work` must not throw: an exception escaping a thread ends the process.
    void start(size_t slot, std::function<void()> work) {
        threads_[slot] = std::thread(std::move(work));
    }

private:
    std::vector<std::thread> threads_;
};

}  // namespace zarkload
