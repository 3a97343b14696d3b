// A scripted tag on the far end of a pseudo-terminal, for the in-process
// tests that are about the real port and its timing (the procedures' tables
// run on the scripted link, scripted_link.hpp). It reads command lines as
// the port sends them and answers each through a behaviour function, which
// runs under the tag's lock so the test can look at the tag's state safely.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/app.hpp"
#include "serial/pty_line.hpp"
#include "serial/serial_port.hpp"
#include "tag/connection.hpp"
#include "tag_reply.hpp"

namespace pvtest {

using tagBehaviour = std::function<reply(const std::string& command)>;

class fakeTag {
 public:
  explicit fakeTag(tagBehaviour b) : behaviour_(std::move(b)) {
    ok_ = line_.ok();  // before the tag's thread starts; only that thread touches the line after
    worker_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }

  bool ok() const { return ok_; }
  const std::string& slave() const { return line_.slave; }

  // The command lines received so far, without their line ends.
  std::vector<std::string> commands() {
    std::lock_guard lock(m_);
    return commands_;
  }

  // Runs f under the tag's lock (the behaviour's state is safe to read).
  template <class F>
  auto locked(F&& f) {
    std::lock_guard lock(m_);
    return f();
  }

 private:
  using clock = std::chrono::steady_clock;
  // What is due on the line and when; equal times keep their order.
  struct output {
    std::string bytes;
    bool hangUp = false;
  };

  void run(std::stop_token stop) {
    std::string pending;
    std::multimap<clock::time_point, output> due;
    while (!stop.stop_requested()) {
      auto wait = std::chrono::milliseconds(10);
      if (!due.empty()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(due.begin()->first - clock::now());
        wait = std::clamp(left, std::chrono::milliseconds(1), wait);
      }
      const auto started = clock::now();
      std::string got = line_.receive(1, wait);
      // A line whose other end has closed reports at once; do not spin on it.
      if (got.empty()) std::this_thread::sleep_until(started + wait);
      pending += got;
      for (std::size_t end; (end = pending.find("\r\n")) != std::string::npos;) {
        std::string command = pending.substr(0, end);
        pending.erase(0, end + 2);
        reply r;
        {
          std::lock_guard lock(m_);
          commands_.push_back(command);
          r = behaviour_(command);
        }
        auto at = clock::now() + r.delay;
        for (std::size_t i = 0; i < r.pieces.size(); ++i) {
          if (i > 0) at += r.gap;
          due.emplace(at, output{r.pieces[i], false});
        }
        if (r.hangUp) due.emplace(at, output{{}, true});
      }
      while (!due.empty() && due.begin()->first <= clock::now()) {
        const output& o = due.begin()->second;
        if (o.hangUp)
          line_.hangUp();
        else
          line_.send(o.bytes);
        due.erase(due.begin());
      }
    }
  }

  ptyLine line_;
  bool ok_ = false;
  std::mutex m_;
  std::vector<std::string> commands_;
  tagBehaviour behaviour_;
  std::jthread worker_;  // last: stops and joins before the line goes
};

// Opens COM7 (linked to the tag's line in dir) and attaches it as the
// connected port.
inline bool attach(pv::tag::connection& c, const comDir& dir, const fakeTag& tag) {
  dir.link("com7", tag.slave());
  auto port = pv::openSerial("COM7");
  if (!port) return false;
  c.attach(*port);
  return true;
}

// The texts of the log entries of one kind, oldest first.
inline std::vector<std::string> logTexts(pv::app& a, std::string_view kind) {
  std::vector<std::string> out;
  for (const auto& e : a.log.entriesAfter(0))
    if (e.Kind == kind) out.push_back(e.Text);
  return out;
}

}  // namespace pvtest
