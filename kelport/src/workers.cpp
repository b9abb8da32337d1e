#include "workers.h"

#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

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

std::shared_ptr<win::ThreadObject> StartWorker(std::function<DWORD()> body) {
  auto object = std::make_shared<win::ThreadObject>();
  Workers& w = workers();
  std::lock_guard guard(w.lock);
  reapFinished(w.running);
  try {
    std::thread thread([object, body = std::move(body)] { object->Finish(body()); });
    w.running.push_back({std::move(thread), object});
  } catch (const std::system_error&) {
    return nullptr;
  }
  return object;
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
