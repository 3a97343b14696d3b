// The URL file as start-up writes it: the whole text, replacing what was
// there, even while a reader holds the file open.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "core/platform.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace pv {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Holds the file open for reading the way another program would: on Windows
// with read, write and delete sharing, as an editor or a test harness does.
struct heldReader {
  explicit heldReader(const std::string& path) {
#ifdef _WIN32
    std::wstring w(path.begin(), path.end());
    h = CreateFileW(w.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ok = h != INVALID_HANDLE_VALUE;
#else
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ok = fd >= 0;
#endif
  }
  ~heldReader() {
#ifdef _WIN32
    if (ok) CloseHandle(h);
#else
    if (ok) ::close(fd);
#endif
  }
  // What the held handle reads from the start of the file now.
  std::string readFromStart() {
    char buf[512];
#ifdef _WIN32
    SetFilePointer(h, 0, nullptr, FILE_BEGIN);
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) return "<read failed>";
    return std::string(buf, n);
#else
    ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    return n < 0 ? "<read failed>" : std::string(buf, static_cast<std::size_t>(n));
#endif
  }
  bool ok = false;
#ifdef _WIN32
  HANDLE h = INVALID_HANDLE_VALUE;
#else
  int fd = -1;
#endif
};

TEST(WritePrivateFile, ReplacesTheTextWhileAReaderHoldsTheFileOpen) {
  const std::string path = ::testing::TempDir() + "pv_url_file_held";
  { std::ofstream(path, std::ios::binary) << std::string(300, 'x'); }
  heldReader reader(path);
  ASSERT_TRUE(reader.ok);

  const std::string url = "http://127.0.0.1:5123/?token=0123456789abcdef";
  auto written = writePrivateFile(path, url);
  ASSERT_TRUE(written.has_value()) << written.error().message;
  EXPECT_EQ(slurp(path), url);
  EXPECT_EQ(reader.readFromStart(), url);
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

}  // namespace
}  // namespace pv
