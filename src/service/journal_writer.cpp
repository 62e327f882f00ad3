/*
 * Runs queued writes one at a time on a single thread that sleeps while there are none. One mutex
 * guards the queue and both flags, and is released while a write runs. A stop ends the loop only
 * once the queue is empty.
 */
#include "journal_writer.hpp"

namespace dartline::service {

JournalWriter::~JournalWriter() {
  Stop();
}

void JournalWriter::Start() {
  std::lock_guard lock(mutex_);
  if (running_) return;
  running_ = true;
  stopping_ = false;
  thread_ = std::thread([this] { Run(); });
}

void JournalWriter::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (!running_) return;
    stopping_ = true;
  }
  wake_.notify_all();
  // Joined without the lock held: Run needs the mutex to see the flag and drain the queue.
  thread_.join();
  std::lock_guard lock(mutex_);
  running_ = false;
}

void JournalWriter::Post(Write write) {
  {
    std::unique_lock lock(mutex_);
    if (!running_ || stopping_) {
      lock.unlock();
      write();
      return;
    }
    writes_.push_back(std::move(write));
  }
  wake_.notify_one();
}

void JournalWriter::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !writes_.empty(); });
    if (writes_.empty()) return;  // stopping, and nothing left
    Write write = std::move(writes_.front());
    writes_.pop_front();
    lock.unlock();
    write();
    lock.lock();
  }
}

}  // namespace dartline::service
