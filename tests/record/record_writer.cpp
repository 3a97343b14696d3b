// The record writer of the kill and two-program tests: appends applies to a
// record folder as fast as the disk allows and prints "<run> <seq>" for each
// one once its append has returned success (the moment the program would
// write the apply's reply), nothing before.
//
//   record_writer FOLDER STATION COUNT [lines]      COUNT 0: until killed
//
// With "lines" the applies go straight to <STATION>.jsonl through the
// record's file appender, line after line, as a store does before it finds
// another program on the file: the whole-line property of two appenders on
// one file, without the store moving away from it.
//
// Every fourth line is long (two texts of control characters, about 23 KB
// once escaped), so that a kill can land inside a write of several pages.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "record/files.hpp"
#include "record/store.hpp"

int main(int argc, char** argv) {
  if (argc != 4 && !(argc == 5 && std::string_view(argv[4]) == "lines")) {
    std::fprintf(stderr, "usage: record_writer FOLDER STATION COUNT [lines]\n");
    return 2;
  }
  pv::record::options o;
  o.folder = argv[1];
  o.station = argv[2];
  o.version = "writer";
  long count = std::strtol(argv[3], nullptr, 10);
  bool linesOnly = argc == 5;
  pv::record::store s(o);
  std::string run = pv::record::newRunId();
  pv::record::files::appender file;
  if (linesOnly) {
    auto opened = pv::record::files::openForAppend(o.folder, o.station + ".jsonl");
    if (!opened) {
      std::fprintf(stderr, "record_writer: %s\n", opened.error().message.c_str());
      return 1;
    }
    file = std::move(*opened);
  } else {
    (void)s.open();
    run = s.settings().run;
  }
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  for (long i = 1; count == 0 || i <= count; ++i) {
    pv::record::recordEntry e;
    e.Port = "COM7";
    e.ToID = i % 64;
    e.ToNetwork = "0300";
    e.OK = true;
    if (i % 4 == 0) {
      e.Description = std::string(1900, '\x01');
      e.Error = std::string(1900, '\x02');
    }
    std::uint64_t seq = 0;
    pv::status saved;
    if (linesOnly) {
      e.At = pv::record::formatStamp(pv::record::localNow());
      e.Station = o.station;
      e.Run = run;
      e.Seq = seq = static_cast<std::uint64_t>(i);
      e.Version = o.version;
      saved = file.appendLine(pv::record::encodeApply(e));
      if (saved) saved = file.flush();
    } else {
      auto r = s.appendApply(e);
      seq = r.seq;
      saved = r.saved;
    }
    if (!saved) {
      std::fprintf(stderr, "record_writer: %s\n", saved.error().message.c_str());
      return 1;
    }
    std::string line = run + " " + std::to_string(seq) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  return 0;
}
