// The journal's writer thread: writes handed to it run one after another, in
// the order given, so that a line never waits on the disk. Whoever hands a
// write over is told of its end by the write itself (a message back to the
// line, an answer to a POS).
//
// Threads: Post from any thread; Start and Stop from the owner's. Stop runs
// what was handed over before it, then ends the thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace dartline::service {

class JournalWriter {
 public:
  using Write = std::function<void()>;  // must not throw
  JournalWriter() = default;
  ~JournalWriter();
  JournalWriter(const JournalWriter&) = delete;
  JournalWriter& operator=(const JournalWriter&) = delete;

  void Start();
  void Stop();
  // Without a running thread the write runs at once, on the caller's.
  void Post(Write write);

 private:
  void Run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Write> writes_;
  bool running_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace dartline::service
