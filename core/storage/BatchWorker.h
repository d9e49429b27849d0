// CBatchWorker runs one stage of the word sort on a thread of its own: the
// caller fills a batch, hands it over, and fills the next while the thread
// works through the ones before. Batches are handled one at a time, in the
// order they were handed over; one is filled, up to kDepth wait, one is
// handled, so memory stays at kDepth + 2 batches.
//
//   CBatchWorker<CRows> cutter([&](CRows& rows) { Cut(rows); });
//   cutter.Filling().Add(...);
//   if (cutter.Filling().Full()) cutter.Hand();
//   ...
//   cutter.Finish();  // hands the last batch, waits for the thread
//
// Batch: default-constructible, with bool Empty() const and void Clear()
// (which keeps its capacity).
//
// Ownership: the handler and what it borrows must outlive the worker; the
// destructor stops the thread after the batch it handles (waiting batches
// are dropped) and joins it.
// Failures: an exception of the handler ends the thread; Hand and Finish
// raise it in the caller's thread (the batches after it are not handled).
// Hand, Finish and Filling belong to one calling thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

template <class Batch>
class CBatchWorker {
 public:
  // Batches that may wait: enough that neither side waits for the other's
  // every batch.
  static constexpr size_t kDepth = 2;

  explicit CBatchWorker(std::function<void(Batch&)> handler)
      : handler_(std::move(handler)), filling_(std::make_unique<Batch>()) {
    thread_ = std::thread([this] { Work(); });
  }
  ~CBatchWorker() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      waiting_.clear();
    }
    Stop();
  }
  CBatchWorker(const CBatchWorker&) = delete;
  CBatchWorker& operator=(const CBatchWorker&) = delete;

  Batch& Filling() { return *filling_; }

  // Hands the filled batch over, waiting while kDepth others wait, and
  // starts an empty one.
  void Hand() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return waiting_.size() < kDepth || failure_; });
    if (failure_) std::rethrow_exception(failure_);
    std::unique_ptr<Batch> next;
    if (!spare_.empty()) {
      next = std::move(spare_.back());
      spare_.pop_back();
    } else {
      lock.unlock();
      next = std::make_unique<Batch>();  // nothing is handed over if this fails
      lock.lock();
    }
    waiting_.push_back(std::move(filling_));
    lock.unlock();
    changed_.notify_all();
    filling_ = std::move(next);
  }

  // Hands the batch being filled unless it is empty, then waits until every
  // batch is handled and the thread has ended.
  void Finish() {
    if (!filling_->Empty()) Hand();
    Stop();
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  void Stop() noexcept {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      closing_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void Work() {
    for (;;) {
      std::unique_ptr<Batch> batch;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return !waiting_.empty() || closing_; });
        if (waiting_.empty()) return;
        batch = std::move(waiting_.front());
        waiting_.pop_front();
      }
      changed_.notify_all();
      std::exception_ptr failure;
      try {
        handler_(*batch);
      } catch (...) {
        failure = std::current_exception();
      }
      batch->Clear();
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        spare_.push_back(std::move(batch));
        failure_ = failure;
      }
      changed_.notify_all();
      if (failure) return;
    }
  }

  const std::function<void(Batch&)> handler_;
  // The caller's batch; the waiting and spare ones and the state below are
  // under mutex_.
  std::unique_ptr<Batch> filling_;
  std::deque<std::unique_ptr<Batch>> waiting_;
  std::vector<std::unique_ptr<Batch>> spare_;
  bool closing_ = false;
  std::exception_ptr failure_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread thread_;
};
