// A link over a COM port that its owner opened for a moment of its own (the
// check of a tag after its restart, each port of a batch): the port is not
// the page's connected port, so nothing here touches the connection or what
// /api/status reports. The log is the app's (its lines named by logPort
// when given: a batch's), the clock the steady one; the steps go to onStep
// when given. The owner closes the port when it is done.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/app.hpp"
#include "serial/serial_port.hpp"
#include "tag/link.hpp"

namespace pv::tag {

struct portLink : link {
  portLink(std::shared_ptr<serialPort> p, app& a, std::string logPort = {},
           std::function<void(std::string_view)> onStep = {})
      : link(a.waits),
        port(std::move(p)),
        a(a),
        logPort(std::move(logPort)),
        onStep(std::move(onStep)) {}

  bool begin() override { return port->isOpen(); }
  status write(std::string_view bytes) override { return port->Write(bytes); }
  result<std::size_t> read(std::span<char> buffer) override { return port->Read(buffer); }
  void purge() override { port->Purge(); }
  bool open() const override { return port->isOpen(); }
  // A lost line is closed at once; the owner notes the end of its work.
  void lost(std::string_view) override { port->Close(); }
  void close() override { port->Close(); }
  clockTime now() override { return std::chrono::steady_clock::now(); }
  void sleepFor(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
  void log(std::string_view kind, std::string_view text) override { a.addLog(kind, text, logPort); }
  void step(std::string_view s) override {
    if (onStep) onStep(s);
  }

 private:
  std::shared_ptr<serialPort> port;
  app& a;
  std::string logPort;
  std::function<void(std::string_view)> onStep;
};

}  // namespace pv::tag
