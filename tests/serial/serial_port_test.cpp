// The COM port against a real pseudo-terminal: names, opening and its
// errors, the read timing of the Windows port, a line that dies, and Close.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "serial/pty_line.hpp"
#include "serial/serial_port.hpp"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

std::chrono::milliseconds since(steady::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - start);
}

class SerialPortTest : public ::testing::Test {
 protected:
  pvtest::comDir dir;
  pvtest::ptyLine line;

  void SetUp() override {
    ASSERT_TRUE(line.ok());
    dir.link("com7", line.slave);
  }

  std::shared_ptr<pv::serialPort> open7() {
    auto port = pv::openSerial("COM7");
    EXPECT_TRUE(port.has_value()) << port.error().message;
    return port ? *port : nullptr;
  }
};

TEST_F(SerialPortTest, LowerCaseNameOpensTheDeviceAndCarriesTheUpperCaseName) {
  auto port = pv::openSerial("com7");
  ASSERT_TRUE(port.has_value()) << port.error().message;
  EXPECT_EQ((*port)->name, "COM7");
  EXPECT_TRUE((*port)->isOpen());

  ASSERT_TRUE((*port)->Write("AT+GETCFG?\r\n"));
  EXPECT_EQ(line.receive(12), "AT+GETCFG?\r\n");

  line.send("GETCFG: 5,0,6800,1\r\n");
  std::string got;
  char buf[256];
  for (int i = 0; i < 20 && got.size() < 20; ++i) {
    auto n = (*port)->Read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().message;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "GETCFG: 5,0,6800,1\r\n");
}

// Every refused name exists in the COM directory as a working device, so an
// open that reached the OS would succeed: the refusal must come first.
TEST_F(SerialPortTest, MalformedNamesAreRefusedBeforeTheDeviceIsTouched) {
  const std::vector<std::string> refused = {"COM1000",
                                            "COM",
                                            "COMX",
                                            " COM7",
                                            "COM7 ",
                                            "COM7\n",
                                            "COM7\r\n",
                                            "COM-7",
                                            "LPT1",
                                            "COM7x",
                                            std::string("COM7\0", 5)};
  for (const auto& name : refused) {
    if (name.find('\0') == std::string::npos) dir.link(name, line.slave);
  }
  for (const auto& name : refused) {
    auto port = pv::openSerial(name);
    ASSERT_FALSE(port.has_value()) << "opened " << name;
    EXPECT_EQ(port.error().message, "invalid COM port") << name;
  }
}

TEST_F(SerialPortTest, MissingDeviceNamesThePortAsGivenAndSaysItIsGone) {
  auto port = pv::openSerial("com3");
  ASSERT_FALSE(port.has_value());
  EXPECT_EQ(port.error().message,
            "cannot open com3: the port is gone or not answering; check that the tag is plugged "
            "in, then pick its port again: No such file or directory");
}

TEST_F(SerialPortTest, SecondOpenOfABusyPortIsRefusedUntilTheFirstCloses) {
  auto first = open7();
  ASSERT_TRUE(first);
  auto second = pv::openSerial("com7");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message,
            "cannot open com7: the port is in use by another program (a serial terminal, or a "
            "second copy of this one); close it and try again: Device or resource busy");

  first->Close();
  auto again = pv::openSerial("COM7");
  EXPECT_TRUE(again.has_value()) << again.error().message;
}

// The device node without permission for this user. Root passes every
// permission check, so as root the open is tried by a child that has become
// nobody; the message comes back through a pipe.
std::string openWithoutPermission(const std::string& name) {
  if (::geteuid() != 0) {
    auto port = pv::openSerial(name);
    return port ? std::string("opened") : port.error().message;
  }
  int out[2];
  if (::pipe(out) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    std::string message = "could not become nobody";
    if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0) {
      auto port = pv::openSerial(name);
      message = port ? std::string("opened") : port.error().message;
    }
    (void)!::write(out[1], message.data(), message.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string message;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) message.append(buf, n);
  ::close(out[0]);
  ::waitpid(child, nullptr, 0);
  return message;
}

// The advice names the device behind the COM name, its owner, group and
// mode as the system has them, and the group to join only when that group
// may use it.
TEST_F(SerialPortTest, NodeThisUserMayNotOpenSaysWhatToDo) {
  // The COM directory must let the child through to the node itself.
  ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
  char real[PATH_MAX];
  ASSERT_NE(::realpath(line.slave.c_str(), real), nullptr);
  const std::string device = real;
  struct stat st {};
  ASSERT_EQ(::stat(device.c_str(), &st), 0);
  const group* own = ::getgrgid(st.st_gid);
  const std::string groupName = own ? own->gr_name : std::to_string(st.st_gid);
  const passwd* owner = ::getpwuid(st.st_uid);
  const std::string ownerName = owner ? owner->pw_name : std::to_string(st.st_uid);
  const std::string seen =
      device + " (owner " + ownerName + ", group " + groupName + ", mode 0000)";

  ASSERT_EQ(::chmod(line.slave.c_str(), 0), 0);
  // Nobody is in no group; a user that is not root owns its own terminal.
  EXPECT_EQ(openWithoutPermission("com7"),
            "cannot open com7: " +
                (::geteuid() == 0
                     ? "only root may use " + seen + "; adding this user to a group does not help"
                     : "this user owns " + seen +
                           ", but its mode does not let its owner read and write it (chmod u+rw " +
                           device + ")") +
                ": Permission denied");

  // Open to its group: nobody is told to join it.
  if (::geteuid() == 0) {
    const group* dialout = ::getgrnam("dialout");
    const gid_t gid = dialout ? dialout->gr_gid : 20;
    const std::string name = dialout ? "dialout" : "20";
    ASSERT_EQ(::chown(line.slave.c_str(), static_cast<uid_t>(-1), gid), 0);
    ASSERT_EQ(::chmod(line.slave.c_str(), 0660), 0);
    EXPECT_EQ(openWithoutPermission("com7"),
              "cannot open com7: this user may not use " + device + " (owner " + ownerName +
                  ", group " + name + ", mode 0660); add it to the " + name +
                  " group (sudo usermod -aG " + name +
                  " $USER), then log out and in again: " + "Permission denied");
    ASSERT_EQ(::chown(line.slave.c_str(), static_cast<uid_t>(-1), st.st_gid), 0);
  }
  ::chmod(line.slave.c_str(), 0620);
}

TEST_F(SerialPortTest, SilentLineReadsNothingAfterAboutFiftyMilliseconds) {
  auto port = open7();
  ASSERT_TRUE(port);
  char buf[64];
  const auto start = steady::now();
  auto n = port->Read(buf);
  const auto took = since(start);
  ASSERT_TRUE(n.has_value()) << n.error().message;
  EXPECT_EQ(*n, 0u);
  EXPECT_GE(took, 40ms);
  EXPECT_LE(took, 500ms);
}

// Pieces less than 20 ms apart belong to one read. The writer's own gaps are
// measured; a run that a busy machine stretched past 20 ms proves nothing
// and is tried again.
TEST_F(SerialPortTest, ReplyInQuickPiecesArrivesWholeInOneRead) {
  auto port = open7();
  ASSERT_TRUE(port);
  const std::vector<std::string> pieces = {"GETCFG", ": 5,0,", "6800,1\r\n"};
  bool fair = false;
  for (int attempt = 0; attempt < 5 && !fair; ++attempt) {
    port->Purge();
    std::vector<steady::time_point> sent;
    line.send(pieces[0]);
    sent.push_back(steady::now());
    std::thread writer([&] {
      for (std::size_t i = 1; i < pieces.size(); ++i) {
        std::this_thread::sleep_for(3ms);
        line.send(pieces[i]);
        sent.push_back(steady::now());
      }
    });
    char buf[256];
    auto n = port->Read(buf);
    writer.join();
    fair = true;
    for (std::size_t i = 1; i < sent.size(); ++i) fair = fair && sent[i] - sent[i - 1] < 12ms;
    if (!fair) continue;
    ASSERT_TRUE(n.has_value()) << n.error().message;
    EXPECT_EQ(std::string(buf, *n), "GETCFG: 5,0,6800,1\r\n");
  }
  if (!fair) GTEST_SKIP() << "the machine was too busy to send pieces 12 ms apart";
}

TEST_F(SerialPortTest, PauseLongerThanTheIntervalEndsTheRead) {
  auto port = open7();
  ASSERT_TRUE(port);
  line.send("GETPAN: ");
  std::thread writer([&] {
    std::this_thread::sleep_for(300ms);
    line.send("0042\r\n");
  });
  char buf[256];
  auto first = port->Read(buf);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(std::string(buf, *first), "GETPAN: ");
  writer.join();
  auto second = port->Read(buf);
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_EQ(std::string(buf, *second), "0042\r\n");
}

TEST_F(SerialPortTest, FullBufferEndsTheReadAndKeepsTheRest) {
  auto port = open7();
  ASSERT_TRUE(port);
  line.send("0123456789");
  std::this_thread::sleep_for(50ms);
  char small[4];
  std::string got;
  for (int i = 0; i < 3; ++i) {
    auto n = port->Read(small);
    ASSERT_TRUE(n.has_value()) << n.error().message;
    EXPECT_LE(*n, sizeof small);
    got.append(small, *n);
  }
  EXPECT_EQ(got, "0123456789");
  auto empty = port->Read(std::span<char>{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, 0u);
}

TEST_F(SerialPortTest, PurgeDropsWhatArrivedBefore) {
  auto port = open7();
  ASSERT_TRUE(port);
  line.send("RANGE: T5 A0 1234mm\r\n");
  std::this_thread::sleep_for(100ms);
  port->Purge();
  char buf[64];
  auto n = port->Read(buf);
  ASSERT_TRUE(n.has_value()) << n.error().message;
  EXPECT_EQ(*n, 0u) << std::string(buf, *n);
}

TEST_F(SerialPortTest, LongWriteArrivesWhole) {
  auto port = open7();
  ASSERT_TRUE(port);
  std::string bytes;
  for (int i = 0; bytes.size() < 3000; ++i) bytes += "AT+SETPAN=" + std::to_string(i) + "\r\n";
  std::string received;
  std::thread reader([&] { received = line.receive(bytes.size()); });
  EXPECT_TRUE(port->Write(bytes));
  reader.join();
  EXPECT_EQ(received, bytes);
  EXPECT_TRUE(port->Write(""));
}

// Nobody reads the far end, so the queues fill and the write must give up
// after its time limit instead of hanging or claiming success.
TEST_F(SerialPortTest, WriteThatCannotGoOutIsAShortWrite) {
  auto port = open7();
  ASSERT_TRUE(port);
  const std::string flood(4 << 20, 'x');
  const auto start = steady::now();
  auto w = port->Write(flood);
  const auto took = since(start);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message, "short write");
  EXPECT_GE(took, 900ms);
  EXPECT_LE(took, 5000ms);
}

// How a line dies: the far end of the pseudo-terminal closes (a tag that
// restarts, a simulator that ends), or the tty is hung up under the open
// port, as the kernel does to every open descriptor of a USB adapter that is
// pulled out: reads then give end-of-file and writes EIO.
enum class death { farEndClosed, ttyHungUp };

class DeadLineTest : public SerialPortTest, public ::testing::WithParamInterface<death> {
 protected:
  int extra = -1;  // a second descriptor of the tty, to hang it up with

  void TearDown() override {
    if (extra >= 0) ::close(extra);
  }

  // Before the port opens: its exclusive hold refuses later opens.
  void prepare() {
    if (GetParam() == death::ttyHungUp) extra = ::open(line.slave.c_str(), O_RDWR | O_NOCTTY);
  }

  // False when this machine does not let the test hang the tty up.
  bool kill() {
    if (GetParam() == death::farEndClosed) {
      line.hangUp();
      return true;
    }
    return extra >= 0 && ::ioctl(extra, TIOCVHANGUP) == 0;
  }
};

// An unplugged device or a restarting tag must fail the exchange, never
// look like a silent line: every Read and every Write after it fails, and
// none of them is "short write", which the exchange takes for a slow line.
TEST_P(DeadLineTest, EveryReadAndWriteAfterItFails) {
  prepare();
  auto port = open7();
  ASSERT_TRUE(port);
  if (!kill()) GTEST_SKIP() << "hanging up a tty needs CAP_SYS_TTY_CONFIG";
  char buf[64];
  for (int i = 0; i < 3; ++i) {
    auto n = port->Read(buf);
    ASSERT_FALSE(n.has_value()) << "read " << i + 1 << " gave " << *n << " bytes";
    EXPECT_EQ(n.error().message, "ReadFile: Input/output error");
    auto w = port->Write("AT+GETCFG?\r\n");
    ASSERT_FALSE(w.has_value()) << "write " << i + 1;
    EXPECT_EQ(w.error().message, "WriteFile: Input/output error");
  }
  EXPECT_TRUE(port->isOpen()) << "closing is the caller's decision";
}

// The tag vanishes while a long write waits for room: the write fails as
// soon as the line is gone instead of running to its time limit and calling
// it a short write.
TEST_P(DeadLineTest, WriteWaitingForRoomFailsWhenTheLineDies) {
  prepare();
  auto port = open7();
  ASSERT_TRUE(port);
  std::atomic<bool> writing{false};
  pv::status result;
  steady::time_point ended;
  std::thread writer([&] {
    writing = true;
    result = port->Write(std::string(4 << 20, 'x'));
    ended = steady::now();
  });
  while (!writing) std::this_thread::yield();
  std::this_thread::sleep_for(100ms);
  const auto killed = steady::now();
  const bool died = kill();
  if (!died) line.hangUp();  // let the writer end either way
  writer.join();
  if (!died) GTEST_SKIP() << "hanging up a tty needs CAP_SYS_TTY_CONFIG";
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "WriteFile: Input/output error");
  EXPECT_LT(ended - killed, 500ms);
}

// The idle look at a port: a live line is fine and keeps the bytes that
// wait on it for the next Read; a dead one says what the next Read would;
// a closed port is nothing to look at.
TEST_P(DeadLineTest, IdleLookSeesTheLineGoneAndTakesNoBytes) {
  prepare();
  auto port = open7();
  ASSERT_TRUE(port);
  line.send("GETPAN: 1234\r\n");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(port->checkLine()) << port->checkLine().error().message;
  char buf[64];
  auto n = port->Read(buf);
  ASSERT_TRUE(n.has_value()) << n.error().message;
  EXPECT_EQ(std::string(buf, *n), "GETPAN: 1234\r\n");
  if (!kill()) GTEST_SKIP() << "hanging up a tty needs CAP_SYS_TTY_CONFIG";
  for (int i = 0; i < 2; ++i) {
    auto gone = port->checkLine();
    ASSERT_FALSE(gone.has_value()) << "look " << i + 1;
    EXPECT_EQ(gone.error().message, "ReadFile: Input/output error");
    EXPECT_EQ(gone.error().kind, pv::errorKind::portGone);
  }
  EXPECT_TRUE(port->isOpen()) << "closing is the caller's decision";
  port->Close();
  EXPECT_TRUE(port->checkLine());
}

INSTANTIATE_TEST_SUITE_P(Deaths, DeadLineTest,
                         ::testing::Values(death::farEndClosed, death::ttyHungUp),
                         [](const auto& info) {
                           return info.param == death::farEndClosed ? "FarEndClosed" : "TtyHungUp";
                         });

TEST_F(SerialPortTest, ClosedPortIsNotConnectedAndClosesOnce) {
  auto port = open7();
  ASSERT_TRUE(port);
  port->Close();
  EXPECT_FALSE(port->isOpen());
  port->Close();
  EXPECT_FALSE(port->isOpen());
  port->Purge();

  char buf[16];
  auto r = port->Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "tag is not connected");
  auto w = port->Write("AT\r\n");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message, "tag is not connected");

  // The device is free again: the exclusive hold went with the descriptor.
  auto again = pv::openSerial("COM7");
  EXPECT_TRUE(again.has_value()) << again.error().message;
}

}  // namespace
