#include "runtime/heap.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace orvane::runtime::heap {
namespace {

// The resident size in KiB of this process's mapping that starts at `start`.
long resident_kib(const void* start) {
  char head[32];
  std::snprintf(head, sizeof head, "%lx-", reinterpret_cast<unsigned long>(start));
  std::ifstream smaps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    const bool header = !line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
                        line.find('-') < line.find(' ');
    if (header) inside = line.starts_with(head);
    else if (inside && line.starts_with("Rss:")) return std::stol(line.substr(4));
  }
  return -1;
}

// A file read through a mapping of its own keeps its pages in the process
// until they are paged out; those read again afterwards come back whole.
TEST(HeapTest, PagedOutPagesLeaveTheProcessAndReadBackTheSame) {
  constexpr std::size_t kSize = 8 << 20;
  orvane::testing::TempDir dir;
  const auto path = dir.path() / "pages";
  std::vector<unsigned char> bytes(kSize);
  for (std::size_t i = 0; i < kSize; ++i) bytes[i] = static_cast<unsigned char>(i * 31 + 7);
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(kSize));
  }
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fsync(fd), 0);  // Clean pages: the system drops them rather than writing them.
  void* mapped = ::mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  ASSERT_NE(mapped, MAP_FAILED);
  const auto* view = static_cast<const unsigned char*>(mapped);
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < kSize; i += 4096) sum += view[i];
  ASSERT_GT(sum, 0u);
  EXPECT_GE(resident_kib(mapped), 7 * 1024L) << "read whole";

  ASSERT_TRUE(page_out(mapped, kSize));
  EXPECT_LT(resident_kib(mapped), 1024L) << "paged out";
  EXPECT_EQ(std::memcmp(view, bytes.data(), kSize), 0) << "read again from the file";
  ::munmap(mapped, kSize);
}

}  // namespace
}  // namespace orvane::runtime::heap
