#include "workers.h"

#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "win/boundary.h"

namespace kelport {
namespace {

struct Worker {
  std::thread thread;
  std::shared_ptr<win::ThreadObject> object;
};

struct Workers {
  std::mutex lock;
  std::vector<Worker> running;
};

Workers& workers() {
  static Workers w;
  return w;
}

// Joins the threads that have ended, so the list stays short.
void reapFinished(std::vector<Worker>& running) {
  std::erase_if(running, [](Worker& w) {
    if (!w.object->Finished()) return false;
    w.thread.join();
    return true;
  });
}

}  // namespace

std::shared_ptr<win::ThreadObject> StartWorker(std::function<DWORD()> body) noexcept {
  try {
    auto object = std::make_shared<win::ThreadObject>();
    Workers& w = workers();
    std::lock_guard guard(w.lock);
    reapFinished(w.running);
    w.running.reserve(w.running.size() + 1);  // so the started thread is always kept
    // A failure inside a worker ends it (1359), never the process.
    std::thread thread([object, body = std::move(body)] { object->Finish(win::Guarded(body)); });
    w.running.push_back({std::move(thread), object});
    return object;
  } catch (const std::exception&) {  // no memory or no thread
    return nullptr;
  }
}

void OpenWorkers() { workers(); }

void JoinWorkers() {
  std::vector<Worker> all;
  {
    Workers& w = workers();
    std::lock_guard guard(w.lock);
    all.swap(w.running);
  }
  for (Worker& worker : all) worker.thread.join();
}

}  // namespace kelport
