// The command line's own port as a tag link: the port it opened for one
// command, its log written as the page's log area shows it (when asked
// for), the steps told to whoever draws the progress line, and pauses that
// an interrupt cuts short. The interrupt closes the port from its own
// thread, as the windowless program's shutdown does: the exchange in
// flight is cut, the next one finds no line. (tag/portLink writes to the
// app's log and tells no steps; the command line has no app.)
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/stop.hpp"
#include "serial/serial_port.hpp"
#include "tag/link.hpp"

namespace pv::cli {

struct portLine final : tag::link {
  using logSink = std::function<void(std::string_view kind, std::string_view text)>;

  portLine(std::shared_ptr<serialPort> port, logSink log, stopToken stop)
      : port(std::move(port)), sink(std::move(log)), stop(std::move(stop)) {}

  bool begin() override { return port->isOpen(); }
  status write(std::string_view bytes) override { return port->Write(bytes); }
  result<std::size_t> read(std::span<char> buffer) override { return port->Read(buffer); }
  void purge() override { port->Purge(); }
  bool open() const override { return port->isOpen(); }
  void lost(std::string_view why) override;
  void close() override;
  clockTime now() override { return std::chrono::steady_clock::now(); }
  void sleepFor(std::chrono::nanoseconds d) override { (void)stop.waitFor(d); }
  void log(std::string_view kind, std::string_view text) override { sink(kind, text); }
  void step(std::string_view name) override;

  // The step reached last, and whether any step that writes to the tag
  // (writing and after) has begun: what an unfinished apply may have left.
  std::string currentStep() const;
  bool wroteAny() const { return wrote.load(); }
  // Whether the line went away under an exchange (the port was closed).
  bool lineLost() const { return gone.load(); }

  const std::shared_ptr<serialPort> port;
  // Called after each step change (the progress line redraws at once);
  // set before the operation starts.
  std::function<void()> onStep;

 private:
  logSink sink;
  stopToken stop;
  std::atomic<int> stepIndex{0};
  std::atomic<bool> wrote{false};
  std::atomic<bool> gone{false};
};

}  // namespace pv::cli
