// tagsim: a simulated ranging tag on a pseudo-terminal.
//
// It opens a pty, links its slave into a COM directory under a COM name and
// answers the tag's AT commands there (or, with --socket, on the far end of
// an emulated USB serial adapter's character device socket), in the forms a real tag uses. Options
// make it misbehave the ways real tags do (pieces, refusals, silence,
// ranging chatter, stale reads) so tests and the demo can show the program
// coping. One thread, one poll loop.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct settings {
  long id = 5;
  long role = 0;
  long air = 6800;
  long filter = 1;
  long network = 42;
  long reporting = 0;
  bool sameValues(const settings& o) const {
    return id == o.id && role == o.role && air == o.air && filter == o.filter &&
           network == o.network;
  }
};

struct options {
  std::string comDir;
  std::string name = "COM7";
  settings initial;
  bool labelled = false;
  // The labelled form with the air rate's unit ("850K", "6800kbps") and a
  // report frequency line after it.
  bool units = false;
  bool onlyPlain = false;
  bool noLineEnd = false;
  std::size_t split = 0;
  long splitGap = 5;
  std::vector<std::string> errorOn;
  std::vector<std::string> failOn;
  struct answer {
    std::string command;
    std::string line;  // answered instead of carrying the command out
  };
  std::vector<answer> answers;
  struct delay {
    std::string command;
    long milliseconds;
  };
  std::vector<delay> delays;
  std::string unplugOn;
  bool silent = false;
  long ranging = 0;
  bool echo = false;
  long wrongReads = 0;
  long wrongSets = -1;  // how many set commands arm the wrong reads; -1 every one
  long setcfgAir = -1;  // the raw air rate AT+SETCFG stores; -1 the one it carries
  long restartDelay = 1500;
  bool forgetOnRestart = false;  // AT+SAVE says OK and stores nothing
  long staleAfterRestart = 0;    // ms of stale answers after a restart
  struct lateAck {
    std::string command;
    long milliseconds;
    std::string text;
  };
  std::vector<lateAck> lateAcks;
  std::optional<std::string> bootText;  // AT+RESTART keeps the line up and sends this
  std::string stateFile;
  std::string readyFile;
  // Socket mode: the character device socket the tag's bytes go over, and
  // the harness's datagram socket that unplugs and plugs its USB device.
  std::string socketPath;
  std::string replugPath;
  bool verbose = false;
  // The port's details, published as a USB device in a sysfs-like tree.
  struct usbDetails {
    std::optional<std::string> description, manufacturer, vid, pid, serial;
    bool any() const { return description || manufacturer || vid || pid || serial; }
  } usb;
};

volatile sig_atomic_t stopRequested = 0;
void onSignal(int) { stopRequested = 1; }

bool parseLong(std::string_view text, long& out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// CMD matches the line itself, or the line with an argument ("=...") or the
// query mark after it.
bool matches(std::string_view line, const std::string& cmd) {
  const std::string l = upper(line);
  const std::string c = upper(cmd);
  if (l == c) return true;
  return l.size() > c.size() && l.starts_with(c) && (l[c.size()] == '=' || l[c.size()] == '?');
}

std::string jsonString(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string jsonSettings(const settings& s) {
  return "{\"id\":" + std::to_string(s.id) + ",\"role\":" + std::to_string(s.role) +
         ",\"air\":" + std::to_string(s.air) + ",\"filter\":" + std::to_string(s.filter) +
         ",\"network\":" + std::to_string(s.network) +
         ",\"reporting\":" + std::to_string(s.reporting);
}

// Written whole and renamed into place, so a reader never sees half a line.
void writeFileAtomically(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) return;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  std::rename(tmp.c_str(), path.c_str());
}

void makeDirs(const std::string& path) {
  for (std::size_t at = 1; at != std::string::npos; at = path.find('/', at + 1)) {
    ::mkdir(path.substr(0, at).c_str(), 0700);
  }
  ::mkdir(path.c_str(), 0700);
}

// A USB device in <com-dir>/sys as the kernel shows one in /sys: the
// device's attributes, its interface with the tty below it, and the
// class/tty and dev/char links that lead to that tty. The dev/char link,
// named by the pseudo-terminal's device number, is made last and removed
// first, so whoever finds it finds the rest complete.
struct sysfsDevice {
  std::string sys, device, tty, classLink, charLink;

  void publish(const options& o, int slave) {
    struct stat st {};
    if (::fstat(slave, &st) != 0) return;
    sys = o.comDir + "/sys";
    device = sys + "/devices/tagsim/" + o.name;
    const std::string name = "tagsim-" + o.name;
    tty = device + "/" + o.name + ":1.0/tty/" + name;
    makeDirs(tty);
    auto attribute = [&](const char* file, const std::optional<std::string>& value, bool always) {
      if (value || always) writeFileAtomically(device + "/" + file, value.value_or("") + "\n");
    };
    // idVendor marks the USB device; a real one always has both IDs.
    attribute("idVendor", o.usb.vid, true);
    attribute("idProduct", o.usb.pid, true);
    attribute("manufacturer", o.usb.manufacturer, false);
    attribute("product", o.usb.description, false);
    attribute("serial", o.usb.serial, false);
    const std::string number =
        std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    writeFileAtomically(tty + "/dev", number + "\n");
    ::unlink((tty + "/device").c_str());
    if (::symlink(("../../../" + o.name + ":1.0").c_str(), (tty + "/device").c_str()) != 0) return;
    const std::string fromLinks =
        "../../devices/tagsim/" + o.name + "/" + o.name + ":1.0/tty/" + name;
    makeDirs(sys + "/class/tty");
    makeDirs(sys + "/dev/char");
    classLink = sys + "/class/tty/" + name;
    charLink = sys + "/dev/char/" + number;
    ::unlink(classLink.c_str());
    ::unlink(charLink.c_str());
    if (::symlink(fromLinks.c_str(), classLink.c_str()) != 0) return;
    if (::symlink(fromLinks.c_str(), charLink.c_str()) != 0) return;
  }

  // As on an unplug: the links go, then the device.
  void withdraw() {
    if (device.empty()) return;
    ::unlink(charLink.c_str());
    ::unlink(classLink.c_str());
    ::unlink((tty + "/device").c_str());
    ::unlink((tty + "/dev").c_str());
    for (const char* f : {"idVendor", "idProduct", "manufacturer", "product", "serial"}) {
      ::unlink((device + "/" + f).c_str());
    }
    // Empty folders only; another simulated tag may share the upper ones.
    for (std::string d = tty; d.size() > sys.size(); d = d.substr(0, d.rfind('/'))) {
      if (::rmdir(d.c_str()) != 0) break;
    }
    device.clear();
  }
};

struct tag {
  options opt;
  settings now;
  settings saved;
  settings savedBefore;  // what was saved before the last AT+SAVE that stored
  // After a restart, reads show `stale` until staleUntil.
  settings stale;
  std::optional<steady::time_point> staleUntil;
  bool staleWhenBack = false;  // the line is down: the stale time starts when it is back
  // While the tag restarts with its line up, it hears nothing.
  std::optional<steady::time_point> deafUntil;
  const options::lateAck* late = nullptr;  // the command being carried out acks late
  std::vector<std::string> commands;
  long wrongLeft = 0;
  long setsArmed = 0;
  void armWrongReads() {
    if (opt.wrongSets < 0 || setsArmed++ < opt.wrongSets) wrongLeft = opt.wrongReads;
  }

  int master = -1;
  int slave = -1;  // held open so the master never sees the line hang up
  std::string link;
  sysfsDevice published;
  std::string input;
  struct piece {
    std::string bytes;
    steady::time_point at;
  };
  std::deque<piece> output;
  // Late acknowledgements: held by the tag whatever becomes of the line, and
  // sent when due if the line is up then.
  std::deque<piece> lateOutput;
  std::optional<steady::time_point> downUntil;
  // Command lines received and when each is carried out: in order, each
  // after its delay and after the one before it.
  struct command {
    std::string line;
    steady::time_point at;
  };
  std::deque<command> inbox;
  steady::time_point nextRange{};
  long rangeCount = 0;

  bool up() const { return master >= 0 && !unplugged; }
  bool socketMode() const { return !opt.socketPath.empty(); }
  // Socket mode: the harness has been asked to take the device away for good.
  bool unplugged = false;

  // Socket mode: asks the harness to unplug the USB device (and plug it in
  // again, with the same serial number, after `back`).
  void askHarness(std::optional<milliseconds> back) {
    const std::string text =
        back ? "replug " + opt.name + " " + std::to_string(back->count()) : "unplug " + opt.name;
    if (opt.verbose) std::printf("HARNESS %s\n", text.c_str());
    if (opt.replugPath.empty()) return;
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::snprintf(to.sun_path, sizeof to.sun_path, "%s", opt.replugPath.c_str());
    if (::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
      std::fprintf(stderr, "tagsim: cannot ask the harness to %s: %s\n", text.c_str(),
                   std::strerror(errno));
    ::close(fd);
  }

  void say(std::string_view bytes) {
    if (opt.verbose) std::printf("TX %.*s\n", static_cast<int>(bytes.size()), bytes.data());
    auto at = output.empty() ? steady::now() : output.back().at;
    if (opt.split == 0) {
      output.push_back({std::string(bytes), at});
      return;
    }
    for (std::size_t i = 0; i < bytes.size(); i += opt.split) {
      if (!output.empty() || i > 0) at += milliseconds(opt.splitGap);
      output.push_back({std::string(bytes.substr(i, opt.split)), at});
    }
  }

  // An option's text with each "\\n" in it a line end.
  static std::string lines(std::string text) {
    for (std::size_t at; (at = text.find("\\n")) != std::string::npos;) text.replace(at, 2, "\r\n");
    return text;
  }

  // The OK of a set command, or its late acknowledgement when so asked.
  void ack() {
    if (late == nullptr) {
      say("OK\r\n");
      return;
    }
    if (opt.verbose) std::printf("LATE %s\n", late->text.c_str());
    auto at = steady::now() + milliseconds(late->milliseconds);
    auto pos = std::find_if(lateOutput.begin(), lateOutput.end(),
                            [&](const piece& p) { return p.at > at; });
    lateOutput.insert(pos, {lines(late->text) + "\r\n", at});
  }

  // What a read shows: the stale values for a while after a restart.
  const settings& shown() const { return staleUntil && steady::now() < *staleUntil ? stale : now; }

  // The restart: the saved settings come back, and what was not kept may
  // still show for a while (the values held before when they were not
  // saved, else the ones saved before them).
  void restart() {
    stale = now.sameValues(saved) ? savedBefore : now;
    now = saved;
    wrongLeft = 0;
    staleUntil.reset();
    if (opt.bootText) {
      // A USB serial bridge: the line stays up, the tag deaf while it starts.
      say(lines(*opt.bootText) + "\r\n");
      deafUntil = steady::now() + milliseconds(opt.restartDelay);
      if (opt.staleAfterRestart > 0) staleUntil = *deafUntil + milliseconds(opt.staleAfterRestart);
      return;
    }
    if (socketMode()) {
      // The USB device goes away and comes back under the same serial
      // number; meanwhile the tag starts and hears nothing.
      askHarness(milliseconds(opt.restartDelay));
      output.clear();
      inbox.clear();
      deafUntil = steady::now() + milliseconds(opt.restartDelay);
      if (opt.staleAfterRestart > 0) staleUntil = *deafUntil + milliseconds(opt.staleAfterRestart);
      return;
    }
    // The line drops at once, as the USB device goes away on a restart.
    drop();
    downUntil = steady::now() + milliseconds(opt.restartDelay);
    staleWhenBack = opt.staleAfterRestart > 0;
  }

  void flushDue() {
    const auto t = steady::now();
    while (!lateOutput.empty() && lateOutput.front().at <= t) {
      if (up()) {
        const std::string& b = lateOutput.front().bytes;
        if (::write(master, b.data(), b.size()) < 0) {
        }
      }
      lateOutput.pop_front();
    }
    while (up() && !output.empty() && output.front().at <= t) {
      const std::string& b = output.front().bytes;
      // Nobody reading and the queue full: the bytes are lost, as on a wire.
      if (::write(master, b.data(), b.size()) < 0) {
      }
      output.pop_front();
    }
    if (opt.verbose) std::fflush(stdout);
  }

  void saveState() const {
    if (opt.stateFile.empty()) return;
    std::string line = jsonSettings(now) + ",\"saved\":" + jsonSettings(saved) + "}";
    line += ",\"commands\":[";
    for (std::size_t i = 0; i < commands.size(); ++i) {
      if (i > 0) line += ',';
      line += jsonString(commands[i]);
    }
    line += "]}\n";
    writeFileAtomically(opt.stateFile, line);
  }

  // Socket mode: connects to the character device's socket, which its
  // emulator may still be making.
  bool connectSocket() {
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    if (opt.socketPath.size() >= sizeof to.sun_path) {
      errno = ENAMETOOLONG;
      return false;
    }
    std::snprintf(to.sun_path, sizeof to.sun_path, "%s", opt.socketPath.c_str());
    const auto until = steady::now() + std::chrono::seconds(10);
    for (;;) {
      master = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (master < 0) return false;
      if (::connect(master, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) break;
      const int code = errno;
      ::close(master);
      master = -1;
      errno = code;
      if ((code != ENOENT && code != ECONNREFUSED) || steady::now() >= until || stopRequested)
        return false;
      pollfd none{-1, 0, 0};
      ::poll(&none, 0, 50);
    }
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    if (!opt.readyFile.empty()) {
      writeFileAtomically(opt.readyFile, opt.socketPath + "\n");
    } else {
      std::printf("READY %s\n", opt.socketPath.c_str());
      std::fflush(stdout);
    }
    return true;
  }

  bool open() {
    if (socketMode()) return connectSocket();
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return false;
    const char* slavePath = ::ptsname(master);
    if (slavePath == nullptr) return false;
    slave = ::open(slavePath, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave < 0) return false;
    // Raw from the start: no echo of our own chatter back into the master
    // before the program has set the line up.
    termios tio{};
    ::tcgetattr(slave, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(slave, TCSANOW, &tio);
    link = opt.comDir + "/" + opt.name;
    ::unlink(link.c_str());
    if (opt.usb.any()) published.publish(opt, slave);
    if (::symlink(slavePath, link.c_str()) != 0) return false;
    if (!opt.readyFile.empty()) {
      writeFileAtomically(opt.readyFile, link + "\n");
    } else {
      std::printf("READY %s\n", link.c_str());
      std::fflush(stdout);
    }
    return true;
  }

  void drop() {
    if (socketMode() && !stopRequested && master >= 0) {
      // Unplugged: the device goes and never comes back.
      askHarness(std::nullopt);
      unplugged = true;
      input.clear();
      output.clear();
      inbox.clear();
      return;
    }
    if (!link.empty()) ::unlink(link.c_str());
    published.withdraw();
    if (!opt.readyFile.empty()) ::unlink(opt.readyFile.c_str());
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
    master = slave = -1;
    input.clear();
    output.clear();
    inbox.clear();
  }

  long delayFor(std::string_view line) const {
    long ms = 0;
    for (const auto& [cmd, d] : opt.delays)
      if (matches(line, cmd)) ms = d;
    return ms;
  }

  // Carries out every command whose time has come.
  void handleDue() {
    while (up() && !inbox.empty() && inbox.front().at <= steady::now()) {
      std::string line = std::move(inbox.front().line);
      inbox.pop_front();
      handle(std::move(line));
    }
  }

  std::string configReply() const {
    settings s = shown();
    if (wrongLeft > 0) s.id = (s.id + 1) % 64;
    if (!opt.labelled) {
      return "GETCFG: " + std::to_string(s.id) + "," + std::to_string(s.role) + "," +
             std::to_string(s.air) + "," + std::to_string(s.filter) + "\r\n";
    }
    const std::string role = s.role == 0 ? "TAG" : s.role == 1 ? "ANCHOR" : std::to_string(s.role);
    if (opt.units) {
      const std::string air = s.air == 850       ? "850K"
                              : s.air == 6800    ? "6800kbps"
                              : s.air == 850000  ? "850000 bps"
                              : s.air == 6800000 ? "6.8 Mbps"
                                                 : std::to_string(s.air);
      return "Device ID: " + std::to_string(s.id) + "\r\nRole: " + role + "\r\nAir Rate: " + air +
             "\r\nReport Freq: 1 Hz\r\nFilter: " + std::to_string(s.filter) + "\r\n";
    }
    const std::string air = s.air == 6800 ? "6.8" : std::to_string(s.air);
    return "DEVICE ID: " + std::to_string(s.id) + "\r\nROLE: " + role + "\r\nAIR RATE: " + air +
           "\r\nFILTER: " + std::to_string(s.filter) + "\r\n";
  }

  std::string networkReply() const {
    long n = shown().network;
    if (wrongLeft > 0) n = (n + 1) % 10000;
    if (!opt.labelled) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "GETPAN: %04ld\r\n", n);
      return buf;
    }
    return "PAN ID: " + std::to_string(n) + "\r\n";
  }

  // A read's reply as sent: without its last line end when so asked.
  std::string readReply(std::string text) const {
    if (opt.noLineEnd && text.ends_with("\r\n")) text.resize(text.size() - 2);
    return text;
  }

  // The arguments of "CMD=a,b,..." as numbers, or nothing when malformed.
  static std::optional<std::vector<long>> arguments(std::string_view line, std::size_t count) {
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::vector<long> out;
    std::string_view rest = line.substr(eq + 1);
    while (true) {
      const auto comma = rest.find(',');
      long v = 0;
      if (!parseLong(rest.substr(0, comma), v) || v < 0) return std::nullopt;
      out.push_back(v);
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
    if (out.size() != count) return std::nullopt;
    return out;
  }

  void handle(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) return;
    if (opt.verbose) std::printf("RX %s\n", line.c_str());
    commands.push_back(line);
    if (opt.silent || (deafUntil && steady::now() < *deafUntil)) {
      saveState();
      return;
    }
    if (!opt.unplugOn.empty() && matches(line, opt.unplugOn)) {
      saveState();
      drop();  // and no return: downUntil stays unset
      return;
    }
    if (opt.echo) say(line + "\r\n");
    const std::string cmd = upper(line);
    auto refusedWith = [&](const std::vector<std::string>& list) {
      for (const auto& c : list) {
        if (matches(line, c)) return true;
      }
      return false;
    };
    const std::string* answer = nullptr;
    for (const auto& [c, text] : opt.answers)
      if (matches(line, c)) answer = &text;
    late = nullptr;
    for (const auto& l : opt.lateAcks)
      if (matches(line, l.command)) late = &l;
    if (answer) {
      say(*answer + "\r\n");
    } else if (refusedWith(opt.errorOn)) {
      say("ERROR\r\n");
    } else if (refusedWith(opt.failOn)) {
      say("FAIL\r\n");
    } else if (cmd == "AT+GETCFG" || cmd == "AT+GETCFG?") {
      if (!(opt.onlyPlain && cmd.back() == '?')) {
        say(readReply(configReply()));
        if (wrongLeft > 0) --wrongLeft;
      }
    } else if (cmd == "AT+GETPAN" || cmd == "AT+GETPAN?") {
      if (!(opt.onlyPlain && cmd.back() == '?')) {
        say(readReply(networkReply()));
        if (wrongLeft > 0) --wrongLeft;
      }
    } else if (cmd.starts_with("AT+SETCFG=")) {
      const auto a = arguments(line, 4);
      if (a && (*a)[0] <= 63 && (*a)[1] <= 1 && (*a)[3] <= 1) {
        now.id = (*a)[0];
        now.role = (*a)[1];
        now.air = opt.setcfgAir >= 0 ? opt.setcfgAir : (*a)[2];
        now.filter = (*a)[3];
        armWrongReads();
        ack();
      } else {
        say("ERROR\r\n");
      }
    } else if (cmd.starts_with("AT+SETPAN=")) {
      const std::string digits = line.substr(10);
      long v = 0;
      if (digits.size() == 4 && parseLong(digits, v)) {
        now.network = v;
        armWrongReads();
        ack();
      } else {
        say("ERROR\r\n");
      }
    } else if (cmd == "AT+SETRPT=0" || cmd == "AT+SETRPT=1") {
      now.reporting = cmd.back() - '0';
      ack();
    } else if (cmd == "AT+SAVE") {
      if (!opt.forgetOnRestart) {
        savedBefore = saved;
        saved = now;
      }
      ack();
    } else if (cmd == "AT+RESTART") {
      restart();
    } else {
      say("ERROR\r\n");
    }
    saveState();
  }

  void readInput() {
    char buf[512];
    for (;;) {
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n == 0 && socketMode()) stopRequested = 1;  // the emulator has ended
      if (n <= 0) return;
      if (unplugged) continue;  // nothing reaches a tag without its device
      input.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      while (up() && (nl = input.find('\n')) != std::string::npos) {
        std::string line = input.substr(0, nl);
        input.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto at = steady::now() + milliseconds(delayFor(line));
        if (!inbox.empty() && inbox.back().at > at) at = inbox.back().at;
        inbox.push_back({std::move(line), at});
      }
      handleDue();
      if (!up()) return;
    }
  }

  void sendRange() {
    static constexpr long distances[] = {1234, 1187, 1302, 1250, 1221};
    const long d = distances[rangeCount++ % 5];
    say("RANGE: T" + std::to_string(now.id) + " A0 " + std::to_string(d) + "mm\r\n");
  }

  int run() {
    now = saved = savedBefore = opt.initial;
    saveState();
    if (!open()) {
      if (socketMode())
        std::fprintf(stderr, "tagsim: cannot connect to %s: %s\n", opt.socketPath.c_str(),
                     std::strerror(errno));
      else
        std::fprintf(stderr, "tagsim: cannot create the line at %s/%s: %s\n", opt.comDir.c_str(),
                     opt.name.c_str(), std::strerror(errno));
      drop();
      return 1;
    }
    nextRange = steady::now() + milliseconds(opt.ranging);
    while (!stopRequested) {
      auto t = steady::now();
      if (downUntil && t >= *downUntil) {
        downUntil.reset();
        if (!open()) {
          std::fprintf(stderr, "tagsim: cannot bring the line back: %s\n", std::strerror(errno));
          drop();
          return 1;
        }
        if (staleWhenBack) staleUntil = steady::now() + milliseconds(opt.staleAfterRestart);
        staleWhenBack = false;
      }
      if (up() && opt.ranging > 0 && !opt.silent && t >= nextRange) {
        sendRange();
        nextRange = t + milliseconds(opt.ranging);
      }
      handleDue();
      flushDue();
      // Wake for the next command due, piece, ranging line or return from a
      // restart; never sleep long, so a signal is noticed soon.
      auto until = t + milliseconds(200);
      if (!inbox.empty() && inbox.front().at < until) until = inbox.front().at;
      if (!output.empty() && output.front().at < until) until = output.front().at;
      if (!lateOutput.empty() && lateOutput.front().at < until) until = lateOutput.front().at;
      if (up() && opt.ranging > 0 && nextRange < until) until = nextRange;
      if (downUntil && *downUntil < until) until = *downUntil;
      const auto wait = std::chrono::ceil<milliseconds>(until - steady::now()).count();
      pollfd p{master, POLLIN, 0};
      const bool listening = up() || (socketMode() && master >= 0);
      const int r = ::poll(&p, listening ? 1 : 0, wait > 0 ? static_cast<int>(wait) : 0);
      if (r > 0 && (p.revents & POLLIN)) readInput();
      if (r > 0 && socketMode() && (p.revents & (POLLHUP | POLLERR))) break;
    }
    stopRequested = 1;
    drop();
    return 0;
  }
};

// ---- Options ----------------------------------------------------------------
//
// One table drives both the parser and --help, so that an option cannot be
// taken without being shown, or shown as it is not taken.

using optionValues = std::vector<std::string>;

struct optionRow {
  std::string_view name;
  // What follows the option, one word per value it takes ("CMD MS"); empty
  // for a switch.
  std::string_view values;
  // Its text in --help; each '\n' starts a line under the text's column.
  std::string_view help;
  // What is wrong when its values are missing or do not fit.
  std::string_view complaint;
  // Sets the option from its values; false when they do not fit.
  bool (*take)(options& o, const optionValues& v);
};

// A count or a time: a whole number, not negative.
bool number(const std::string& text, long& out) { return parseLong(text, out) && out >= 0; }

bool fourHexDigits(std::string& v) {
  if (v.size() != 4 || v.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    return false;
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return true;
}

void printHelp();

// Every option, in the order --help lists them.
const optionRow optionTable[] = {
    {"--com-dir", "DIR", "directory for the COM link (default $ZORIVANTEL_PV_COM_DIR)",
     "--com-dir needs a directory",
     [](options& o, const optionValues& v) {
       o.comDir = v[0];
       return true;
     }},
    {"--name", "COMn", "COM name of the link (default COM7)", "--name needs a COM name",
     [](options& o, const optionValues& v) {
       o.name = v[0];
       return !o.name.empty();
     }},
    {"--id", "N", "initial Tag ID (default 5)", "--id needs a number",
     [](options& o, const optionValues& v) { return number(v[0], o.initial.id); }},
    {"--role", "N", "initial role, 0 tag, 1 anchor (default 0)", "--role needs a number",
     [](options& o, const optionValues& v) { return number(v[0], o.initial.role); }},
    {"--air", "N", "initial raw air rate, e.g. 6800, 850 or 1 (default 6800)",
     "--air needs a number",
     [](options& o, const optionValues& v) { return number(v[0], o.initial.air); }},
    {"--filter", "N", "initial range filter flag (default 1)", "--filter needs a number",
     [](options& o, const optionValues& v) { return number(v[0], o.initial.filter); }},
    {"--network", "N", "initial Network ID (default 42)", "--network needs a number",
     [](options& o, const optionValues& v) { return number(v[0], o.initial.network); }},
    {"--form", "F",
     "reply form: compact (GETCFG: 5,0,6800,1), labelled (DEVICE ID: 5 ...) or\n"
     "units (labelled, the air rate with its unit, 850K or 6800kbps, and a\n"
     "Report Freq: 1 Hz line)",
     "--form is compact, labelled or units",
     [](options& o, const optionValues& v) {
       if (v[0] != "compact" && v[0] != "labelled" && v[0] != "units") return false;
       o.labelled = v[0] != "compact";
       o.units = v[0] == "units";
       return true;
     }},
    {"--only-plain", "", "answer AT+GETCFG and AT+GETPAN only; stay silent on the '?' forms", "",
     [](options& o, const optionValues&) {
       o.onlyPlain = true;
       return true;
     }},
    {"--no-line-end", "", "leave the line end off the last line of every GETCFG/GETPAN reply", "",
     [](options& o, const optionValues&) {
       o.noLineEnd = true;
       return true;
     }},
    {"--split", "N", "send every reply in pieces of N bytes", "--split needs a number",
     [](options& o, const optionValues& v) {
       long n = 0;
       if (!number(v[0], n)) return false;
       o.split = static_cast<std::size_t>(n);
       return true;
     }},
    {"--split-gap", "MS", "pause between pieces (default 5)", "--split-gap needs milliseconds",
     [](options& o, const optionValues& v) { return number(v[0], o.splitGap); }},
    {"--error-on", "CMD",
     "answer ERROR to CMD and ignore it (repeatable; AT+SETCFG matches\n"
     "AT+SETCFG=..., AT+GETCFG matches both forms, AT+GETCFG? only one)",
     "--error-on needs a command",
     [](options& o, const optionValues& v) {
       o.errorOn.push_back(v[0]);
       return true;
     }},
    {"--fail-on", "CMD", "the same, answering FAIL", "--fail-on needs a command",
     [](options& o, const optionValues& v) {
       o.failOn.push_back(v[0]);
       return true;
     }},
    {"--answer", "CMD TEXT",
     "answer the line TEXT to CMD instead of carrying CMD out (repeatable;\n"
     "CMD matches as for --error-on), e.g. --answer AT+RESTART \"ERROR: busy\"",
     "--answer needs a command and a text",
     [](options& o, const optionValues& v) {
       o.answers.push_back({v[0], v[1]});
       return true;
     }},
    {"--delay", "CMD MS",
     "take MS milliseconds before carrying out and answering CMD; the\n"
     "commands after it wait their turn, as on a busy tag (repeatable)",
     "--delay needs a command and milliseconds",
     [](options& o, const optionValues& v) {
       long n = 0;
       if (!number(v[1], n)) return false;
       o.delays.push_back({v[0], n});
       return true;
     }},
    {"--unplug-on", "CMD",
     "when CMD arrives, the line goes away for good, as when the adapter is\n"
     "unplugged: the link is removed and never comes back",
     "--unplug-on needs a command",
     [](options& o, const optionValues& v) {
       o.unplugOn = v[0];
       return true;
     }},
    {"--silent", "", "answer nothing and change nothing (commands are still recorded)", "",
     [](options& o, const optionValues&) {
       o.silent = true;
       return true;
     }},
    {"--ranging", "MS", "send a line like \"RANGE: T5 A0 1234mm\" every MS milliseconds",
     "--ranging needs milliseconds",
     [](options& o, const optionValues& v) { return number(v[0], o.ranging); }},
    {"--echo", "", "echo each command line before the reply", "",
     [](options& o, const optionValues&) {
       o.echo = true;
       return true;
     }},
    {"--wrong-reads", "N",
     "after AT+SETCFG or AT+SETPAN, answer the next N GETCFG/GETPAN reads\n"
     "with Tag ID+1 and Network ID+1 (mod 64, 10000), so verification fails",
     "--wrong-reads needs a number",
     [](options& o, const optionValues& v) { return number(v[0], o.wrongReads); }},
    {"--wrong-sets", "K",
     "only the first K set commands arm --wrong-reads (default: all), so\n"
     "a later apply attempt verifies",
     "--wrong-sets needs a number",
     [](options& o, const optionValues& v) { return number(v[0], o.wrongSets); }},
    {"--setcfg-air", "N",
     "AT+SETCFG stores raw air rate N, whatever it carries (a tag that\n"
     "changes its air rate when written)",
     "--setcfg-air needs a number",
     [](options& o, const optionValues& v) { return number(v[0], o.setcfgAir); }},
    {"--restart-delay", "MS", "how long AT+RESTART keeps the line down (default 1500)",
     "--restart-delay needs milliseconds",
     [](options& o, const optionValues& v) { return number(v[0], o.restartDelay); }},
    {"--forget-on-restart", "",
     "AT+SAVE answers OK but stores nothing, so the tag comes back from\n"
     "AT+RESTART with the settings it had before",
     "",
     [](options& o, const optionValues&) {
       o.forgetOnRestart = true;
       return true;
     }},
    {"--stale-after-restart", "MS",
     "for MS after it is back from AT+RESTART, answer reads with what the\n"
     "restart did not keep: the values held before it when they were not\n"
     "saved (with --forget-on-restart: the values asked), else the values\n"
     "saved before the last AT+SAVE (the old ones), as a stale cache",
     "--stale-after-restart needs milliseconds",
     [](options& o, const optionValues& v) { return number(v[0], o.staleAfterRestart); }},
    {"--late-ack", "CMD MS TEXT",
     "carry CMD out and acknowledge it with the line TEXT MS milliseconds\n"
     "later instead of OK at once (repeatable; \\n in TEXT starts a new\n"
     "line); it is sent over a restart too, when the line is up then",
     "--late-ack needs a command, milliseconds and a text",
     [](options& o, const optionValues& v) {
       long n = 0;
       if (!number(v[1], n)) return false;
       o.lateAcks.push_back({v[0], n, v[2]});
       return true;
     }},
    {"--boot-text", "TEXT",
     "AT+RESTART keeps the line up (a USB serial bridge): the tag sends\n"
     "TEXT at once (\\n starts a new line), hears nothing for\n"
     "--restart-delay, then answers with its saved settings",
     "--boot-text needs a text",
     [](options& o, const optionValues& v) {
       o.bootText = v[0];
       return true;
     }},
    {"--state-file", "PATH",
     "after every command write the state as one JSON line: id, role, air,\n"
     "filter, network, reporting, saved {...} and commands [all lines received]",
     "--state-file needs a path",
     [](options& o, const optionValues& v) {
       o.stateFile = v[0];
       return true;
     }},
    {"--ready-file", "PATH",
     "write the link's path here whenever the link exists (removed while\n"
     "the line is down); without it, print \"READY <link>\" on stdout",
     "--ready-file needs a path",
     [](options& o, const optionValues& v) {
       o.readyFile = v[0];
       return true;
     }},
    {"--socket", "PATH",
     "speak over the Unix socket at PATH (an emulated USB serial adapter's\n"
     "character device) instead of a pty; no COM link is made",
     "--socket needs a path",
     [](options& o, const optionValues& v) {
       o.socketPath = v[0];
       return true;
     }},
    {"--replug-to", "PATH",
     "with --socket: AT+RESTART sends \"replug <name> <restart-delay>\" and\n"
     "--unplug-on \"unplug <name>\" to the datagram socket at PATH, whose\n"
     "owner takes the USB device away (and plugs it in again)",
     "--replug-to needs a path",
     [](options& o, const optionValues& v) {
       o.replugPath = v[0];
       return true;
     }},
    {"--verbose", "", "print every line received (RX) and sent (TX) on stdout", "",
     [](options& o, const optionValues&) {
       o.verbose = true;
       return true;
     }},
    {"--description", "TEXT", "what the port says it is (a USB product string)",
     "--description needs a text",
     [](options& o, const optionValues& v) {
       o.usb.description = v[0];
       return true;
     }},
    {"--manufacturer", "TEXT", "the manufacturer string", "--manufacturer needs a text",
     [](options& o, const optionValues& v) {
       o.usb.manufacturer = v[0];
       return true;
     }},
    {"--vid", "HEX", "the USB vendor ID, four hex digits", "--vid needs four hex digits",
     [](options& o, const optionValues& v) {
       std::string id = v[0];
       if (!fourHexDigits(id)) return false;
       o.usb.vid = id;
       return true;
     }},
    {"--pid", "HEX", "the USB product ID, four hex digits", "--pid needs four hex digits",
     [](options& o, const optionValues& v) {
       std::string id = v[0];
       if (!fourHexDigits(id)) return false;
       o.usb.pid = id;
       return true;
     }},
    {"--serial", "TEXT",
     "the serial number. Any of these five publishes the port's details\n"
     "under <com-dir>/sys, laid out as the kernel's sysfs lays out a\n"
     "USB device, keyed by the pseudo-terminal's device number",
     "--serial needs a text",
     [](options& o, const optionValues& v) {
       o.usb.serial = v[0];
       return true;
     }},
    {"--help", "", "show this text", "",
     [](options&, const optionValues&) {
       printHelp();
       std::exit(0);
       return true;
     }},
};

// How many values an option takes: the words of its values column.
std::size_t valueCount(const optionRow& row) {
  if (row.values.empty()) return 0;
  return 1 + static_cast<std::size_t>(std::count(row.values.begin(), row.values.end(), ' '));
}

void printHelp() {
  constexpr std::size_t column = 21;  // where the texts start, after two spaces
  std::string out =
      "usage: tagsim [options]\n"
      "A simulated tag on a pseudo-terminal, linked as <com-dir>/<name>\n"
      "(with --socket: on an emulated USB serial adapter's socket).\n";
  for (const optionRow& row : optionTable) {
    std::string left(row.name);
    if (!row.values.empty()) {
      left += ' ';
      left += row.values;
    }
    out += "  ";
    out += left;
    out.append(left.size() < column ? column - left.size() : 1, ' ');
    for (const char c : row.help) {
      out += c;
      if (c == '\n') out.append(2 + column, ' ');
    }
    out += '\n';
  }
  out +=
      "Commands: AT+GETCFG[?], AT+GETPAN[?], AT+SETCFG=id,role,air,filter, AT+SETPAN=dddd,\n"
      "AT+SETRPT=0|1, AT+SAVE (stores the settings), AT+RESTART (drops the line, reloads the "
      "saved\n"
      "settings and comes back under the same name). Set commands answer OK, unknown ones ERROR.\n"
      "Ends on SIGTERM or SIGINT, removing its link.\n";
  std::fputs(out.c_str(), stdout);
}

bool parseOptions(int argc, char** argv, options& o) {
  if (const char* d = std::getenv("ZORIVANTEL_PV_COM_DIR")) o.comDir = d;
  auto bad = [](std::string_view what) {
    std::fprintf(stderr, "tagsim: %.*s (see --help)\n", static_cast<int>(what.size()), what.data());
    return false;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const auto row = std::find_if(std::begin(optionTable), std::end(optionTable),
                                  [&](const optionRow& r) { return r.name == a; });
    if (row == std::end(optionTable)) return bad("unknown option " + std::string(a));
    const std::size_t n = valueCount(*row);
    if (static_cast<std::size_t>(argc - 1 - i) < n) return bad(row->complaint);
    const optionValues values(argv + i + 1, argv + i + 1 + n);
    i += static_cast<int>(n);
    if (!row->take(o, values)) return bad(row->complaint);
  }
  if (o.comDir.empty() && o.socketPath.empty())
    return bad("no COM directory: give --com-dir or set ZORIVANTEL_PV_COM_DIR");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  tag t;
  if (!parseOptions(argc, argv, t.opt)) return 2;
  if (!t.opt.comDir.empty()) ::mkdir(t.opt.comDir.c_str(), 0700);

  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  return t.run();
}
