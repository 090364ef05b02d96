/*
 * Starts a pulseaudio daemon in a fresh temporary folder that holds its script, client socket,
 * runtime and state folders, and log. Its environment drops the caller's runtime, PulseAudio,
 * session-bus and display settings. The constructor polls every 20 ms, through the program's own
 * PulseAudio host, until the server answers, the process exits or 20 s pass, and leaves the reason
 * for any failure in error_. stop() signals and reaps the daemon, forcing SIGKILL after 5 s; the
 * destructor does so with SIGTERM and removes the folder. Frozen stops a process with SIGSTOP and
 * sends SIGCONT on resume() or destruction.
 */
#include "private_pulse.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/linux/pulse_audio_host.hpp"

extern char** environ;

namespace voxtrell::test {
namespace {

// A new host is made on each call, so every poll connects anew.
bool answers(const std::string& server) {
  // a host that connected lists without error, even with no device at all
  auto host = make_pulse_audio_host(server);
  return host->input_devices().ok();
}

}  // namespace

PrivatePulse::PrivatePulse(const std::string& modules) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "voxtrell-pulse.XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    error_ = "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  {
    std::ofstream pa(dir_ / "server.pa");
    // .fail makes a failing script line abort startup, so bad modules show up as an early exit
    // with the reason in server.log. Anonymous auth lets clients connect without a cookie.
    pa << ".fail\n"
       << "load-module module-native-protocol-unix auth-anonymous=1 auth-cookie-enabled=0 socket=" << (dir_ / "native").string()
       << "\n"
       << modules << "\n";
  }
  // The child's own runtime and state folders; no session bus, so it cannot meet the shared
  // server's bus name.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // This is a prefix match: rfind at position 0, so "PULSE_" drops every variable starting with
    // it, such as PULSE_SERVER and PULSE_COOKIE.
    for (const char* drop : {"XDG_RUNTIME_DIR=", "PULSE_", "DBUS_SESSION_BUS_ADDRESS=", "DISPLAY="})
      if (kv.rfind(drop, 0) == 0) kv.clear();
    if (!kv.empty()) env.push_back(kv);
  }
  env.push_back("XDG_RUNTIME_DIR=" + dir_.string());
  env.push_back("PULSE_RUNTIME_PATH=" + (dir_ / "runtime").string());
  env.push_back("PULSE_STATE_PATH=" + (dir_ / "state").string());
  // A path inside the new folder with no bus behind it, so any session-bus connection fails.
  env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir_ / "no-bus").string());
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);

  // -n skips the default script so only server.pa loads; --exit-idle-time=-1 and --disallow-exit
  // keep the daemon running with no clients.
  std::vector<std::string> args = {"pulseaudio",         "-n",
                                   "-F",                 (dir_ / "server.pa").string(),
                                   "--daemonize=no",     "--exit-idle-time=-1",
                                   "--realtime=no",      "--high-priority=no",
                                   "--disallow-exit",    "--log-target=file:" + (dir_ / "server.log").string()};
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  // argv and envp point into args and env, which outlive the call.
  if (::posix_spawnp(&pid_, "pulseaudio", nullptr, nullptr, argv.data(), envp.data()) != 0) {
    pid_ = -1;
    error_ = "pulseaudio cannot be started";
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!answers(server())) {
    int status = 0;
    // Reaping an early exit sets pid_ to -1, so stop() never signals a PID that may have been
    // reused.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      error_ = "pulseaudio ended at start; see " + (dir_ / "server.log").string();
      return;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // On timeout pid_ stays set, so the destructor still ends the running daemon.
      error_ = "pulseaudio did not answer";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

PrivatePulse::~PrivatePulse() {
  stop(SIGTERM);
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

void PrivatePulse::kill_now() { stop(SIGKILL); }

void PrivatePulse::stop(int signal) {
  if (pid_ <= 0) return;
  ::kill(pid_, signal);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  // waitpid returns 0 while the child lives; the pid or -1 ends the loop.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

// stopped_ is true only when SIGSTOP was sent. A pid of 0 or less is refused, because kill would
// signal a process group.
Frozen::Frozen(pid_t pid) : pid_(pid), stopped_(pid > 0 && ::kill(pid, SIGSTOP) == 0) {}

void Frozen::resume() {
  // SIGCONT goes out only if this object stopped the process; a second resume() does nothing.
  if (stopped_) ::kill(pid_, SIGCONT);
  stopped_ = false;
}

}  // namespace voxtrell::test
