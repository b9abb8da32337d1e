// A temporary folder that stands for a machine: the registry file
// (KEL_REGISTRY), the Windows folder (KEL_WINDIR, when a test sets it),
// package folders and "outside" files that no run may touch.
#pragma once
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "folderwalk.h"
#include "registrykey.h"

namespace uninstall {

// What a walk left, as a failed check shows it.
inline void PrintTo(const TWalkLeft& left, std::ostream* out) {
  *out << "\"" << left.path << "\": " << left.why;
}

}  // namespace uninstall

namespace uninstall::test {

namespace fs = std::filesystem;

class Sandbox {
 public:
  Sandbox() {
    std::string pattern = (fs::temp_directory_path() / "uninstall_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root = pattern;
    setenv("KEL_REGISTRY", (root / "registry.reg").c_str(), 1);
    unsetenv("KEL_WINDIR");
  }
  ~Sandbox() {
    unsetenv("KEL_REGISTRY");
    unsetenv("KEL_WINDIR");
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  std::string Path(const std::string& relative) const { return (root / relative).string(); }

  std::string Make(const std::string& relative, const std::string& text = "data") const {
    fs::path path = root / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
  std::string Folder(const std::string& relative) const {
    fs::create_directories(root / relative);
    return Path(relative);
  }
  void SetWindir(const std::string& relative) const {
    setenv("KEL_WINDIR", Folder(relative).c_str(), 1);
  }

  // The registry: the header line, then `text` (key lines and values).
  void Registry(const std::string& text) const {
    std::ofstream(root / "registry.reg", std::ios::binary)
        << "Windows Registry Editor Version 5.00\r\n\r\n"
        << text;
  }
  // A package record line: "value"="name,folder".
  static std::string Record(const std::string& value, const std::string& data) {
    return "\"" + Escape(value) + "\"=\"" + Escape(data) + "\"\r\n";
  }
  static std::string Escape(const std::string& text) {
    std::string out;
    for (char c : text) {
      if (c == '\\' || c == '"') out.push_back('\\');
      out.push_back(c);
    }
    return out;
  }

  // An install log with the files of one package (and an extra folder).
  void Log(const std::string& folder, const std::string& prefix, const std::string& name,
           const std::vector<std::string>& lines, const std::string& start = {}) const {
    std::ofstream log(fs::path(folder) / "FileLog.ini", std::ios::app);
    if (!start.empty())
      log << "[START]\r\n" << prefix << " File Log - " << name << "=" << start << "\r\n";
    log << "[" << prefix << " File Log - " << name << "]\r\n";
    int n = 0;
    for (const std::string& line : lines) log << "File" << ++n << "=" << line << "\r\n";
  }

  static bool Exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
  }
  static std::optional<std::string> Value(const std::string& key, const std::string& name) {
    return TRegistryKey(key).ReadString(name);
  }

  fs::path root;
};

// Runs in `folder` for its lifetime, so relative paths resolve there.
class WorkingFolder {
 public:
  explicit WorkingFolder(const std::string& folder) : old_(fs::current_path()) {
    fs::current_path(folder);
  }
  ~WorkingFolder() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// A process a test started: killed and reaped when its owner goes.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ~ChildProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_;
};

// Moves the test process into a mount namespace of its own, once, so that
// the mounts a test makes are seen by it and the programs it starts alone,
// and go with it. Empty when that worked; else why it cannot mount here.
inline std::string PrivateMounts() {
  static const std::string failure = []() -> std::string {
    if (unshare(CLONE_NEWNS) != 0)
      return std::string("cannot enter a mount namespace of its own (unshare: ") +
             std::strerror(errno) + "); mounting needs root or CAP_SYS_ADMIN";
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("cannot make its mounts private: ") + std::strerror(errno);
    return {};
  }();
  return failure;
}

// `source` mounted at the folder `target` too, for the owner's lifetime.
// Declared after the sandbox, it is gone before the sandbox is removed: the
// removal would go through it.
class BindMount {
 public:
  BindMount(const std::string& source, const std::string& target) : target_(target) {
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
      throw std::runtime_error("bind mount at " + target + ": " + std::strerror(errno));
  }
  ~BindMount() { umount2(target_.c_str(), MNT_DETACH); }
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;

 private:
  std::string target_;
};

// Lowers the descriptor limit so that `free` descriptors are left to open,
// for the owner's lifetime.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(int free) {
    getrlimit(RLIMIT_NOFILE, &old_);
    rlim_t limit = 0;  // just past the `free`-th number no descriptor has
    for (int fd = 0, left = free; left > 0; ++fd)
      if (fcntl(fd, F_GETFD) == -1) {
        --left;
        limit = static_cast<rlim_t>(fd) + 1;
      }
    rlimit lowered = old_;
    lowered.rlim_cur = limit;
    setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &old_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  rlimit old_{};
};

// A chain of `depth` folders named `name` under `folder`, made by
// descriptor (its paths are longer than a path may be), with a file "f" in
// every `every`-th folder and in the last.
inline void MakeChain(const std::string& folder, int depth, const std::string& name, int every) {
  fs::create_directories(folder);
  int at = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int level = 1; at >= 0 && level <= depth; ++level) {
    mkdirat(at, name.c_str(), 0755);
    const int next = openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(at);
    at = next;
    if (at >= 0 && (level % every == 0 || level == depth))
      close(openat(at, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  }
  if (at < 0) throw std::runtime_error("cannot make the chain under " + folder);
  close(at);
}

}  // namespace uninstall::test
