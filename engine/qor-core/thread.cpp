#include "qor-core/thread.hpp"

#include <pthread.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

#include "qor-core/log.hpp"

namespace qor::core {

namespace {
struct Start {
  std::string os_name;
  std::function<void()> body;
  std::shared_ptr<std::atomic<std::int64_t>> outside_since;
};

// The running NamedThread's own mark; the thread's Start keeps it alive while it runs.
thread_local std::atomic<std::int64_t>* t_outside_since = nullptr;

std::int64_t steady_ns(std::chrono::steady_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

constexpr std::string_view kTarget = "qor_core::thread";

struct Lingering {
  std::string name;
  pthread_t handle;
  std::optional<std::chrono::steady_clock::time_point> settle_by;
};

// Never destroyed: a lingering thread may be handed over while the process ends.
struct LingeringList {
  std::mutex mu;
  std::vector<Lingering> threads;
  bool exit_hook = false;
};

LingeringList& lingering() {
  static auto* list = new LingeringList;
  return *list;
}

timespec monotonic_at(std::chrono::steady_clock::time_point at) {
  // steady_clock is CLOCK_MONOTONIC here.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

bool join_handle_until(pthread_t handle, std::chrono::steady_clock::time_point until) {
  const timespec at = monotonic_at(until);
  return pthread_clockjoin_np(handle, nullptr, CLOCK_MONOTONIC, &at) == 0;
}

// Joins the lingering threads, each by the instant `until` gives it; whether none is left.
template <class Until>
bool settle(const Until& until, std::chrono::milliseconds limit) {
  auto& list = lingering();
  // Joined outside the lock: a thread that wakes may hand over one of its own meanwhile, which the next
  // round then waits for.
  std::vector<Lingering> left;
  for (;;) {
    std::vector<Lingering> round;
    {
      const std::lock_guard lock(list.mu);
      round.swap(list.threads);
    }
    if (round.empty()) break;
    bool joined_any = false;
    for (auto& t : round) {
      if (join_handle_until(t.handle, until(t))) joined_any = true;
      else left.push_back(std::move(t));
    }
    if (!joined_any) break;
  }
  if (left.empty()) return true;
  std::string names;
  for (const auto& t : left) names += (names.empty() ? "" : ",") + t.name;
  // Threads a bounded end left behind were named to the user by that end already.
  const bool told = std::all_of(left.begin(), left.end(), [](const Lingering& t) { return t.settle_by.has_value(); });
  const auto level = told ? log::Level::Info : log::Level::Warn;
  if (log::enabled(level, kTarget))
    log::emit(level, kTarget, "仍有執行緒卡在系統呼叫裡沒有結束，不等它們了",
              {log::field("limit_ms", limit.count()), log::field("threads", names)});
  const std::lock_guard lock(list.mu);
  list.threads.insert(list.threads.end(), std::make_move_iterator(left.begin()), std::make_move_iterator(left.end()));
  return false;
}

// Runs before the static destructors of everything made before the first thread lingered, the log's
// among them: a thread that wakes afterwards would use what they freed. A thread that a bounded end
// left behind is waited for no longer than that end promised.
void settle_at_exit(int status, void*) {
  const auto until = std::chrono::steady_clock::now() + kExitSettle;
  const auto own_until = [until](const Lingering& t) { return t.settle_by ? std::min(*t.settle_by, until) : until; };
  if (settle(own_until, kExitSettle)) return;
  std::fflush(nullptr);
  ::_exit(status);
}

void* trampoline(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  pthread_setname_np(pthread_self(), start->os_name.c_str());
  t_outside_since = start->outside_since.get();
  start->body();
  t_outside_since = nullptr;
  return nullptr;
}
}  // namespace

std::string os_thread_name(std::string_view name) {
  if (name.size() <= 15) return std::string(name);
  std::size_t cut = 15;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

NamedThread::NamedThread(NamedThread&& other) noexcept
    : name_(std::move(other.name_)),
      handle_(other.handle_),
      started_(other.started_),
      outside_since_(std::move(other.outside_since_)) {
  other.started_ = false;
}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    join();
    name_ = std::move(other.name_);
    handle_ = other.handle_;
    started_ = other.started_;
    outside_since_ = std::move(other.outside_since_);
    other.started_ = false;
  }
  return *this;
}

NamedThread::~NamedThread() { join(); }

Result<NamedThread> NamedThread::spawn(std::string name, std::function<void()> body) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return fail(EngineError::io_errno(rc));
  pthread_attr_setstacksize(&attr, kStackBytes);
  auto outside_since = std::make_shared<std::atomic<std::int64_t>>(0);
  auto start = std::make_unique<Start>(Start{os_thread_name(name), std::move(body), outside_since});
  if (start->os_name.size() != name.size()) {
    log::debug("qor_core::thread", "執行緒名稱過長，系統名稱已截短", {log::field("name", name)});
  }
  pthread_t tid;
  const int rc = pthread_create(&tid, &attr, trampoline, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail(EngineError::io_errno(rc));
  start.release();
  NamedThread t;
  t.name_ = std::move(name);
  t.handle_ = tid;
  t.started_ = true;
  t.outside_since_ = std::move(outside_since);
  return t;
}

void NamedThread::detach() {
  if (!started_) return;
  pthread_detach(static_cast<pthread_t>(handle_));
  started_ = false;
}

void NamedThread::linger(std::optional<std::chrono::steady_clock::time_point> settle_by) {
  if (!started_) return;
  auto& list = lingering();
  const std::lock_guard lock(list.mu);
  if (!list.exit_hook) list.exit_hook = ::on_exit(settle_at_exit, nullptr) == 0;
  // Those that ended meanwhile give back their stacks now rather than at the end of the process.
  std::erase_if(list.threads, [](const Lingering& t) { return pthread_tryjoin_np(t.handle, nullptr) == 0; });
  list.threads.push_back({name_, static_cast<pthread_t>(handle_), settle_by});
  started_ = false;
}

bool NamedThread::join_until(std::chrono::steady_clock::time_point until) {
  if (!started_) return true;
  if (!join_handle_until(static_cast<pthread_t>(handle_), until)) return false;
  started_ = false;
  return true;
}

bool NamedThread::join_unless_stuck(std::chrono::steady_clock::time_point not_before,
                                    std::chrono::nanoseconds stuck_after, std::chrono::steady_clock::time_point until) {
  // Looked at this often: a stuck thread is given up within this much of the instant it became so.
  constexpr std::chrono::milliseconds kLook{20};
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return join_until(until);
    const std::int64_t since = outside_since_ ? outside_since_->load() : 0;
    if (since != 0 && now >= not_before && steady_ns(now) - since >= stuck_after.count()) return join_until(now);
    if (join_until(std::min(now + kLook, until))) return true;
  }
}

NamedThread::OutsideCall::OutsideCall() {
  if (!t_outside_since) return;
  std::int64_t none = 0;
  outermost_ = t_outside_since->compare_exchange_strong(none, steady_ns(std::chrono::steady_clock::now()));
}

NamedThread::OutsideCall::~OutsideCall() {
  if (outermost_) t_outside_since->store(0);
}

bool settle_lingering(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  return settle([until](const Lingering&) { return until; }, limit);
}

void NamedThread::join() {
  if (!started_) return;
  pthread_join(static_cast<pthread_t>(handle_), nullptr);
  started_ = false;
}

}  // namespace qor::core
