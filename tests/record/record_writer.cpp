// The record writer of the kill and two-program tests: appends applies to a
// record folder as fast as the disk allows and prints "<run> <seq>" for each
// one once its append has returned success (the moment the program would
// write the apply's reply), nothing before.
//
//   record_writer FOLDER STATION COUNT      COUNT 0: until killed
//
// Every fourth line is long (two texts of control characters, about 23 KB
// once escaped), so that a kill can land inside a write of several pages.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "record/store.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: record_writer FOLDER STATION COUNT\n");
    return 2;
  }
  pv::record::options o;
  o.folder = argv[1];
  o.station = argv[2];
  o.version = "writer";
  long count = std::strtol(argv[3], nullptr, 10);
  pv::record::store s(o);
  (void)s.open();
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
    auto r = s.appendApply(e);
    if (!r.saved) {
      std::fprintf(stderr, "record_writer: %s\n", r.saved.error().message.c_str());
      return 1;
    }
    std::string line = s.settings().run + " " + std::to_string(r.seq) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  return 0;
}
