// The page's connected port: the one COM port that connect opens and
// disconnect, an apply's restart, a lost line or shutdown closes, its busy
// flag and the step of the operation running on it; and the link that runs
// the read and apply procedures on it.
//
// Locks: mu guards port, busy and step, for a few field reads or writes
// only: it is never held across a call into the port or the log. Tag
// operations hold the app's opMu around their whole work; shutdown closes
// the port without opMu. The page's connect, read and apply also hold the
// port guard of the port they work on (after opMu), which the restart watch
// holds around its look at a port (without opMu): so the watch never opens a
// port the page is connecting, and holds up no work on other ports.
//
// A port left connected while idle is looked at every idleLineLook by a
// thread of the connection's own (made on the first attach): when its line
// has gone (the tag unplugged), it is closed as lost at once, so the status
// says so and the system can give the device's name to the next tag in the
// socket. The look runs only while it can take opMu without waiting: an
// operation on the port finds the loss itself.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "core/app.hpp"
#include "serial/serial_port.hpp"
#include "tag/link.hpp"

namespace pv::tag {

// One holder at a time for each COM port name (upper case, as openSerial
// names a port): the page's connect, read and apply on it and the restart
// watch's look at it. A holder of one port never waits for another's, and
// the watch never waits at all: a port the page is at work on is looked at
// later.
class portGuards {
 public:
  class hold {
   public:
    // Waits until nobody holds the port.
    hold(portGuards& g, std::string name);
    // Holds the port only when nobody does now (owns() says whether).
    hold(portGuards& g, std::string name, std::try_to_lock_t);
    ~hold();
    hold(const hold&) = delete;
    hold& operator=(const hold&) = delete;
    bool owns() const { return owned; }

   private:
    portGuards& g;
    std::string name;
    bool owned = false;
  };

 private:
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> held;
};

struct connection {
  explicit connection(app& a) : a(a) {}
  ~connection();
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  app& a;
  // The guards of the ports, shared with the restart watch.
  portGuards guards;
  // True while an apply of the page runs, from its request to its reply
  // (the wait for the read after an uncertain restart included).
  std::atomic<bool> applying{false};

  // The attached port while it is open, with its name.
  struct attached {
    std::shared_ptr<serialPort> port;
    std::string name;
  };
  std::optional<attached> currentPort();

  // What the status endpoint reports, read under one hold of mu.
  struct state {
    bool connected = false;
    std::string port;  // "" when not connected
    bool busy = false;
    std::string step;  // "" when idle
  };
  state snapshot();

  // Attaches a newly opened port (the caller has closed the one before)
  // and has it looked at while idle.
  void attach(std::shared_ptr<serialPort> p);
  // busy from just after a connect, read or apply takes opMu until just
  // before it lets go; clearing it clears the step too.
  void setBusy(bool value);
  void setStep(std::string_view name);
  // Detaches and closes the port, logging "COM CLOSED" when one was attached.
  void closePort();
  // Closes p, whose line has gone, at once; when it is the attached port it
  // is detached and "COM CLOSED (<why>)" logged.
  void closeLostPort(const std::shared_ptr<serialPort>& p, std::string_view why);

 private:
  void watchIdleLine();

  std::mutex mu;
  std::shared_ptr<serialPort> port;
  bool busy = false;
  std::string step;
  // The idle look's thread and its end, under mu.
  std::condition_variable watchCv;
  bool stopping = false;
  std::thread watcher;
};

// The connected port as a link, for one operation under opMu: each
// exchange takes the port attached at its start; the log is the app's, the
// clock the steady one, and the steps are the connection's.
struct connectedLink final : link {
  explicit connectedLink(connection& c) : link(c.a.waits), c(c) {}

  bool begin() override;
  status write(std::string_view bytes) override { return port->Write(bytes); }
  result<std::size_t> read(std::span<char> buffer) override { return port->Read(buffer); }
  void purge() override { port->Purge(); }
  bool open() const override { return port && port->isOpen(); }
  void lost(std::string_view why) override { c.closeLostPort(port, why); }
  void close() override { c.closePort(); }
  clockTime now() override { return std::chrono::steady_clock::now(); }
  void sleepFor(std::chrono::nanoseconds d) override;
  void log(std::string_view kind, std::string_view text) override { c.a.addLog(kind, text); }
  void step(std::string_view name) override { c.setStep(name); }

 private:
  connection& c;
  std::shared_ptr<serialPort> port;
};

}  // namespace pv::tag
