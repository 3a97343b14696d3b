// Writing the record: the lines, the torn line of a killed program, the
// rotation, and every way the folder can fail and work again, with nothing
// lost that was reported saved and nothing written twice.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>

#include "record/files.hpp"
#include "record_fixture.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>
#endif

namespace pv::record::test {
namespace {

std::vector<std::uint64_t> seqsIn(const std::string& text) {
  std::vector<std::uint64_t> out;
  for (const auto& l : linesOf(text)) {
    auto v = parseLine(l);
    if (v && std::holds_alternative<recordEntry>(*v)) out.push_back(std::get<recordEntry>(*v).Seq);
  }
  return out;
}

TEST(RecordWriting, AnApplyIsOnTheDiskWhenTheAppendReturns) {
  tempFolder dir;
  handClock clock;
  store s(optionsFor(dir.path, "LAB-1", clock.fn()));
  ASSERT_TRUE(s.open());
  auto first = s.appendApply(apply(12, "0300", true, "A50285BI"));
  ASSERT_TRUE(first.saved) << first.saved.error().message;
  EXPECT_EQ(first.seq, 1u);
  std::string run = s.settings().run;
  EXPECT_EQ(
      slurp(dir.path / "LAB-1.jsonl"),
      R"({"at":"2026-12-19T10:32:05+02:00","station":"LAB-1","run":")" + run +
          R"(","seq":1,"port":"COM7","description":"USB-SERIAL CH340","serial":"A50285BI",)"
          R"("fromId":5,"fromNetwork":"0042","toId":12,"toNetwork":"0300","ok":true,"error":"",)"
          R"("version":"1.0.3"})"
          "\n");
  auto failed = s.appendApply(apply(13, "0300", false));
  ASSERT_TRUE(failed.saved);
  EXPECT_EQ(failed.seq, 2u);
  auto restart = s.appendRestart(1, "confirmed");
  ASSERT_TRUE(restart.saved);
  auto lines = linesOf(slurp(dir.path / "LAB-1.jsonl"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], R"({"at":"2026-12-19T10:32:07+02:00","station":"LAB-1","run":")" + run +
                          R"(","seq":1,"restart":"confirmed"})");

  // At once in the answers, with its outcome, before any read of the folder.
  auto p = s.find({});
  ASSERT_TRUE(p);
  ASSERT_EQ(p->entries.size(), 2u);
  EXPECT_EQ(p->entries[0].ToID, 13);
  EXPECT_EQ(p->entries[0].Error, "SETCFG failed: ERROR");
  EXPECT_EQ(p->entries[1].Restart, "confirmed");
  EXPECT_TRUE(p->entries[1].Saved);
  // And the same after the store has read its own file back.
  ASSERT_TRUE(s.refresh());
  p = s.find({});
  ASSERT_EQ(p->entries.size(), 2u);
  EXPECT_EQ(p->entries[1].Restart, "confirmed");
  EXPECT_EQ(p->entries[1].Serial, "A50285BI");

  EXPECT_FALSE(s.appendRestart(3, "lost").saved);
  EXPECT_FALSE(s.appendRestart(0, "lost").saved);
  EXPECT_EQ(linesOf(slurp(dir.path / "LAB-1.jsonl")).size(), 3u);
}

TEST(RecordWriting, ANewRunOfTheSameStationAppendsToTheSameFile) {
  tempFolder dir;
  std::string runA;
  {
    store a(optionsFor(dir.path, "LAB-1"));
    ASSERT_TRUE(a.open());
    ASSERT_TRUE(a.appendApply(apply(1)).saved);
    ASSERT_TRUE(a.appendApply(apply(2)).saved);
    runA = a.settings().run;
  }
  store b(optionsFor(dir.path, "LAB-1"));
  ASSERT_TRUE(b.open());
  EXPECT_NE(b.settings().run, runA);
  auto r = b.appendApply(apply(3));
  ASSERT_TRUE(r.saved);
  EXPECT_EQ(r.seq, 1u);  // seq counts the run's applies
  EXPECT_EQ(seqsIn(slurp(dir.path / "LAB-1.jsonl")), (std::vector<std::uint64_t>{1, 2, 1}));
  auto p = b.find({});
  ASSERT_EQ(p->entries.size(), 3u);
  EXPECT_EQ(p->entries[0].Run, b.settings().run);
  EXPECT_EQ(p->entries[2].Run, runA);
}

TEST(RecordWriting, AfterATornLineTheNextAppendStartsOnAFreshLine) {
  tempFolder dir;
  auto file = dir.path / "LAB-1.jsonl";
  std::string whole = handLine("2026-12-19T09:00:00+02:00", "LAB-1", "old", 1, 1, "0300");
  std::string torn =
      handLine("2026-12-19T09:01:00+02:00", "LAB-1", "old", 2, 2, "0300").substr(0, 57);
  put(file, whole + torn);
  store s(optionsFor(dir.path, "LAB-1"));
  ASSERT_TRUE(s.open());
  EXPECT_EQ(s.find({})->unreadable, 1u);
  ASSERT_TRUE(s.appendApply(apply(3)).saved);
  auto lines = linesOf(slurp(file));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0] + "\n", whole);
  EXPECT_EQ(lines[1], torn);  // left as it was: never rewritten
  EXPECT_TRUE(parseLine(lines[2]));
  ASSERT_TRUE(s.refresh());
  auto p = s.find({});
  EXPECT_EQ(p->entries.size(), 2u);
  EXPECT_EQ(p->unreadable, 1u);  // the torn line, counted once, before and after
}

TEST(RecordWriting, APersonsLastLineWithoutItsLineEndIsEndedToo) {
  tempFolder dir;
  auto file = dir.path / "LAB-1.jsonl";
  std::string line = handLine("2026-12-19T09:00:00+02:00", "LAB-1", "old", 1, 1, "0300");
  put(file, line.substr(0, line.size() - 1));
  store s(optionsFor(dir.path, "LAB-1"));
  ASSERT_TRUE(s.open());
  ASSERT_TRUE(s.appendApply(apply(2)).saved);
  ASSERT_TRUE(s.refresh());
  auto p = s.find({});
  EXPECT_EQ(p->entries.size(), 2u);
  EXPECT_EQ(p->unreadable, 0u);
}

TEST(RecordWriting, AFullFileIsRenamedWithItsDateAndANewOneBegun) {
  tempFolder dir;
  handClock clock;
  options o = optionsFor(dir.path, "LAB-1", clock.fn());
  o.rotateBytes = 1000;  // about three lines
  std::string before;
  {
    store s(o);
    ASSERT_TRUE(s.open());
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(s.appendApply(apply(i)).saved);
    // Everything the store wrote, in order, across the files.
    auto p = s.find({.limit = 0});
    ASSERT_EQ(p->entries.size(), 20u);
    for (std::size_t i = 0; i < 20; ++i)
      EXPECT_EQ(p->entries[i].ToID, 19 - static_cast<std::int64_t>(i));
    ASSERT_TRUE(s.refresh());
    p = s.find({.limit = 0});
    ASSERT_EQ(p->entries.size(), 20u);
    for (std::size_t i = 0; i < 20; ++i)
      EXPECT_EQ(p->entries[i].ToID, 19 - static_cast<std::int64_t>(i));
  }
  // All on one day: the names count on, and the reader reads them all.
  std::vector<std::string> names;
  std::string joined;
  for (const auto& f : fs::directory_iterator(dir.path))
    names.push_back(f.path().filename().string());
  std::sort(names.begin(), names.end());
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(names.back(), "LAB-1.jsonl");
  EXPECT_EQ(names[0], "LAB-1.2026-12-19.2.jsonl");
  EXPECT_EQ(names[names.size() - 2], "LAB-1.2026-12-19.jsonl");
  for (const auto& n : names) {
    auto size = fs::file_size(dir.path / n);
    if (n != "LAB-1.jsonl") {
      EXPECT_GE(size, 1000u) << n;
    }
    EXPECT_LT(size, 1400u) << n;
  }
  store again(o);
  ASSERT_TRUE(again.open());
  auto p = again.find({.limit = 0});
  ASSERT_EQ(p->entries.size(), 20u);
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(p->entries[i].Seq, 20 - i);
  EXPECT_EQ(p->unreadable, 0u);
}

// The folder fails in some way, the store keeps what it could not write,
// then the folder works again.
struct failureCase {
  const char* name;
  std::function<void(const fs::path& folder)> breakIt;
  std::function<void(const fs::path& folder)> mendIt;
  const char* says;  // part of the error the append gives
};

void keepsAndWritesOnceInOrder(const failureCase& c) {
  SCOPED_TRACE(c.name);
  tempFolder dir;
  fs::path folder = dir.path / "records";
  store s(optionsFor(folder, "LAB-1"));
  ASSERT_TRUE(s.open());
  ASSERT_TRUE(s.appendApply(apply(1)).saved);
  (void)s.find({});  // the page shows the list between the applies

  c.breakIt(folder);
  auto second = s.appendApply(apply(2));
  ASSERT_FALSE(second.saved);
  EXPECT_NE(second.saved.error().message.find(c.says), std::string::npos)
      << second.saved.error().message;
  auto restart = s.appendRestart(second.seq, "unseen");
  EXPECT_FALSE(restart.saved);
  (void)s.find({});
  EXPECT_FALSE(s.appendApply(apply(3)).saved);
  EXPECT_FALSE(s.retryKept());
  // The timer's read meanwhile, where the folder can still be read, takes
  // the first apply back from the file and leaves the kept ones as they are.
  (void)s.refresh();
  // Kept, shown as not saved, and still counted as given.
  auto o = s.describe();
  EXPECT_EQ(o.kept, 3u);
  EXPECT_NE(o.problem.find(c.says), std::string::npos) << o.problem;
  auto p = s.find({});
  ASSERT_EQ(p->entries.size(), 3u);
  EXPECT_EQ(p->entries[0].ToID, 3);
  EXPECT_EQ(p->entries[1].ToID, 2);
  EXPECT_EQ(p->entries[2].ToID, 1);
  EXPECT_FALSE(p->entries[0].Saved);
  EXPECT_EQ(p->entries[1].Restart, "unseen");
  EXPECT_FALSE(p->entries[1].Saved);
  EXPECT_TRUE(p->entries[2].Saved);
  EXPECT_EQ(s.takenIds("0300"), (std::vector<std::int64_t>{1, 2, 3}));

  c.mendIt(folder);
  ASSERT_TRUE(s.retryKept());
  EXPECT_TRUE(s.retryKept());  // nothing left
  EXPECT_EQ(s.describe().kept, 0u);
  EXPECT_EQ(s.describe().problem, "");
  ASSERT_TRUE(s.appendApply(apply(4)).saved);
  // Written once each, in their order, with the outcome after its apply.
  std::string text = slurp(folder / "LAB-1.jsonl");
  EXPECT_EQ(seqsIn(text), (std::vector<std::uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(linesOf(text).size(), 5u);
  EXPECT_NE(linesOf(text)[2].find("\"restart\":\"unseen\""), std::string::npos);
  ASSERT_TRUE(s.refresh());
  p = s.find({.limit = 0});
  ASSERT_EQ(p->entries.size(), 4u);
  for (const auto& e : p->entries) EXPECT_TRUE(e.Saved);
  EXPECT_EQ(p->entries[2].Restart, "unseen");
  EXPECT_EQ(p->unreadable, 0u);
}

TEST(RecordFailure, TheFolderBecomesAFileThenAFolderAgain) {
  std::string keep;
  keepsAndWritesOnceInOrder({"the folder is a file",
                             [&](const fs::path& f) {
                               keep = slurp(f / "LAB-1.jsonl");
                               fs::remove_all(f);
                               put(f, "not a folder");
                             },
                             [&](const fs::path& f) {
                               fs::remove(f);
                               fs::create_directory(f);
                               put(f / "LAB-1.jsonl", keep);
                             },
                             "is a file, not a folder"});
}

TEST(RecordFailure, TheFolderVanishesMidRunAndComesBack) {
  // Gone as a share that went away: the store does not make it again (on
  // a share's mount point it would land on the local disk).
  fs::path aside;
  keepsAndWritesOnceInOrder({"the folder vanishes",
                             [&](const fs::path& f) {
                               aside = f.parent_path() / "away";
                               fs::rename(f, aside);
                             },
                             [&](const fs::path& f) { fs::rename(aside, f); }, "is missing"});
}

// The folder fails at the folder itself: a share unmounted from the mount
// point that is the record folder leaves the bare local folder in its place
// (here: the folder renamed away and a new one made at its path, another
// inode as an unmount gives), or every file goes at once (a sync that went
// away). The folder is then not written: the entries are kept in memory,
// and what was read stays in the answers.
struct vanishCase {
  const char* name;
  std::function<void(const fs::path& folder, const fs::path& aside)> breakIt;
  std::function<void(const fs::path& folder, const fs::path& aside)> mendIt;
  const char* says;
};

void movePlain(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (const auto& f : fs::directory_iterator(from)) fs::rename(f.path(), to / f.path().filename());
}

TEST(RecordFailure, AFolderThatIsNotTheOneOpenedIsNotWrittenAndWhatWasReadStays) {
  const vanishCase cases[] = {
      {"another folder at its path",
       [](const fs::path& f, const fs::path& aside) {
         fs::rename(f, aside);
         fs::create_directory(f);
       },
       [](const fs::path& f, const fs::path& aside) {
         fs::remove_all(f);
         fs::rename(aside, f);
       },
       "is not the folder this program opened"},
      // The local folder beneath a mount point may hold files of its own,
      // from before the share was first mounted there.
      {"another folder at its path, with old files of its own",
       [](const fs::path& f, const fs::path& aside) {
         fs::rename(f, aside);
         fs::create_directory(f);
         put(f / "LAB-1.jsonl",
             handLine("2026-11-02T08:00:00+02:00", "LAB-1", "oldrun22", 1, 60, "0300"));
       },
       [](const fs::path& f, const fs::path& aside) {
         fs::remove_all(f);
         fs::rename(aside, f);
       },
       "is not the folder this program opened"},
      {"every file gone at once",
       [](const fs::path& f, const fs::path& aside) { movePlain(f, aside); },
       [](const fs::path& f, const fs::path& aside) { movePlain(aside, f); }, "has gone at once"},
  };
  for (const auto& c : cases) {
    for (bool readBetween : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (readBetween ? ", read between" : ""));
      tempFolder dir;
      fs::path folder = dir.path / "records";
      fs::path aside = dir.path / "aside";
      fs::create_directory(folder);
      put(folder / "LAB-2.jsonl",
          handLine("2026-12-18T09:00:00+02:00", "LAB-2", "k3v9x2qa", 1, 4, "0300") +
              handLine("2026-12-18T09:01:00+02:00", "LAB-2", "k3v9x2qa", 2, 5, "0300"));
      store s(optionsFor(folder, "LAB-1"));
      ASSERT_TRUE(s.open());
      ASSERT_TRUE(s.appendApply(apply(1)).saved);
      // The timer's read may or may not have taken the line back yet.
      if (readBetween) {
        ASSERT_TRUE(s.refresh());
      }

      c.breakIt(folder, aside);
      auto left = [&] {
        std::map<std::string, std::string> files;
        for (const auto& f : fs::directory_iterator(folder))
          files[f.path().filename().string()] = slurp(f.path());
        return files;
      };
      const auto broken = left();
      auto second = s.appendApply(apply(2));
      ASSERT_FALSE(second.saved);
      EXPECT_NE(second.saved.error().message.find(c.says), std::string::npos)
          << second.saved.error().message;
      EXPECT_FALSE(s.retryKept());
      auto read = s.refresh();
      ASSERT_FALSE(read);
      EXPECT_NE(read.error().message.find(c.says), std::string::npos) << read.error().message;
      // Nothing written in the folder now at the path, nor read from it.
      EXPECT_EQ(left(), broken);
      // Kept and said; the IDs read before and this run's are still given.
      auto o = s.describe();
      EXPECT_EQ(o.kept, 1u);
      EXPECT_NE(o.problem.find(c.says), std::string::npos) << o.problem;
      EXPECT_EQ(o.problem, o.saveProblem);
      EXPECT_EQ(s.takenIds("0300"), (std::vector<std::int64_t>{1, 2, 4, 5}));
      auto next = s.nextFreeId("0300", 0, 63, 0);
      ASSERT_TRUE(next && *next);
      EXPECT_EQ(**next, 3);
      EXPECT_TRUE(s.earlierApply("0300", 5));
      auto p = s.find({.limit = 0});
      ASSERT_EQ(p->entries.size(), 4u);
      EXPECT_FALSE(p->entries[0].Saved);

      // The folder back as it was: the kept entry is written there.
      c.mendIt(folder, aside);
      ASSERT_TRUE(s.retryKept());
      ASSERT_TRUE(s.refresh());
      EXPECT_EQ(s.describe().problem, "");
      EXPECT_EQ(seqsIn(slurp(folder / "LAB-1.jsonl")), (std::vector<std::uint64_t>{1, 2}));
      EXPECT_EQ(s.takenIds("0300"), (std::vector<std::int64_t>{1, 2, 4, 5}));
    }
  }
}

TEST(RecordFolder, TheIdentityTellsTheFolderFromAnotherAtItsPath) {
  tempFolder dir;
  fs::path folder = dir.path / "records";
  fs::create_directory(folder);
  auto first = files::identify(folder.string());
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*files::identify(folder.string()), *first);
  put(folder / "LAB-1.jsonl", "x\n");  // a file in it changes nothing
  EXPECT_EQ(*files::identify(folder.string()), *first);
  fs::rename(folder, dir.path / "away");
  EXPECT_EQ(*files::identify((dir.path / "away").string()), *first);
  fs::create_directory(folder);
  auto other = files::identify(folder.string());
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *first);
  fs::remove(folder);
  auto missing = files::identify(folder.string());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("is missing"), std::string::npos)
      << missing.error().message;
  put(folder, "a file");
  auto file = files::identify(folder.string());
  ASSERT_FALSE(file);
  EXPECT_NE(file.error().message.find("is a file, not a folder"), std::string::npos)
      << file.error().message;
}

TEST(RecordFailure, AFolderInItsPlaceThatHoldsTheRecordIsTakenAsIt) {
  // The record moved to another folder at the same path (copied back, a
  // share mounted anew): it is this record, and the store goes on with it.
  for (bool readBetween : {false, true}) {
    SCOPED_TRACE(readBetween ? "read between" : "not read between");
    tempFolder dir;
    fs::path folder = dir.path / "records";
    store s(optionsFor(folder, "LAB-1"));
    ASSERT_TRUE(s.open());
    ASSERT_TRUE(s.appendApply(apply(1)).saved);
    if (readBetween) {
      ASSERT_TRUE(s.refresh());
    }
    std::string text = slurp(folder / "LAB-1.jsonl");
    fs::rename(folder, dir.path / "old");
    fs::create_directory(folder);
    put(folder / "LAB-1.jsonl", text);
    auto second = s.appendApply(apply(2));
    ASSERT_TRUE(second.saved) << second.saved.error().message;
    ASSERT_TRUE(s.refresh());
    EXPECT_EQ(seqsIn(slurp(folder / "LAB-1.jsonl")), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(s.describe().problem, "");
  }
}

TEST(RecordFailure, AFolderThatCannotBeMadeIsReportedAndTheEntriesKept) {
  tempFolder dir;
  put(dir.path / "file", "x");
  store s(optionsFor(dir.path / "file" / "records", "LAB-1"));
  auto opened = s.open();
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().message.find("is a file, not a folder"), std::string::npos)
      << opened.error().message;
  auto r = s.appendApply(apply(1));
  EXPECT_FALSE(r.saved);
  EXPECT_EQ(s.find({})->entries.size(), 1u);
}

#ifndef _WIN32
// A mount of our own that no other process sees: the test's own mount
// namespace (this is the test process, one per test case under CTest).
bool privateMounts() {
  if (::geteuid() != 0) return false;
  if (::unshare(CLONE_NEWNS) != 0) return false;
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

TEST(RecordFailure, AReadOnlyFolderThenWritableAgain) {
  if (::geteuid() == 0) {
    // root writes through file permissions: a read-only mount instead.
    if (!privateMounts()) GTEST_SKIP() << "root without the right to mount";
    keepsAndWritesOnceInOrder(
        {"read-only",
         [](const fs::path& f) {
           ASSERT_EQ(::mount(f.c_str(), f.c_str(), nullptr, MS_BIND, nullptr), 0);
           ASSERT_EQ(
               ::mount(nullptr, f.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
         },
         [](const fs::path& f) { ASSERT_EQ(::umount(f.c_str()), 0); }, "Read-only file system"});
  } else {
    keepsAndWritesOnceInOrder({"read-only",
                               [](const fs::path& f) {
                                 fs::permissions(f / "LAB-1.jsonl", fs::perms::owner_read);
                                 fs::permissions(f, fs::perms::owner_read | fs::perms::owner_exec);
                               },
                               [](const fs::path& f) {
                                 fs::permissions(f, fs::perms::owner_all);
                                 fs::permissions(f / "LAB-1.jsonl",
                                                 fs::perms::owner_read | fs::perms::owner_write);
                               },
                               "Permission denied"});
  }
}

TEST(RecordFailure, ADiskThatIsFullThenHasRoomAgain) {
  if (!privateMounts()) GTEST_SKIP() << "needs root and the right to mount a small file system";
  tempFolder dir;
  fs::path folder = dir.path / "records";
  fs::create_directory(folder);
  // A 64 KiB disk, filled to its last byte before the first apply.
  ASSERT_EQ(::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k"), 0);
  fs::path filler = folder / "filler.bin";
  {
    std::ofstream out(filler, std::ios::binary);
    std::string block(4096, 'x');
    for (int i = 0; i < 64 && out; ++i) out.write(block.data(), 4096);
  }
  {
    std::ofstream top(filler, std::ios::binary | std::ios::app);
    for (int i = 0; i < 4096 && top; ++i) top.put('x').flush();
  }
  store s(optionsFor(folder, "LAB-1"));
  ASSERT_TRUE(s.open());
  auto first = s.appendApply(apply(1));
  ASSERT_FALSE(first.saved);
  EXPECT_NE(first.saved.error().message.find("No space left on device"), std::string::npos)
      << first.saved.error().message;
  EXPECT_FALSE(s.appendRestart(first.seq, "confirmed").saved);
  EXPECT_FALSE(s.appendApply(apply(2)).saved);
  EXPECT_EQ(s.describe().kept, 3u);

  fs::remove(filler);
  ASSERT_TRUE(s.retryKept());
  ASSERT_TRUE(s.appendApply(apply(3)).saved);
  std::string text = slurp(folder / "LAB-1.jsonl");
  EXPECT_EQ(seqsIn(text), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(linesOf(text).size(), 4u);
  ASSERT_TRUE(s.refresh());
  auto p = s.find({.limit = 0});
  ASSERT_EQ(p->entries.size(), 3u);
  EXPECT_EQ(p->entries[2].Restart, "confirmed");
  EXPECT_EQ(p->unreadable, 0u);
  ::umount(folder.c_str());
}
#endif

#ifdef _WIN32
TEST(RecordFailure, AFileLockedByAnotherProgramThenFreed) {
  // An editor that opens the file without sharing (as some do for saving).
  HANDLE held = INVALID_HANDLE_VALUE;
  keepsAndWritesOnceInOrder(
      {"locked",
       [&](const fs::path& f) {
         held = CreateFileW((f / "LAB-1.jsonl").wstring().c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
         ASSERT_NE(held, INVALID_HANDLE_VALUE);
       },
       [&](const fs::path&) { CloseHandle(held); }, "cannot open the record file"});
}

TEST(RecordWindows, TheDefaultFolderIsUnderLocalAppData) {
  auto folder = recordFolder();
  ASSERT_TRUE(folder) << folder.error().message;
  wchar_t buf[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", buf, MAX_PATH);
  ASSERT_GT(n, 0u);
  std::wstring want = std::wstring(buf, n) + L"\\PV Tag Configurator\\records";
  EXPECT_EQ(fs::path(*folder).wstring(), want);
}
#endif

TEST(RecordFolder, TheEnvironmentChoosesTheFolderAndTheStation) {
  // Read through the same lookup start-up will use; the variables are put
  // back as they were afterwards.
  struct variable {
    const char* name;
    std::optional<std::string> was;
  };
  std::vector<variable> saved;
  for (const char* name :
       {"ZORIVANTEL_PV_RECORD_DIR", "ZORIVANTEL_PV_STATION", "XDG_STATE_HOME", "HOME"}) {
    const char* v = std::getenv(name);
    saved.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
  }
#ifdef _WIN32
  auto set = [](const char* k, const char* v) { SetEnvironmentVariableA(k, v); };
#else
  auto set = [](const char* k, const char* v) { v ? ::setenv(k, v, 1) : ::unsetenv(k); };
#endif
  set("ZORIVANTEL_PV_RECORD_DIR", "/somewhere/records");
  set("ZORIVANTEL_PV_STATION", "lab pc/2");
  EXPECT_EQ(*recordFolder(), "/somewhere/records");
  EXPECT_EQ(thisStation(), "lab_pc_2");
  set("ZORIVANTEL_PV_RECORD_DIR", nullptr);
  set("ZORIVANTEL_PV_STATION", nullptr);
  // The computer's name, made safe.
  EXPECT_FALSE(thisStation().empty());
  EXPECT_EQ(thisStation(), stationName(thisStation()));
#ifndef _WIN32
  set("XDG_STATE_HOME", "/state");
  EXPECT_EQ(*recordFolder(), "/state/pv-tag-configurator/records");
  set("XDG_STATE_HOME", "relative/state");  // not absolute: ignored
  set("HOME", "/home/tech/");
  EXPECT_EQ(*recordFolder(), "/home/tech/.local/state/pv-tag-configurator/records");
  set("XDG_STATE_HOME", nullptr);
  EXPECT_EQ(*recordFolder(), "/home/tech/.local/state/pv-tag-configurator/records");
  set("HOME", nullptr);
  EXPECT_FALSE(recordFolder());
#endif
  for (const auto& v : saved) set(v.name, v.was ? v.was->c_str() : nullptr);
}

// The folder named is taken where it would be written: relative to the
// current folder of the moment, made absolute; a Windows path on POSIX is
// refused, not made in the current folder under its odd name. The same for
// the variable as for pv-tag's --record-dir.
TEST(RecordFolder, ARelativeFolderIsMadeAbsoluteAndAWindowsPathIsNoFolderOfPosix) {
  const char* was = std::getenv("ZORIVANTEL_PV_RECORD_DIR");
  const std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
#ifdef _WIN32
  auto setVariable = [](const char* v) { SetEnvironmentVariableA("ZORIVANTEL_PV_RECORD_DIR", v); };
#else
  auto setVariable = [](const char* v) {
    v ? ::setenv("ZORIVANTEL_PV_RECORD_DIR", v, 1) : ::unsetenv("ZORIVANTEL_PV_RECORD_DIR");
  };
#endif
  auto utf8 = [](const fs::path& p) {
    const std::u8string t = p.u8string();
    return std::string(t.begin(), t.end());
  };
  const fs::path here = fs::current_path();
  setVariable(nullptr);
  const std::pair<const char*, fs::path> relative[] = {
      {"records", here / "records"},
      {"./site/./records", here / "site" / "records"},
      {".", here},
      {"C-records", here / "C-records"},  // a letter, but no drive
  };
  for (const auto& [named, want] : relative) {
    auto folder = recordFolder(named);
    ASSERT_TRUE(folder) << named << ": " << folder.error().message;
    EXPECT_EQ(*folder, utf8(want)) << named;
  }
  setVariable("records");
  EXPECT_EQ(*recordFolder(), utf8(here / "records"));
  EXPECT_EQ(*recordFolder("elsewhere"), utf8(here / "elsewhere")) << "the folder given comes first";
#ifdef _WIN32
  setVariable(nullptr);
  EXPECT_EQ(*recordFolder("C:\\Users\\tech\\records"), "C:\\Users\\tech\\records");
  EXPECT_EQ(*recordFolder("\\\\server\\share\\records"), "\\\\server\\share\\records");
#else
  setVariable(nullptr);
  EXPECT_EQ(*recordFolder("/srv/records"), "/srv/records");
  for (const char* foreign :
       {"C:\\Users\\tech\\records", "c:/records", "D:", "\\\\server\\share\\records"}) {
    auto folder = recordFolder(foreign);
    ASSERT_FALSE(folder) << foreign;
    EXPECT_TRUE(folder.error().foreign) << foreign;
    EXPECT_NE(folder.error().message.find(foreign), std::string::npos) << folder.error().message;
    setVariable(foreign);
    EXPECT_TRUE(!recordFolder() && recordFolder().error().foreign)
        << "the variable too: " << foreign;
    setVariable(nullptr);
  }
  // No home is no folder, but nothing foreign.
  const char* home = std::getenv("HOME");
  const std::optional<std::string> savedHome =
      home ? std::optional<std::string>(home) : std::nullopt;
  const char* state = std::getenv("XDG_STATE_HOME");
  const std::optional<std::string> savedState =
      state ? std::optional<std::string>(state) : std::nullopt;
  ::unsetenv("HOME");
  ::unsetenv("XDG_STATE_HOME");
  auto none = recordFolder();
  EXPECT_TRUE(!none && !none.error().foreign);
  if (savedHome) ::setenv("HOME", savedHome->c_str(), 1);
  if (savedState) ::setenv("XDG_STATE_HOME", savedState->c_str(), 1);
#endif
  setVariable(saved ? saved->c_str() : nullptr);
}

TEST(RecordFolder, MissingFoldersAreMadeWithTheirParents) {
  tempFolder dir;
  fs::path deep = dir.path / "a" / "b" / "records";
  store s(optionsFor(deep, "LAB-1"));
  ASSERT_TRUE(s.open());
  EXPECT_TRUE(fs::is_directory(deep));
#ifndef _WIN32
  EXPECT_EQ(fs::status(deep).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir.path / "a").permissions() & fs::perms::all, fs::perms::owner_all);
#endif
  ASSERT_TRUE(s.appendApply(apply(1)).saved);
  EXPECT_TRUE(fs::exists(deep / "LAB-1.jsonl"));
}

}  // namespace
}  // namespace pv::record::test
