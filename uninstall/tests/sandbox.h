// A temporary folder that stands for a machine: the registry file
// (KEL_REGISTRY), the Windows folder (KEL_WINDIR, when a test sets it),
// package folders and "outside" files that no run may touch.
#pragma once
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "registrykey.h"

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

}  // namespace uninstall::test
