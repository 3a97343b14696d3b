// How failed port calls are judged: a quiet line against a dead one, a
// write time-out against a gone line, and open errors in words a technician
// can act on. Portable, so it runs natively and, built for Windows, under
// Wine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "serial/port_faults.hpp"

namespace {

using namespace std::chrono_literals;
using pv::readVerdict;
using pv::writeVerdict;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct readStep {
  bool ok;
  std::uint32_t code;
  std::size_t bytes;
  std::chrono::milliseconds elapsed;
  bool lineStateFailed;  // what ClearCommError said, when it was asked
  readVerdict want;
};

constexpr auto data = readVerdict::data;
constexpr auto quiet = readVerdict::quiet;
constexpr auto gone = readVerdict::gone;

// Each case is one port's reads in order: the streak carries from step to
// step, as it does on a real port.
TEST(JudgeReadFile, QuietLinesStayQuietAndDeadOnesFail) {
  const readStep quietRead{true, 0, 0, 50ms, false, quiet};
  struct {
    const char* what;
    std::vector<readStep> steps;
  } const cases[] = {
      {"a quiet line: each empty read takes the whole time-out",
       {quietRead, quietRead, quietRead, quietRead, quietRead}},
      {"a quiet line whose state cannot be read still only waits",
       {{true, 0, 0, 50ms, true, quiet},
        {true, 0, 0, 48ms, true, quiet},
        {true, 0, 0, 50ms, true, quiet},
        {true, 0, 0, 50ms, true, quiet}}},
      {"bytes are data, however fast",
       {{true, 0, 7, 0ms, false, data}, {true, 0, 4096, 1ms, true, data}}},
      {"drivers that report the time-out as 121 or 1460 read nothing",
       {{false, 121, 0, 50ms, false, quiet},
        {false, 1460, 0, 50ms, false, quiet},
        {false, 121, 0, 0ms, false, quiet}}},
      {"after sleep and resume drivers fail with 5, 22, 31 or 1167",
       {{false, 5, 0, 0ms, false, gone},
        {false, 22, 0, 0ms, false, gone},
        {false, 31, 0, 0ms, false, gone},
        {false, 1167, 0, 0ms, false, gone}}},
      {"a failure without a code is no time-out", {{false, 0, 0, 1ms, false, gone}}},
      {"empty at once while the state is readable: a driver that ignores time-outs",
       {{true, 0, 0, 0ms, false, quiet},
        {true, 0, 0, 0ms, false, quiet},
        {true, 0, 0, 0ms, false, quiet},
        {true, 0, 0, 0ms, false, quiet},
        {true, 0, 0, 0ms, false, quiet}}},
      {"empty at once again and again while the state cannot be read: dead, and stays so",
       {{true, 0, 0, 0ms, true, quiet},
        {true, 0, 0, 1ms, true, quiet},
        {true, 0, 0, 0ms, true, gone},
        {true, 0, 0, 0ms, true, gone}}},
      {"data between the quick empty reads starts the count again",
       {{true, 0, 0, 0ms, true, quiet},
        {true, 0, 0, 0ms, true, quiet},
        {true, 0, 3, 0ms, true, data},
        {true, 0, 0, 0ms, true, quiet},
        {true, 0, 0, 0ms, true, quiet},
        {true, 0, 0, 0ms, true, gone}}},
      {"one read that took its time starts the count again",
       {{true, 0, 0, 0ms, true, quiet},
        {true, 0, 0, 0ms, true, quiet},
        quietRead,
        {true, 0, 0, 0ms, true, quiet},
        {true, 0, 0, 0ms, true, quiet},
        {true, 0, 0, 0ms, true, gone}}},
      {"a readable state between them starts the count again",
       {{true, 0, 0, 0ms, true, quiet},
        {true, 0, 0, 0ms, true, quiet},
        {true, 0, 0, 0ms, false, quiet},
        {true, 0, 0, 0ms, true, quiet},
        {true, 0, 0, 0ms, true, quiet},
        {true, 0, 0, 0ms, true, gone}}},
      // The edge: at half the time-out a read is no longer "at once", so a
      // coarse timer can never make a healthy line look dead.
      {"just under half the time-out is at once",
       {{true, 0, 0, 24ms, true, quiet},
        {true, 0, 0, 24ms, true, quiet},
        {true, 0, 0, 24ms, true, gone}}},
      {"half the time-out and more is not",
       {{true, 0, 0, 25ms, true, quiet},
        {true, 0, 0, 30ms, true, quiet},
        {true, 0, 0, 25ms, true, quiet},
        {true, 0, 0, 40ms, true, quiet}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    unsigned streak = 0;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& s = c.steps[i];
      const pv::readFileCall call{s.ok, s.code, s.bytes, s.elapsed};
      EXPECT_EQ(pv::judgeReadFile(call, s.lineStateFailed, streak), s.want) << "read " << i + 1;
    }
  }
}

// The state is asked for only when an empty read came back at once: a
// healthy quiet line costs no extra call.
TEST(JudgeReadFile, OnlyAnEmptyReadBackAtOnceAsksForTheLineState) {
  struct {
    pv::readFileCall call;
    bool ask;
  } const cases[] = {
      {{true, 0, 0, 0ms}, true},    {{true, 0, 0, 24ms}, true}, {{true, 0, 0, 25ms}, false},
      {{true, 0, 0, 50ms}, false},  {{true, 0, 1, 0ms}, false}, {{false, 121, 0, 0ms}, false},
      {{false, 31, 0, 0ms}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pv::emptyTooSoon(c.call), c.ask)
        << "ok " << c.call.ok << " code " << c.call.code << " bytes " << c.call.bytes << " after "
        << std::chrono::duration_cast<std::chrono::milliseconds>(c.call.elapsed).count() << " ms";
  }
}

TEST(JudgeWriteFile, ATimeOutIsAShortWriteAndEveryOtherFailureAGoneLine) {
  struct {
    bool ok;
    std::uint32_t code;
    std::size_t written, wanted;
    writeVerdict want;
  } const cases[] = {
      {true, 0, 12, 12, writeVerdict::done},
      {true, 0, 5, 12, writeVerdict::shortWrite},
      {true, 0, 0, 12, writeVerdict::shortWrite},
      {false, 121, 0, 12, writeVerdict::shortWrite},
      {false, 1460, 3, 12, writeVerdict::shortWrite},
      {false, 5, 0, 12, writeVerdict::gone},
      {false, 22, 0, 12, writeVerdict::gone},
      {false, 31, 0, 12, writeVerdict::gone},
      {false, 1167, 0, 12, writeVerdict::gone},
      {false, 0, 0, 12, writeVerdict::gone},
      // A failed call's count means nothing.
      {false, 31, 12, 12, writeVerdict::gone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pv::judgeWriteFile(c.ok, c.code, c.written, c.wanted), c.want)
        << "ok " << c.ok << " code " << c.code << " wrote " << c.written << "/" << c.wanted;
  }
}

TEST(CannotOpen, SaysWhatTheErrorMeansBeforeTheSystemsText) {
  struct {
    pv::openFault fault;
    const char* words;
  } const cases[] = {
      {pv::openFaultOfWindowsError(5),
       "in use by another program (a serial terminal, or a second "
       "copy of this one)"},
      {pv::openFaultOfWindowsError(2), "the port is gone or not answering"},
      {pv::openFaultOfWindowsError(121), "the port is gone or not answering"},
      {pv::openFaultOfErrno(EBUSY), "in use by another program"},
      {pv::openFaultOfErrno(ENOENT), "the port is gone or not answering"},
      {pv::openFaultOfErrno(ENODEV), "the port is gone or not answering"},
      {pv::openFaultOfErrno(ENXIO), "the port is gone or not answering"},
      // Without the device's access, no group is named.
      {pv::openFaultOfErrno(EACCES), "this user may not use the port"},
  };
  for (const auto& c : cases) {
    const std::string m = pv::cannotOpenText("com7", c.fault, "The system's own text.");
    EXPECT_THAT(m, StartsWith("cannot open com7: ")) << m;
    EXPECT_THAT(m, HasSubstr(c.words)) << m;
    EXPECT_THAT(m, EndsWith(": The system's own text.")) << m;
  }
  // Errors that need no explanation keep the plain form.
  for (auto fault :
       {pv::openFaultOfWindowsError(3), pv::openFaultOfWindowsError(0),
        pv::openFaultOfWindowsError(32), pv::openFaultOfErrno(EIO), pv::openFaultOfErrno(ELOOP)}) {
    EXPECT_EQ(pv::cannotOpenText("COM12", fault, "Some text."), "cannot open COM12: Some text.");
  }
}

// The advice for a device this user may not open follows the system's own
// check: the owner's bits for its owner, the group's for a member, the
// others' for the rest. Root is user 0; this user is 1000, in its own group
// 1000 unless a case says otherwise; dialout is group 20.
TEST(NoAccessAdvice, NamesTheGroupThatMayUseTheDeviceOrSaysThatNoneMay) {
  struct {
    const char* what;
    pv::deviceAccess device;
    const char* advice;
  } const cases[] = {
      {"the usual serial adapter: join its group",
       {"/dev/ttyUSB0", 0, "root", 20, "dialout", 0660, 1000, false, false},
       "this user may not use /dev/ttyUSB0 (owner root, group dialout, mode 0660); add it to the "
       "dialout group (sudo usermod -aG dialout $USER), then log out and in again"},
      {"another distribution's group",
       {"/dev/ttyACM0", 0, "root", 986, "uucp", 0660, 1000, false, false},
       "this user may not use /dev/ttyACM0 (owner root, group uucp, mode 0660); add it to the "
       "uucp group (sudo usermod -aG uucp $USER), then log out and in again"},
      {"a group the system has no name for: its number",
       {"/dev/ttyUSB1", 0, "root", 4321, "", 0660, 1000, false, false},
       "this user may not use /dev/ttyUSB1 (owner root, group 4321, mode 0660); add it to the "
       "4321 group (sudo usermod -aG 4321 $USER), then log out and in again"},
      {"added to the group after this login",
       {"/dev/ttyUSB0", 0, "root", 20, "dialout", 0660, 1000, false, true},
       "this user may not use /dev/ttyUSB0 (owner root, group dialout, mode 0660) yet: it was "
       "added to the dialout group after it logged in; log out and in again"},
      {"root's alone: no group helps",
       {"/dev/ttyS0", 0, "root", 0, "root", 0600, 1000, false, false},
       "only root may use /dev/ttyS0 (owner root, group root, mode 0600); adding this user to a "
       "group does not help"},
      {"a group that may only read is no help either",
       {"/dev/ttyS1", 0, "root", 5, "tty", 0640, 1000, false, false},
       "only root may use /dev/ttyS1 (owner root, group tty, mode 0640); adding this user to a "
       "group does not help"},
      {"a member of a group that may not write",
       {"/dev/ttyS1", 0, "root", 5, "tty", 0620, 1000, true, true},
       "only root may use /dev/ttyS1 (owner root, group tty, mode 0620); adding this user to a "
       "group does not help"},
      {"no bits at all",
       {"/dev/pts/3", 0, "root", 5, "tty", 0000, 65534, false, false},
       "only root may use /dev/pts/3 (owner root, group tty, mode 0000); adding this user to a "
       "group does not help"},
      {"another user's device",
       {"/dev/ttyUSB0", 1001, "ana", 20, "dialout", 0600, 1000, false, false},
       "only its owner ana and root may use /dev/ttyUSB0 (owner ana, group dialout, mode 0600); "
       "adding this user to a group does not help"},
      {"its owner, whose bits forbid it",
       {"/dev/ttyUSB0", 1000, "me", 20, "dialout", 0060, 1000, true, true},
       "this user owns /dev/ttyUSB0 (owner me, group dialout, mode 0060), but its mode does not "
       "let its owner read and write it (chmod u+rw /dev/ttyUSB0)"},
      {"a member whose group may: something else refused",
       {"/dev/ttyUSB0", 0, "root", 20, "dialout", 0660, 1000, true, true},
       "this user may not use /dev/ttyUSB0 (owner root, group dialout, mode 0660), although its "
       "mode allows it: an access list or a security policy refuses it"},
      {"open to everyone: something else refused",
       {"/dev/ttyUSB0", 0, "root", 20, "dialout", 0666, 1000, false, false},
       "this user may not use /dev/ttyUSB0 (owner root, group dialout, mode 0666), although its "
       "mode allows it: an access list or a security policy refuses it"},
      {"root, refused all the same",
       {"/dev/ttyS0", 0, "root", 0, "root", 0600, 0, true, true},
       "this user may not use /dev/ttyS0 (owner root, group root, mode 0600), although its mode "
       "allows it: an access list or a security policy refuses it"},
      {"the set-group-ID and sticky bits are not read access",
       {"/dev/ttyS4", 0, "root", 20, "dialout", 03600, 1000, false, false},
       "only root may use /dev/ttyS4 (owner root, group dialout, mode 3600); adding this user to "
       "a group does not help"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(pv::noAccessAdvice(c.device), c.advice);
    // In the message, before the system's own text.
    EXPECT_EQ(pv::cannotOpenText("COM101", pv::openFault::noAccess, "Permission denied", &c.device),
              std::string("cannot open COM101: ") + c.advice + ": Permission denied");
  }
  // The access of a device is only read for a refused open.
  const pv::deviceAccess any{"/dev/ttyUSB0", 0, "root", 20, "dialout", 0660, 1000, false, false};
  EXPECT_EQ(pv::cannotOpenText("COM101", pv::openFault::inUse, "Busy", &any),
            pv::cannotOpenText("COM101", pv::openFault::inUse, "Busy"));
}

}  // namespace
