// The in-process scripted tag: a tag::link whose far end is a script, for
// the tests of the exchange and the procedures (on every platform, Wine
// included) and for the procedures fuzz target. No port, no thread.
//
// When a command is written, onCommand hears it (without its line end) and
// schedules what the tag sends: pieces of bytes that arrive at given times,
// and perhaps the line going away. A read behaves as the COM port's does:
// it gives the next piece that has arrived (each piece in a read of its
// own), waiting for one up to 50 ms, and then takes the port's 20 ms quiet
// interval; with nothing arriving it gives 0 bytes after 50 ms. A purge
// drops what has arrived and nothing that is still on its way.
//
// The clock is the link's own: on the fake clock, time moves only when the
// code under test reads or sleeps (a whole apply runs in microseconds and
// every time is exact); on the real clock, the reads and sleeps take their
// time, for the tests that are about time.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "tag/link.hpp"
#include "tag_reply.hpp"

namespace pvtest {

class scriptedLink final : public pv::tag::link {
 public:
  enum class clockKind { fake, real };

  explicit scriptedLink(pv::durations waits = {}, clockKind kind = clockKind::fake)
      : link(waits),
        kind_(kind),
        now_(kind == clockKind::fake ? clockTime(std::chrono::hours(1))
                                     : std::chrono::steady_clock::now()) {}

  // The tag: hears every command line written and schedules the answer.
  std::function<void(const std::string& command)> onCommand;
  // Hears each read that delivers bytes sent with a mark (mark >= 0).
  std::function<void(int mark)> onRead;

  // Bytes that arrive at `at`; pieces arriving at the same time keep the
  // order in which they were sent.
  void send(clockTime at, std::string bytes, int mark = -1) {
    arrivals_.emplace(at, arrival{std::move(bytes), false, mark});
  }
  // The line goes away at `at` (the tag unplugged, or restarting): reads
  // and writes from then on fail as on a vanished line.
  void hangUpAt(clockTime at) { arrivals_.emplace(at, arrival{{}, true, -1}); }
  // Answers every command through behaviour, as a tag that keeps its own
  // state in the behaviour would: each reply's pieces from now + its delay,
  // gap apart, and the line gone after them when it hangs up.
  void answerWith(std::function<reply(const std::string&)> behaviour) {
    onCommand = [this, behaviour = std::move(behaviour)](const std::string& command) {
      queue(behaviour(command), now());
    };
  }
  void queue(const reply& r, clockTime from) {
    clockTime at = from + r.delay;
    for (std::size_t i = 0; i < r.pieces.size(); ++i) {
      if (i > 0) at += r.gap;
      send(at, r.pieces[i]);
    }
    if (r.hangUp) hangUpAt(at);
  }
  // The line closed from outside, as shutdown or a disconnect closes the
  // connected port: what follows fails "tag is not connected".
  void shutDown() { closed_ = true; }
  // The port opened again after a close or a line that went (a restarted
  // tag back): reads and writes work again, and what the tag still has on
  // its way arrives.
  void reopen() {
    closed_ = false;
    gone_ = false;
  }

  // What the code did: the commands written (without line ends), the log,
  // the steps it told of, how the line was closed.
  std::vector<std::string> commands;
  pv::commLog entries;
  std::vector<std::string> steps;
  int closes = 0;                // close() at the end of an apply
  std::vector<std::string> why;  // lost(), with its reason
  bool gone() const { return gone_; }
  bool wroteAfterGone = false;  // a write tried on a line known to be gone
  std::string readSinceWrite;   // the bytes read since the last command went out

  // The texts of the log entries of one kind, oldest first.
  std::vector<std::string> logged(std::string_view kind) const {
    std::vector<std::string> out;
    for (const auto& e : entries.entriesAfter(0))
      if (e.Kind == kind) out.push_back(e.Text);
    return out;
  }

  // link
  bool begin() override { return !closed_; }
  pv::status write(std::string_view bytes) override {
    if (closed_) return pv::fail("tag is not connected");
    if (gone_) {
      wroteAfterGone = true;
      return pv::fail("WriteFile: Input/output error");
    }
    std::string command(bytes);
    if (command.ends_with("\r\n")) command.resize(command.size() - 2);
    commands.push_back(command);
    readSinceWrite.clear();
    if (onCommand) onCommand(command);
    return {};
  }
  pv::result<std::size_t> read(std::span<char> buffer) override {
    if (closed_) return pv::fail("tag is not connected");
    if (gone_) return pv::fail("ReadFile: Input/output error");
    if (buffer.empty()) return 0;
    auto next = arrivals_.begin();
    if (next == arrivals_.end() || next->first > now() + quietRead) {
      advanceTo(now() + quietRead);
      return 0;
    }
    if (next->first > now()) advanceTo(next->first);
    if (next->second.hangUp) {
      gone_ = true;
      arrivals_.clear();
      return pv::fail("ReadFile: Input/output error");
    }
    arrival& a = next->second;
    const std::size_t n = std::min(a.bytes.size(), buffer.size());
    std::memcpy(buffer.data(), a.bytes.data(), n);
    readSinceWrite.append(a.bytes, 0, n);
    if (a.mark >= 0 && onRead) onRead(a.mark);
    a.bytes.erase(0, n);
    if (a.bytes.empty()) arrivals_.erase(next);
    advanceTo(now() + quietInterval);
    return n;
  }
  void purge() override {
    const auto t = now();
    for (auto it = arrivals_.begin(); it != arrivals_.end() && it->first <= t;)
      it = it->second.hangUp ? std::next(it) : arrivals_.erase(it);
  }
  bool open() const override { return !closed_; }
  void lost(std::string_view reason) override {
    why.emplace_back(reason);
    if (closed_) return;
    closed_ = true;
    entries.addLog("--", "COM CLOSED (" + std::string(reason) + ")");
  }
  void close() override {
    ++closes;
    if (closed_) return;
    closed_ = true;
    entries.addLog("--", "COM CLOSED");
  }
  clockTime now() override {
    return kind_ == clockKind::fake ? now_ : std::chrono::steady_clock::now();
  }
  void sleepFor(std::chrono::nanoseconds d) override {
    advanceTo(now() + std::chrono::duration_cast<clockTime::duration>(d));
  }
  void log(std::string_view kind, std::string_view text) override { entries.addLog(kind, text); }
  void step(std::string_view name) override { steps.emplace_back(name); }

 private:
  // The port's read time-outs: 50 ms in all, 20 ms after the last byte.
  static constexpr std::chrono::milliseconds quietRead{50};
  static constexpr std::chrono::milliseconds quietInterval{20};

  struct arrival {
    std::string bytes;
    bool hangUp = false;
    int mark = -1;
  };

  void advanceTo(clockTime t) {
    if (kind_ == clockKind::fake)
      now_ = std::max(now_, t);
    else
      std::this_thread::sleep_until(t);
  }

  const clockKind kind_;
  clockTime now_;
  std::multimap<clockTime, arrival> arrivals_;
  bool closed_ = false;
  bool gone_ = false;
};

}  // namespace pvtest
