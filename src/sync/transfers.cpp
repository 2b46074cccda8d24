#include "sync/transfers.h"

#include <algorithm>
#include <system_error>

namespace zendry::sync {

Transfers::Transfers(int workers) : workers_(static_cast<size_t>(std::max(workers, 1))) {}

Transfers::~Transfers() {
  {
    // Workers leave only once the queue is empty: queued jobs still run.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void Transfers::Submit(size_t id, Job job) {
  ++running_;
  {
    std::lock_guard lock(mu_);
    jobs_.emplace_back(id, std::move(job));
  }
  wake_.notify_one();
  if (threads_.size() >= workers_ || threads_.size() >= running_) return;
  try {
    threads_.emplace_back([this] { work(); });
  } catch (const std::system_error&) {
    if (!threads_.empty()) return;
    // No thread at all: run it here, so the pass still moves.
    std::unique_lock lock(mu_);
    auto [jid, j] = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    Error err = j();
    lock.lock();
    results_.emplace_back(jid, std::move(err));
  }
}

std::pair<size_t, Error> Transfers::Next() {
  std::unique_lock lock(mu_);
  ended_.wait(lock, [&] { return !results_.empty(); });
  auto r = std::move(results_.front());
  results_.pop_front();
  --running_;
  return r;
}

void Transfers::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
    if (jobs_.empty()) return;
    auto [id, job] = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    Error err = job();
    job = nullptr;  // what the job holds goes before its result is seen
    lock.lock();
    results_.emplace_back(id, std::move(err));
    ended_.notify_all();
  }
}

}  // namespace zendry::sync
