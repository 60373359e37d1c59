#include "qor-core/thread.hpp"

#include <pthread.h>

#include "qor-core/log.hpp"

namespace qor::core {

namespace {
struct Start {
  std::string os_name;
  std::function<void()> body;
};

void* trampoline(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  pthread_setname_np(pthread_self(), start->os_name.c_str());
  start->body();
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
    : name_(std::move(other.name_)), handle_(other.handle_), started_(other.started_) {
  other.started_ = false;
}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    join();
    name_ = std::move(other.name_);
    handle_ = other.handle_;
    started_ = other.started_;
    other.started_ = false;
  }
  return *this;
}

NamedThread::~NamedThread() { join(); }

Result<NamedThread> NamedThread::spawn(std::string name, std::function<void()> body) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return fail(EngineError::io_errno(rc));
  pthread_attr_setstacksize(&attr, kStackBytes);
  auto start = std::make_unique<Start>(Start{os_thread_name(name), std::move(body)});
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
  return t;
}

void NamedThread::detach() {
  if (!started_) return;
  pthread_detach(static_cast<pthread_t>(handle_));
  started_ = false;
}

void NamedThread::join() {
  if (!started_) return;
  pthread_join(static_cast<pthread_t>(handle_), nullptr);
  started_ = false;
}

}  // namespace qor::core
