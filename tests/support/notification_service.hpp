#pragma once
// A desktop notification service of our own on the session bus, as a desktop runs one: it owns
// org.freedesktop.Notifications on a connection of its own, served on a thread of its own (so a
// test may wait for a notification while its own main context is idle), and keeps what it is
// sent.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace voxtrell::test {

struct Notification {
  std::string app_name;
  std::string app_icon;
  std::string summary;
  std::string body;
  std::string desktop_entry;  // the hint of that name, empty when absent
};

class NotificationService {
 public:
  // what GetCapabilities answers; "body-markup" makes senders escape their body
  explicit NotificationService(std::vector<std::string> capabilities = {"body"});
  ~NotificationService();
  NotificationService(const NotificationService&) = delete;
  NotificationService& operator=(const NotificationService&) = delete;

  // owns the name; false when that fails (another service holds it)
  bool start();
  void stop();

  std::vector<Notification> received() const;
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  struct Impl;

 private:
  std::vector<std::string> capabilities_;
  Impl* impl_ = nullptr;
  std::thread thread_;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<Notification> received_;
  bool settled_ = false;  // the name was taken or refused
  bool owned_ = false;
  friend struct Impl;
};

}  // namespace voxtrell::test
